#pragma once
// A peer connection: standard WebRTC (JSEP offers and answers, ICE with STUN and TURN, DTLS-SRTP,
// SCTP data channels, RTP/RTCP), media tracks and statistics.
//
// Threads: every observer, receiver and completion callback comes from the connection's own
// threads, never from inside a call made on it; no callback comes after Close has returned.
// A callback may call back into the connection (SendData, Close, ...).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc/device_info.h"
#include "rtc/media_types.h"
#include "rtc/nodrix_export.h"
#include "rtc/peer_connection_observer.h"
#include "rtc/rtc_types.h"
#include "rtc/stats_types.h"
#include "rtc/video_encoder_interface.h"

namespace rtc {

class NODRIX_API PeerConnectionInterface {
 public:
  using TrackStatsCallback = std::function<void(const std::vector<TrackStatsRecord>& records)>;
  using TransportStatsCallback = std::function<void(const std::vector<TransportStatsRecord>& records)>;
  using IceTypeCallback = std::function<void(IceType type)>;
  using CandidateCallback = std::function<void(const std::string& candidate)>;

  // A new connection whose sockets lie inside the configured port range; null on failure.
  // observer and receiver are kept (not owned) and must outlive the connection.
  static std::unique_ptr<PeerConnectionInterface> CreatePeerConnection(const Configuration& config,
                                                                       PeerConnectionObserver* observer,
                                                                       Receiver* receiver);
  // The library's version text.
  static const char* Version();
  // Where the library's log lines go; null stops them.
  static void RegisterLogDelegate(LogDelegate delegate);

  // --- negotiation ---
  // Accept the far end's offer or answer; 0 when accepted, kRtcErrorParse when it does not
  // parse, kRtcErrorInvalidState when it does not fit the connection's state.
  virtual int SetRemoteDescription(const SessionDescription& description) = 0;
  // Fill description.sdp with the answer to the remote offer (type "answer").
  virtual int CreateSdp(SessionDescription& description) = 0;
  // Fill description.sdp with an offer covering every local track and data channel.
  virtual int CreateOffer(SessionDescription& description) = 0;

  // --- data channels ---
  // 0 when the channel exists (also when it existed already).
  virtual int CreateDataChannel(const std::string& label, const DataChannelInit& init) = 0;
  // Send one whole message of 0 bytes up to the far end's message size limit (64 KiB unless its
  // description names another); 0 when accepted for sending, kRtcErrorInvalidArgument for a
  // larger message, kRtcErrorInvalidState when no channel of the label is open yet.
  virtual int SendData(const std::string& label, const void* data, uint32_t length,
                       const SendDataOptions& options) = 0;

  // --- settings ---
  // Stored and read back (rtc/connection_settings.h); no effect on the transport.
  virtual void SetReceiveMode(uint8_t mode) = 0;
  // The target bitrate (kbit/s) of the encoder of the local track with this ssrc: the most the
  // send-side estimate lets it use.
  virtual void SetTrackBitrate(uint32_t ssrc, int bitrate) = 0;
  // The estimate the connection runs for what it sends (rtc::BitrateEstimateType; other values are
  // the standard choice); stored and read back too.
  virtual void SetBitrateEstimateType(int type) = 0;

  // --- statistics; completions come on the connection's thread ---
  virtual int GetStats(TrackStatsCallback done) = 0;
  virtual int GetTransportStats(TransportStatsCallback done) = 0;
  // All data channels together; 0 on success.
  virtual int GetDataChannelStats(DataChannelStatsRecord* out) = 0;
  // One data channel by label; kRtcErrorNoChannel when there is none.
  virtual int GetDataChannelStats(const std::string& label, DataChannelStatsRecord* out) = 0;

  // --- media sending ---
  virtual int SendAudioFrame(const PcmFrame& frame, uint32_t ssrc, int duration_ms) = 0;
  virtual int SendVideoFrame(const VideoFrame& frame, uint32_t ssrc) = 0;
  virtual int SendEncodedPacket(uint32_t ssrc, const EncodedFrame& frame) = 0;

  // Stored and read back; every message and packet goes once, on the connection's one transport.
  virtual void SetMultiTransMode(uint8_t mode) = 0;
  virtual void SetDoubleTransMode(uint8_t mode) = 0;

  // --- audio devices; the completion comes on the connection's thread ---
  virtual int StartPlayoutByIndex(int index, DeviceOpenCallback done) = 0;
  virtual int StartPlayoutByName(const std::string& name, DeviceOpenCallback done) = 0;
  virtual int StartAudioRecordingByIndex(uint64_t index, DeviceOpenCallback done) = 0;
  virtual int StartAudioRecordingByName(const std::string& name, DeviceOpenCallback done) = 0;
  virtual int StartAudioPlayoutByIndex(uint64_t index, DeviceOpenCallback done) = 0;
  virtual int StartAudioPlayoutByName(const std::string& name, DeviceOpenCallback done) = 0;

  // --- candidates ---
  // ICE servers (STUN; TURN over UDP or TCP when the configuration's turn_enabled is set; host
  // names are looked up without blocking), the callback that learns the candidate type of the
  // selected pair, the callback that gets every local candidate ("candidate:..."), and an
  // address known for this host from outside (may be null or empty), offered as a server-reflexive
  // candidate of the first host candidate.
  virtual int SetIceServers(std::vector<IceServerInfo> servers, IceTypeCallback on_type,
                            CandidateCallback on_candidate, const ExtCandidateAddr* external) = 0;
  // A remote candidate ("candidate:..." or "a=candidate:..."); kRtcErrorParse when it does not
  // parse, kRtcErrorInvalidArgument when its ufrag names another session.
  virtual int AddIceCandidate(const std::string& candidate) = 0;

  // --- tracks, by track id ---
  virtual void AddLocalTracks(const std::vector<TrackInfo>& tracks) = 0;
  virtual void RemoveLocalTrack(const std::string& track_id) = 0;
  virtual void AddRemoteTrack(const TrackInfo& track) = 0;
  virtual void RemoveRemoteTrack(const std::string& track_id) = 0;
  virtual void SetTrackDirection(const std::string& track_id, int direction) = 0;
  virtual int MuteTrack(const std::string& track_id) = 0;
  virtual int UnmuteTrack(const std::string& track_id) = 0;

  // --- video configuration and rendering; windows: X11 window ids or handles with a render sink ---
  virtual int SetVideoEncodeConfig(uint32_t ssrc, const VideoEncodeConfig& config) = 0;
  virtual int SetVideoRenderWindow(uint32_t ssrc, void* window) = 0;
  virtual int SetRemoteRenderWindow(uint32_t ssrc, void* window) = 0;
  virtual int SetRemoteRenderParam(uint32_t ssrc, const RemoteRenderParam& param) = 0;

  // --- capture ---
  virtual int StartCamera(uint32_t ssrc, const std::string& device_id, CameraOpenCallback done) = 0;
  // screen_index: a position in DesktopDeviceInfo::DesktopDevices; at the encoder's frame rate.
  virtual int StartDesktopCapture(uint32_t ssrc, uint64_t screen_index) = 0;

  // End everything: sockets closed, threads ended; no callback comes after this returns.
  virtual void Close() = 0;
  virtual ~PeerConnectionInterface() = default;
};

}  // namespace rtc
