#pragma once
// One peer connection of an engine to one remote party (the media server, or the other peer)
// with the media channels that travel over it, its ssrc table and its data-channel state.
// It owns the nodrix connection and is that connection's observer and receiver. Streams are
// always owned by a shared pointer: every task a stream posts to its engine's loop holds a
// shared reference, so the stream lives until its last queued task has run.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IMediaEngine.h"
#include "engine/IceServerInfo.h"
#include "rtc/peer_connection_interface.h"
#include "sio/message.h"
#include "stream/DcFrame.h"
#include "strova_types.h"

namespace strova {

class EngineEvent;
class MediaEngine;
class MediaTrack;
class SignallingClient;

// The engine's settings as one stream sees them (filled by the engine when it makes the stream).
struct StreamConfig {
  uint16_t min_port = 0;
  uint16_t max_port = 0;
  uint8_t use_ping_test = 0;
  int hw_acc = 0;
  int mode = 0;
  uint8_t data_doule_trans = 0;
  int multi_trans_mode = 0;
  int lumo_turn_mode = 0;
};

// Who the observer hears a received ssrc's frames from: the far end as the stream names it and the
// channel. Made when the ssrc's channel is announced (and again when the stream's name for its far
// end changes), then shared by every frame of the ssrc, which passes its texts on without copying.
struct ReceiveRoute {
  std::string userId;
  std::string channelId;
};

// One entry of the ssrc table.
struct SsrcInfo {
  std::string channelId;
  std::shared_ptr<const ReceiveRoute> route;  // set with channelId by setReceiveChannel
  bool firstPacket = true;                    // the first packet of this ssrc is still to be reported
  int32_t kind = 0;                           // MediaChannelType
  int64_t outputTimestampMs = 0;              // 0 = not started
  int64_t timelineBaseMs = 0;                 // where the timeline started (or was moved on to)
  uint64_t timelineTicks = 0;                 // RTP ticks summed since timelineBaseMs
  int64_t lastRtpTimestamp = -1;              // -1 = none
  int64_t frameCount = 0;
  uint64_t lastUse = 0;  // when the far end last described the ssrc or sent a frame on it
};

// The most sender windows (8 KB each) one stream keeps: the sender ids of framed messages are the
// peer's choice, so a new sender beyond these takes the place of the least recently used one.
constexpr size_t kMaxDcSenderWindows = 64;

// The most tracks of the far end one stream keeps: its ssrcs, and the channels a peer-to-peer
// stream makes for them. Every description the far end sends may bring new ones, so a far end that
// renegotiates again and again would grow the stream without end: beyond these, a new ssrc takes
// the place of the least recently used one, and a new channel is refused.
constexpr size_t kMaxFarEndTracks = 256;

// The local transport address last reported by the connection.
struct StreamLocalAddr {
  int16_t type = 1;
  uint16_t port = 0;
  std::string ip = "0.0.0.0";
};

// A channel's media kind as the room's signalling server names it: "audio", "screen" or "video".
const char* mediaKindText(int kind);

class BaseStream : public rtc::PeerConnectionObserver,
                   public rtc::Receiver,
                   public std::enable_shared_from_this<BaseStream> {
 public:
  BaseStream(const std::string& userId, MediaEngine* engine);
  ~BaseStream() override;
  BaseStream(const BaseStream&) = delete;
  BaseStream& operator=(const BaseStream&) = delete;

  // --- rtc::PeerConnectionObserver (on the connection's threads) ---
  void OnTrack(const rtc::TrackInfo& track, const rtc::CodecInfo& codec) override;
  void OnConnectionStateChange(int state) override;
  void OnRequestPLI(uint32_t ssrc) override;
  void OnBitrateEstimateChanged(int bitrate) override;
  void ReceivedDataMessage(const std::string& label, const uint8_t* data, uint32_t length) override;
  void OnDataChannelSendThreshold(uint32_t threshold, uint32_t buffered) override;
  void OnLocalAddressChanged(const rtc::LocalAddress& address) override;

  // Whether the stream has a channel of this id.
  bool hasChannel(const std::string& channelId) { return findTrack(channelId) != nullptr; }

  // --- rtc::Receiver ---
  void OnReceivedFrame(uint32_t ssrc, rtc::EncodedFrame& frame) override;
  int OnDecodedFrame(uint32_t ssrc, const rtc::DecodedFrame& frame) override;

  // --- operations the subclasses may replace ---
  virtual void stopAllChannels() {}
  virtual void useExternalDecoder(bool use);
  virtual void setIceServers(std::vector<IceServerInfo> servers);
  virtual void setExternalCandidateAddr(const std::string& ip, uint16_t port) {}
  virtual void setUserId(const std::string& userId) {}
  virtual void onPeerStateHook(PeerState state) {}
  virtual std::string getStreamTag() { return "strea"; }
  virtual std::string getUserId();
  virtual bool isPublishStream() { return false; }
  // Whether the far end's audio is played out on this stream's connection.
  virtual bool playsReceivedAudio() { return true; }
  virtual void onCaptureFrame(const std::string& channelId, const VideoFrame& frame) {}
  virtual void notifyPeerState(PeerState state);
  virtual void sendVideoData(uint32_t ssrc, const rtc::VideoFrame& frame) {}
  virtual void sendAudioData(uint32_t ssrc, const rtc::PcmFrame& frame) {}
  virtual void sendEncodedPacket(uint32_t ssrc, const rtc::EncodedFrame& packet) {}
  // Each stream class adds its codecs and flags; the base adds nothing.
  virtual void setupCreatePeerConnection(rtc::Configuration& config, bool sendSide) {}
  virtual void afterCreatePeerConnection(rtc::PeerConnectionInterface* connection, bool sendSide);
  virtual void fillTrackStats(RTCTrackStats& entry, const rtc::TrackStatsRecord& report) {}
  // Each stream class signals its offer or subscriptions again on the new connection of a
  // reconnection; false when that failed (the attempt is then undone and the next check tries
  // again). The base has nothing to signal.
  virtual bool doReconnect() { return true; }
  // Whether a failed stream has anything to serve again; a stream with nothing wanted stays failed
  // without new connections until it is asked for something.
  virtual bool reconnectWanted() { return true; }
  virtual void setupSendPeerConnection(rtc::Configuration& config, bool sendSide) {}
  virtual void setupRecvPeerConnection(rtc::Configuration& config);

  // --- settings ---
  // Copies the engine's settings and remembers a weak reference to the stream itself; the
  // stream must already be owned by a shared pointer.
  void setStreamConfig(const StreamConfig& config);
  const StreamConfig& streamConfig() const { return m_config; }
  void setLumoUserSig(const std::string& userSig);
  bool usesExternalDecoder() const { return m_externalDecoder.load(); }

  // --- connection (on the engine's loop) ---
  bool createPeerConnection(bool sendSide);
  // A connection made with a configuration the caller filled (tools and tests); an existing
  // connection is deleted first. None of the creation steps above runs.
  bool createPeerConnection(const rtc::Configuration& config);
  void deletePeerConnection();
  bool reGenPeerConnection(bool sendSide);
  std::string createSDP(const std::string& type);
  bool setRemoteSdp(const std::string& sdp, const std::string& type);
  // The media server's answer to this stream's offer. A connection that refuses it cannot go on
  // with that server, so the stream fails (as it does without an answer) and is reconnected.
  bool takeServerAnswer(const std::string& answer);
  // The "setRemoteSdp error:" line of an answer takeServerAnswer refused, logged as function: the
  // answer masked and cut (logtext::Outside). The same answer refused again for the same user and
  // channel is counted, with a short line at its 2nd, 4th, 8th ... time, until an answer is taken.
  void logRefusedAnswer(const std::string& function, const std::string& answer, const std::string& user,
                        const std::string& channelId);
  void setReceiveMode(int mode);
  void setSendSideBitrateEstimateType(int type);

  // --- state ---
  int getState() const { return m_state.load(); }
  // The connection, or null before it is made and after it is deleted.
  rtc::PeerConnectionInterface* getPeerConnection();
  // Posts the state task (the task runs at once when called on the engine's loop).
  void onStateChanged(PeerState state);
  // The monitor's reconnection step: a failed stream gets a new connection and offers again.
  void autoReconnectCheck();
  // One reconnection attempt at once: a new connection, on which the class signals again; false
  // when it could not be made or signalled, which leaves the stream failed for the next check.
  bool reconnect();
  // Forgets the data-channel duplicate window of a user who left the room.
  void onUserleave(const std::string& userId);

  // --- data channels (BaseStreamDataChannel.cpp) ---
  // Limits of the channels of the next connection; the other fields are only kept.
  void setDataChannelParam(const DataChannelParam& param);
  DataChannelParam dataChannelParam() const;
  // On the engine's loop: the result of SendData, or -1 when refused.
  int sendMessageViaDataChannel(const std::string& data, int length, const DataChannelParam& param);

  // --- statistics (BaseStreamStats.cpp), on the engine's loop ---
  // Fills message with the stream's track statistics once the connection has delivered them;
  // hold is kept until then (the engine learns from it when every stream of a period is done).
  int getStats(const sio::message_ptr& message, std::shared_ptr<void> hold = nullptr);
  int getNetworkStats();
  int getDataChannelStats(DataChannelStats* out);
  void getTrackInfo(const sio::message_ptr& tracks);

  // --- previews, rendering, mute and devices (BaseStreamControls.cpp) ---
  int startPreview(const std::string& channelId, void* window);
  int stopPreview(const std::string& channelId);
  int detachChannels();
  void setRenderParam(const std::string& channelId, const RenderParam& param);
  void muteMedia(const std::string& channelId, bool mute);
  void muteAllMedia(bool unused, bool mute);
  void doSignalMuteChannel(const std::string& channelId, bool mute);
  void setAudioPlayOutIndex(uint32_t index);
  void setAudioPlayOutName(const std::string& name);
  void setAudioRecoderIndex(uint32_t index);
  void setAudioRecoderName(const std::string& name);
  void setVideoCaptureIndex(const std::string& channelId, uint64_t index);
  void setVideoCaptureName(const std::string& channelId, const std::string& name);

  // --- device-open reports of the tracks (any thread); the observer hears of them on the
  // engine's loop ---
  void onOpenAudioCapture(const std::string& channelId, int32_t code, const std::string& device,
                          int32_t channels, int32_t sampleRate);
  void onOpenAudioPlay(const std::string& channelId, int32_t code, const std::string& device,
                       int32_t channels, int32_t sampleRate);
  void onOpenVideoCapture(const std::string& channelId, int code, const std::string& device, int width,
                          int height);

  MediaEngine* engine() const { return m_engine; }
  std::string userId() { return getUserId(); }
  // A channel's track, or null (takes the stream mutex).
  std::shared_ptr<MediaTrack> findTrack(const std::string& channelId);
  void putTrack(const std::string& channelId, const std::shared_ptr<MediaTrack>& track);
  // A copy of one ssrc entry; false when the ssrc has none.
  bool ssrcInfo(uint32_t ssrc, SsrcInfo* out);

 protected:
  // --- received media, shared by the subscribing and the peer-to-peer stream (BaseStreamReceive.cpp) ---
  // How a received encoded frame's times are given: the subscribing stream puts every ssrc on a
  // continuous timeline (with the engine time, the roll-back warning and the "skip receive" and
  // "receive ssrc" lines); the peer-to-peer stream hands the connection's time value on as it comes,
  // with engine time 0 and none of those lines.
  enum class ReceiveTimes { kTimeline, kAsTheyCome };
  // An encoded frame of the connection to the observer, along the ssrc's route: the first-packet
  // wait of a video subscription, the times as above, then onRemoteEncodedVideo / Audio.
  void receiveEncodedFrame(uint32_t ssrc, rtc::EncodedFrame& frame, ReceiveTimes times);
  // A decoded picture of a received channel to the observer along the ssrc's route, counting its
  // interval; 0 as the connection expects.
  int deliverDecodedFrame(uint32_t ssrc, const rtc::DecodedFrame& frame);
  // The channel's average decoded-frame interval since the last call; 0 when none was measured.
  uint32_t takeRecvFrameInterval(const std::string& channelId);
  // Sets an ssrc entry's channel and its route, naming the far end receiveName (the caller holds
  // m_ssrcMutex; the name is read before, through getUserId).
  static void setReceiveChannel(SsrcInfo& info, const std::string& channelId, const std::string& receiveName);
  // Makes the routes again after the stream's name for its far end changed.
  void renewReceiveRoutes();
  // The entry of an ssrc the far end described, made when there is none, marked as used (the
  // caller holds m_ssrcMutex). With kMaxFarEndTracks entries the least recently used one goes.
  SsrcInfo& farEndSsrc(uint32_t ssrc, bool* made);
  // Whether the far end's track may have a channel of its own: false, counted, beyond
  // kMaxFarEndTracks channels.
  bool admitFarEndChannel(const rtc::TrackInfo& track);
  // A refusal or eviction of the far end's tracks: the 1st, 10th, 100th ... get a warning line.
  void warnFarEndTracks(const char* what, const rtc::TrackInfo& track, size_t count);
  // Runs fn on the engine's loop with a shared reference to the stream, unless destruction has
  // begun, the engine is gone or being torn down, or the stream is not shared-owned.
  bool postToEngine(std::function<void()> fn);
  // Sets m_destroyed and deletes the connection; every destructor of the hierarchy runs it first.
  void beginDestruction();
  void raiseEvent(const EngineEvent& event);
  IMediaObserver* observer(void** userData);
  // Makes the data channels of a new connection.
  bool createDataChannel();
  static std::string maskedUserSig(const std::string& sig);
  void notifyDeviceOpen(const char* what, int32_t code, const std::string& device, int32_t channels,
                        int32_t sampleRate, int width, int height);
  // The signalling client and the channel's track of a signalling step; null, after the
  // failure's log line and with its code (-1001 no client, -1005 no channel), when either is
  // missing.
  std::shared_ptr<MediaTrack> signalTarget(const std::string& channelId,
                                           std::shared_ptr<SignallingClient>* signalling, int* code);
  // The engine checks a publication or subscription step makes first: 0, or the failure code
  // (-1002 the engine has left, -1007 it is destroyed) after its log line. The line is logged under
  // the calling method, whose __PRETTY_FUNCTION__ the caller passes.
  int checkEngineState(const std::string& channelId, const char* caller);
  // Replaces m_userId (on the engine's loop; other threads read it through getUserId).
  void setOwnUserId(const std::string& userId);

  std::string m_userId;
  std::mutex m_userIdMutex;
  MediaEngine* const m_engine;
  int m_dataChannel = -1;
  int m_reliableDataChannel = -1;
  int m_unReliableDataChannel = -1;
  int m_reliableDc = -1;
  std::recursive_mutex m_mutex;
  std::unique_ptr<rtc::PeerConnectionInterface> m_peerConnection;
  // The connection has taken a remote description: it has (or had) a far end.
  std::atomic<bool> m_hasFarEnd{false};
  // Written on the engine's loop under m_mutex; the send paths read it under m_mutex.
  std::map<std::string, std::shared_ptr<MediaTrack>> m_channels;
  std::mutex m_ssrcMutex;
  std::map<uint32_t, SsrcInfo> m_ssrcInfos;
  // Intervals between decoded frames of each received channel (guarded by m_ssrcMutex).
  struct ReceivedFrameIntervals {
    uint32_t sum = 0;
    int64_t last = 0;  // time of the last frame, 0 = none yet
    uint32_t count = 0;
  };
  std::map<std::string, ReceivedFrameIntervals> m_recvFrameStats;  // at most kMaxFarEndTracks
  uint64_t m_ssrcUses = 0;                                         // guarded by m_ssrcMutex
  size_t m_evictedSsrcs = 0;                                       // guarded by m_ssrcMutex
  std::atomic<size_t> m_refusedChannels{0};
  size_t m_uncountedFrames = 0;  // guarded by m_ssrcMutex
  // The last timestamps delivered on the timeline, written and read on the connection's receive thread.
  std::atomic<int64_t> m_lastVideoTimestamp{0};
  std::atomic<int64_t> m_lastAudioTimestamp{0};
  std::atomic<int> m_state{0};
  int m_notifiedState = 0;  // engine's loop only
  std::atomic<bool> m_destroyed{false};
  std::atomic<bool> m_externalDecoder{false};
  DataChannelParam m_dcParam{true, -1, -1, true};  // guarded by m_dcParamMutex
  mutable std::mutex m_dcParamMutex;
  int m_estimateType = 0;
  StreamConfig m_config;
  uint8_t m_revMode = 0;
  uint16_t m_dcSeq = 0;
  std::mutex m_dedupMutex;
  std::map<uint64_t, DcDedupWindow> m_dedupWindows;  // at most kMaxDcSenderWindows
  uint64_t m_dedupUses = 0;                          // framed messages taken, under m_dedupMutex
  size_t m_droppedDcWindows = 0;                     // windows dropped for new senders, under m_dedupMutex
  std::string m_dcStatsUserId;                       // the text getDataChannelStats hands out (engine's loop)
  StreamLocalAddr m_localAddr;                       // written only on the connection's thread
  std::weak_ptr<BaseStream> m_weakSelf;
  std::string m_lumoUserSig;

 private:
  void stateTask(PeerState state);
  void trackTask(const rtc::TrackInfo& track);
  void requestKeyFrameTask(uint32_t ssrc);
  // Statistics task: the connection's track records into message and onRTCStatistics.
  void statsTask(const sio::message_ptr& message, const std::vector<rtc::TrackStatsRecord>& records);
  void onStates(const sio::message_ptr& message, const std::vector<rtc::TrackStatsRecord>& records,
                std::shared_ptr<void> hold);
  // A received framed message: false when it is dropped (bad header or a repeat).
  bool acceptFramed(const uint8_t* data, uint32_t length, uint32_t* headerLength);
  void dropLeastRecentWindow(uint64_t keep);
  // Makes room in the ssrc table for a new ssrc the far end described (m_ssrcMutex held).
  void dropLeastRecentSsrc(uint32_t described);
};

}  // namespace strova
