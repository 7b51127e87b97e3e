// The Lumo adapter's engine callbacks: room reports named by the engine's key and stream number,
// media passed through by the remote user and channel id.
#include <string>

#include "common/clock_helpers.h"
#include "common/sdk_logger.h"
#include "remote/kelo_remote_impl_lumo.h"
#include "remote/remote_reports.h"
#include "outside_ids.h"
#include "outside_text.h"

using namespace remote_reports;

// Receives the engine's callbacks and passes them to the observer in two ways. Reports about an
// engine resolve userData through LookUp to a key and stream number, and are dropped when no
// engine matches. Frames, packets and custom data are forwarded by the remote user and channel id
// without that lookup. A successful own join may start audio publishing, while a failed one asks
// the observer for a later rejoin. Code that touches engines holds mutex_, and the channel
// callback releases it before it notifies the observer.
void KeloRemoteImplLumo::onPeerConnectionState(const char*, PeerState state, void* userData) {
  EngineInfo info;
  if (!LookUp(userData, &info) || info.audio) return;
  Notify(observer_, [&](KeloRemoteObserver& o) { o.rtcOnPeerConnectionState(info.key, info.stream, state); });
}

void KeloRemoteImplLumo::onMediaEngineState(MediaEngineState state, void* userData) {
  EngineInfo info;
  // The same filter as for the peer state: an unknown engine or an audio engine ends here, so the
  // observer gets media engine states for the other engines alone.
  if (!LookUp(userData, &info) || info.audio) return;
  Notify(observer_, [&](KeloRemoteObserver& o) { o.rtcOnMediaEngineState(info.key, info.stream, state); });
}

// Captured local frames are ignored; the observer hears nothing of them.
void KeloRemoteImplLumo::onCaptureVideoFrame(const char*, const VideoFrame&, const char*, void*) {}

void KeloRemoteImplLumo::onRemoteVideoFrame(const char* userId, const VideoFrame& frame,
                                            const char* channelId, void* userData) {
  // The object RoutesOf returns lives until the end of this statement, so the raw pointer from
  // get() stays usable for the whole forward call. Keeping that pointer in a variable and using it
  // in a later statement would lose this hold.
  ForwardVideoFrame(observer_, userId, frame, channelId, RoutesOf<EngineWrap>(userData).get());
}

void KeloRemoteImplLumo::onRemoteAudioFrame(const char* userId, const AudioFrame& frame, const char*, void*) {
  ForwardAudioFrame(observer_, userId, frame);
}

// Lumo packets carry the local receive time instead of the media clock.
void KeloRemoteImplLumo::onRemoteEncodedVideo(const char* userId, const MediaPacket& packet,
                                              const char* channelId, MediaChannelType, void* userData) {
  // The packet arrives as const, so the new timestamp goes into a copy and the engine's own packet
  // keeps its value.
  MediaPacket stamped = packet;
  stamped.timestamp = GetSteadyTimeMs();
  ForwardEncodedVideo(observer_, userId, stamped, channelId, RoutesOf<EngineWrap>(userData).get());
}

void KeloRemoteImplLumo::onRemoteEncodedAudio(const char* userId, const MediaPacket& packet, const char*,
                                              MediaChannelType, void*) {
  MediaPacket stamped = packet;
  // Audio gets the same steady clock as video above, so the timestamps of both kinds of packet can
  // be compared with each other.
  stamped.timestamp = GetSteadyTimeMs();
  ForwardEncodedAudio(observer_, userId, stamped);
}

void KeloRemoteImplLumo::onRemoteMediaChannelAdded(const char* userId, const char* channelId,
                                                   MediaChannelType type, void*) {
  // A std::string must not be built from a null pointer, so a missing id becomes an empty string
  // before it is logged or compared.
  const std::string gwid = userId ? userId : "";
  const std::string channel = channelId ? channelId : "";
  // The line quotes the member's id twice: the two quotes share the outside-text limit.
  KELO_LOG(kLogInfo, "onRemoteMediaChannelAdded, gwid=" << logtext::OutsideId(gwid, 3) << ", type=" << type
                                                        << ", userId=" << logtext::OutsideId(gwid, 3)
                                                        << ", channelId=" << logtext::OutsideId(channel, 3));
  if (type == kMediaChannelAudio) {
    // The data channel is announced with the audio type, and its id alone tells it apart. A match
    // leads to a subscription and is not reported as remote audio; any other audio channel goes to
    // the observer.
    if (channel == data_channel_id_) {
      onDataChannelReadyToConnect(gwid);
    } else {
      Notify(observer_, [&](KeloRemoteObserver& o) { o.rtcOnRemoteAudioAdded(gwid); });
    }
    return;
  }
  const int32_t stream_id = StreamIdOfChannel(channelId);
  {
    // The lock covers the engine lookup and the call on the engine. It ends with this block, so
    // the observer below is notified without this hold, and the receive mode is set before the
    // observer can react to the new video.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (auto wrap = FindEngine(gwid, stream_id))
      wrap->engine->SetReceiveMode(gwid.c_str(), wrap->connect_mode);
  }
  // A channel whose id gives a negative stream number is not reported as video. The engine step
  // above has already run by then, with that same number as its lookup key.
  if (stream_id < 0) return;
  Notify(observer_, [&](KeloRemoteObserver& o) { o.rtcOnRemoteVideoAdded(gwid, stream_id); });
}

// Subscribes to the member's data channel on the engine held under the key gwid and the stream
// kDataStream. Without such an engine nothing is subscribed and nothing is retried here.
void KeloRemoteImplLumo::onDataChannelReadyToConnect(const std::string& gwid) {
  KELO_LOG(kLogInfo, "onDataChannelReadyToConnect, gwid=" << logtext::OutsideId(gwid));
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto data = FindEngine(gwid, kDataStream);
  if (!data) return;
  // The result is logged and goes no further: a failed subscription is not reported to the
  // observer.
  const int32_t result = data->engine->Subscribe(gwid.c_str(), data_channel_id_.c_str());
  KELO_LOG(kLogInfo, "onDataChannelReadyToConnect, subscribe gwid=" << logtext::OutsideId(gwid)
                                                                    << ", channel=" << data_channel_id_
                                                                    << ", ret=" << result);
}

void KeloRemoteImplLumo::onRemoteMediaChannelRemoved(const char* userId, const char* channelId,
                                                     MediaChannelType type, void*) {
  ForwardChannelRemoved(observer_, userId, channelId, type);
}

void KeloRemoteImplLumo::onRemoteMediaChannelFirstPacket(const char* userId, const char* channelId,
                                                         MediaChannelType type, void*) {
  const char* gwid = userId ? userId : "";
  if (type == kMediaChannelAudio) {
    KELO_LOG(kLogInfo, "onRemoteMediaChannelFirstPacket, first audio packet, gwid="
                           << logtext::OutsideId(gwid) << ", channel" << (channelId ? channelId : ""));
  } else {
    KELO_LOG(kLogInfo, "onRemoteMediaChannelFirstPacket, first video packet, gwid="
                           << logtext::OutsideId(gwid) << ", stream_id=" << StreamIdOfChannel(channelId));
  }
}

void KeloRemoteImplLumo::onCustomDataFromDataChannel(const char* userId, const char* data, int length,
                                                     bool reliable, void*) {
  ForwardDataChannel(observer_, userId, data, length, reliable);
}

void KeloRemoteImplLumo::onDataChannelSendThreshold(const char* userId, unsigned int threshold, void*) {
  ForwardSendThreshold(observer_, userId, threshold);
}

void KeloRemoteImplLumo::onCustomDataFromSignal(const char* userId, const char* data, int length, void*) {
  ForwardSignalData(observer_, userId, data, length);
}

// Finds the room by the engine's address and asks the observer to join that key and stream again
// after 3000 ms. An engine that is no longer known gets no rejoin.
void KeloRemoteImplLumo::RetryJoin(void* user_data) {
  EngineInfo info;
  if (!LookUp(user_data, &info)) return;
  Notify(observer_, [&](KeloRemoteObserver& o) { o.ReJoin(info.key, info.stream, 3000); });
}

void KeloRemoteImplLumo::OnJoinSucceeded(void* user_data) {
  // Held across the check, the lookup and the publishing, so the engine set guarded by this mutex
  // cannot change between them. The mutex is recursive, so code called from here may lock it again
  // on this thread.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Must come before GetEngineInfo, which has no failure result here to tell that the address
  // belongs to no engine.
  if (!IsKnownEngine(user_data)) return;
  const EngineInfo info = GetEngineInfo(user_data);
  // Only the operator's audio room publishes; 100 never carries the operator's own key.
  if (info.key == user_id_ && (info.stream == kAudioDownStream || info.stream == kAudioUpStream)) {
    internalPublishAudio();
  }
}

void KeloRemoteImplLumo::onJoined(const char* userId, bool success, void* userData) {
  std::string msg;
  // JoinedLine does two jobs: it fills msg for the report at the end and tells whether the joined
  // user is the operator. Joins of other members skip the publish and retry steps and are just
  // reported.
  const bool own = JoinedLine(userId, success, user_id_, &msg);
  if (own) {
    if (success) {
      OnJoinSucceeded(userData);
    } else {
      RetryJoin(userData);
    }
  }
  ReportJoined(observer_, userId, own, msg);
}

void KeloRemoteImplLumo::onUserLeaved(const char* userId, void* userData) {
  // Runs before the lookup, so the leave is reported even when the engine is unknown. Its result
  // is not used: below, the engine's stream decides what follows, not the user id.
  ReportLeave(observer_, userId, user_id_);
  EngineInfo info;
  if (!LookUp(userData, &info)) return;
  // The two audio rooms end in a log line. Without these early returns, a leave in an audio room
  // would reach rtcOnUserLeaved as if a video or data stream had lost its user.
  if (info.stream == kAudioUpStream) {
    KELO_LOG(kLogInfo, "local audio up user leave, gwid=" << logtext::Outside(info.key));
    return;
  }
  if (info.stream == kAudioDownStream) {
    KELO_LOG(kLogInfo, "audio down user leave, gwid=" << logtext::Outside(info.key));
    return;
  }
  KELO_LOG_TAG(kLogKey, LogTag::kStatus,
               "onUserLeaved, remote user leaved, userId=" << (userId ? userId : ""));
  // The observer is given the key and stream of the engine that reported, while the log line above
  // shows the user id from the callback.
  Notify(observer_, [&](KeloRemoteObserver& o) { o.rtcOnUserLeaved(info.key, info.stream); });
}

void KeloRemoteImplLumo::onRTCStatistics(RTCStatistics* statistics) {
  ForwardStatistics(observer_, statistics);
}

void KeloRemoteImplLumo::onNetworkStat(NetworkStatsArray* stats, void* userData) {
  EngineInfo info;
  if (!LookUp(userData, &info)) return;
  // Audio engines are not filtered out here, unlike in the state callbacks: the audio flag goes
  // into the list along with the key and stream.
  std::vector<NetworkStatInfo> list = NetworkStatList(stats, &info.key, info.stream, info.audio);
  Notify(observer_, [&](KeloRemoteObserver& o) { o.rtcOnNetworkStat(list); });
}

void KeloRemoteImplLumo::onEvent(const char*, int level, int event, int64_t ts, const char* attr,
                                 void* userData) {
  EngineInfo info;
  if (!LookUp(userData, &info)) return;
  // The engine's user id argument is ignored; the event is named by the key and stream found
  // through userData.
  EventInfo report = EngineEvent(event, level, ts, attr, info.key, info.stream);
  Notify(observer_, [&](KeloRemoteObserver& o) { o.rtcOnEvent(report); });
}
