#pragma once
// The base of every media track: one media channel of one stream, tied to the stream's peer
// connection. A track never keeps the connection: it asks its stream at every call, so it
// outlives any rebuild of that connection. Tracks are made under shared ownership by the
// streams and driven on the engine's task queue; external pushes come on the application's
// thread and device-open completions on the connection's threads.
#include <cstdint>
#include <memory>
#include <string>

#include "rtc/peer_connection_interface.h"
#include "strova_types.h"

namespace strova {

class BaseStream;

class MediaTrack : public std::enable_shared_from_this<MediaTrack> {
 public:
  MediaTrack(const std::string& userId, const std::string& channelId, BaseStream* stream);
  virtual ~MediaTrack();

  virtual void muteTrack(bool mute);
  virtual int32_t getMediaChannelType();
  virtual int32_t startTrack() = 0;
  virtual int32_t stopTrack() = 0;
  virtual void enableTrack(bool enable);
  virtual void removeTrack() = 0;
  virtual void addTrack() = 0;
  virtual void startPreview(void* window);
  virtual void stopPreview();
  virtual void setDeviceName(const std::string& name);
  virtual void setDeviceIndex(uint64_t index);
  virtual void sendExternalVideoSync(VideoFrame& frame);
  virtual void sendExternalAudioSync(const AudioFrame& frame);
  virtual void sendExternalPacketSync(const MediaPacket& packet);
  virtual void setSsrc(uint32_t ssrc) = 0;
  virtual void setUserId(const std::string& userId);
  virtual void setRenderParam(const RenderParam& param);
  virtual std::string getChannelId();
  virtual std::string getTrackId();
  virtual std::string getUserId();
  virtual void increaseCounter();
  virtual int32_t getCounter();
  virtual int32_t getPubCount();
  virtual int32_t getUnpubCount();
  virtual int32_t getSubCount();
  virtual int32_t getUnsubCount();

  // The owning stream's current peer connection; null without a stream or a connection.
  rtc::PeerConnectionInterface* getPeerConnection() const;
  uint32_t ssrc() const { return m_ssrc; }
  BaseStream* stream() const { return m_stream; }

  // Written by the owning stream on the task queue.
  bool m_isAdded = false;         // registered with the stream's current connection
  bool m_hasPubOrSub = false;     // published or subscribed
  bool m_signalAddTrack = false;  // the media server holds this channel's publication or subscription

 protected:
  // The registration shared by every concrete track: kind 0 audio / 1 video, the direction
  // that enables it, and the connection's add and remove operations for its side.
  struct Registration {
    const char* className;  // names the operation in log lines
    int kind;
    int onDirection;
    bool local;  // AddLocalTracks/RemoveLocalTrack, else AddRemoteTrack/RemoveRemoteTrack
  };
  // Adds the track once; true when this call added it.
  bool addWith(const Registration& reg);
  void removeWith(const Registration& reg);
  void enableWith(const Registration& reg, bool enable);

  std::string m_userId;
  const std::string m_channelId;
  BaseStream* const m_stream;
  uint32_t m_ssrc = 0;
  bool m_enabled = false;
  void* m_winId = nullptr;
  int32_t m_pliCount = 0;
  int32_t m_mediaType = 0;
};

// The millisecond value of a 90 kHz RTP timestamp made from a millisecond time: wraps to 0 at
// 47721859 ms.
uint32_t rtpMilliseconds(int64_t timestampMs);
// Bytes of a contiguous I420 (or NV12) picture: chroma planes of ceil(w/2) x ceil(h/2).
int64_t i420Size(int64_t width, int64_t height);

}  // namespace strova
