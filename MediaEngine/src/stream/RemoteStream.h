#pragma once
// The receiving stream of a server-mode engine: one per remote user of the room. Its connection
// goes to the room's media server and only receives; each of the user's channels is subscribed
// and unsubscribed by an offer and answer exchanged through the room signalling client, and
// subscribed again after a reconnection or a new publication. What the connection delivers
// becomes the application's MediaPacket and VideoFrame records (RemoteStreamMedia.cpp, on the
// receive steps it shares with the peer-to-peer stream in BaseStreamReceive.cpp).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stream/BaseStream.h"

namespace strova {

class MediaTrack;
class SignallingClient;

class RemoteStream : public BaseStream {
 public:
  RemoteStream(const std::string& remoteUserId, MediaEngine* engine);
  ~RemoteStream() override;

  // --- the engine's room reports (engine's loop) ---
  void addChannel(const std::string& channelId, MediaChannelType type);
  void setSubSessionId(const std::string& sessionId);

  // --- queued to the engine's loop (run at once when called there) ---
  void subStream(const std::string& channelId);
  void unsubStream(const std::string& channelId);
  void internalSubStreamIfNeed(const std::string& channelId);
  void internalUnsubStream(const std::string& channelId);
  void channelSignalStateUpdate(const std::string& channelId, bool state);
  void channelSignalStateUpdateAll(bool state);

  // --- on the engine's loop; each returns its result code ---
  int doSubStreamSync(const std::string& channelId);
  int doUnsubStreamSync(const std::string& channelId);
  int doSignalSubscribe(const std::string& channelId);
  int doSignalUnsubscribe(const std::string& channelId);
  // Creates (mode 0) or replaces (other modes) the connection; true when one exists afterwards.
  virtual bool rebuildPCIfNeed();

  // --- BaseStream ---
  void stopAllChannels() override;
  void setupCreatePeerConnection(rtc::Configuration& config, bool sendSide) override;
  void fillTrackStats(RTCTrackStats& entry, const rtc::TrackStatsRecord& report) override;
  bool doReconnect() override;
  bool reconnectWanted() override;
  void OnReceivedFrame(uint32_t ssrc, rtc::EncodedFrame& frame) override;
  int OnDecodedFrame(uint32_t ssrc, const rtc::DecodedFrame& frame) override;

  // The channels the application wants (engine's loop).
  bool wantsSubscribed(const std::string& channelId) const { return m_subChannels.count(channelId) != 0; }
  const std::string& subSessionId() const { return m_subSessionId; }

 private:
  int channelType(const std::string& channelId);
  // The common checks of subscribe and unsubscribe: 0, or the failure code after its log line.
  int checkEngine(const std::string& channelId);
  void raiseSubscribeEvent(bool subscribe, const std::string& reason, const std::string& channelId, int type,
                           int code);
  bool anySignalled();
  // The channels a reconnection subscribes, in channel-id order: those the media server held, and
  // those the application wants that the remote user publishes now.
  std::vector<std::string> channelsToRestore();
  // Whether the connection has lost its far end: it failed, or it dropped after it was negotiated.
  // Such a connection is never renegotiated: its far end may be another one by now.
  bool connectionDropped();

  std::string m_subSessionId;                 // engine's loop only
  std::map<std::string, bool> m_subChannels;  // engine's loop only
};

}  // namespace strova
