#pragma once
// What a connection reports to its owner. Every call comes from one of the connection's own
// threads, never from inside a call the owner made, and none comes after Close has returned.
#include <cstdint>
#include <string>

#include "rtc/media_types.h"
#include "rtc/nodrix_export.h"
#include "rtc/rtc_types.h"

namespace rtc {

class NODRIX_API PeerConnectionObserver {
 public:
  // A remote track named by the remote description, with the codec it uses; again after every
  // renegotiation that names it. track_id is the sender's own track id (the msid of its
  // section), or the section's mid when the description names none.
  virtual void OnTrack(const TrackInfo& track, const CodecInfo& codec) = 0;
  // New connection state, one of ConnectionState.
  virtual void OnConnectionStateChange(int state) = 0;
  // Candidate gathering progress: 0 new, 1 gathering, 2 complete.
  virtual void OnIceGatheringChange(int state) {}
  // The far end asks for a key frame of a track this side sends.
  virtual void OnRequestPLI(uint32_t ssrc) = 0;
  // Estimated available send bitrate in kbit/s, for the video this side sends (the estimate of
  // SetBitrateEstimateType's kind, within the encoders' configured rates): when it moved more than
  // 5 %, else at most once a second. The video encoders' targets follow it.
  virtual void OnBitrateEstimateChanged(int kbps) = 0;
  // Network quality grade, 0 unknown to 5 bad. Not called.
  virtual int OnNetworkQuality(int quality) { return 0; }
  // A frame of a track this side sends, as captured.
  virtual int OnSsrcFrameStat(uint32_t ssrc, const VideoFrame* frame) { return 0; }
  // Audio level of a received audio track. Not called.
  virtual void OnRemoteAudioLevel(uint32_t ssrc, int level) {}
  // A whole message that arrived on a data channel; data is valid during the call only.
  virtual void ReceivedDataMessage(const std::string& label, const uint8_t* data, uint32_t length) = 0;
  // The data-channel send buffer went above its threshold (bytes); buffered is the amount queued.
  virtual void OnDataChannelSendThreshold(uint32_t threshold, uint32_t buffered) = 0;
  // The local address of the transport in use.
  virtual void OnLocalAddressChanged(const LocalAddress& address) = 0;
  // The set of local tracks changed after the last offer or answer.
  virtual void OnRenegotiationNeeded() {}
  virtual ~PeerConnectionObserver() = default;
};

// Receives media of the remote tracks.
class NODRIX_API Receiver {
 public:
  // A whole encoded frame of the remote track with this ssrc, on the connection's receive
  // thread. The receiver may take frame.data (set it to null and release it with free).
  virtual void OnReceivedFrame(uint32_t ssrc, EncodedFrame& frame) = 0;
  // A decoded picture of the remote track with this ssrc, on the connection's decoding thread;
  // the picture is valid during the call only.
  virtual int OnDecodedFrame(uint32_t ssrc, const DecodedFrame& frame) = 0;
  virtual ~Receiver() = default;
};

}  // namespace rtc
