// The server adapter's engine callbacks, turned into gateway terms: the gateway is the remote user.
#include <string>

#include "common/sdk_logger.h"
#include "remote/kelo_remote_impl_server.h"
#include "remote/remote_reports.h"
#include "outside_ids.h"
#include "outside_text.h"

using namespace remote_reports;

// Turns the engine's callbacks into observer reports named by gateway id. Mostly the remote user
// id is taken as the gateway id; where the callback brings no user id, or an own join failed, the
// gateway is found by the wrap address in userData. One engine serves all streams of a gateway, so
// reports about the whole connection carry -1 as the stream. Frames and packets are forwarded with
// the routes attached to the wrap. mutex_ is taken for map lookups and engine calls, and RetryJoin
// also holds it while it notifies.
void KeloRemoteImplServer::onPeerConnectionState(const char* userId, PeerState state, void*) {
  const std::string gwid = userId ? userId : "";
  Notify(observer_, [&](KeloRemoteObserver& o) { o.rtcOnPeerConnectionState(gwid, -1, state); });
}

void KeloRemoteImplServer::onMediaEngineState(MediaEngineState state, void* userData) {
  std::string gwid;
  // This callback has no user id, so the gateway comes from the wrap address. FindGateway copies
  // the id and releases its lock before the observer is called; a wrap no longer in the map ends
  // the report.
  if (!FindGateway(userData, &gwid)) return;
  Notify(observer_, [&](KeloRemoteObserver& o) { o.rtcOnMediaEngineState(gwid, -1, state); });
}

// Captured local frames are ignored here too.
void KeloRemoteImplServer::onCaptureVideoFrame(const char*, const VideoFrame&, const char*, void*) {}

void KeloRemoteImplServer::onRemoteVideoFrame(const char* userId, const VideoFrame& frame,
                                              const char* channelId, void* userData) {
  // The object holding the routes lasts until this statement ends, so routes replaced by
  // AttachFrameRoutes during the call do not pull these away.
  ForwardVideoFrame(observer_, userId, frame, channelId, RoutesOf<EngineWrap>(userData).get());
}

void KeloRemoteImplServer::onRemoteAudioFrame(const char* userId, const AudioFrame& frame, const char*,
                                              void*) {
  ForwardAudioFrame(observer_, userId, frame);
}

void KeloRemoteImplServer::onRemoteEncodedVideo(const char* userId, const MediaPacket& packet,
                                                const char* channelId, MediaChannelType, void* userData) {
  // The packet goes on with the timestamp the engine gave it; no copy is made to restamp it,
  // unlike in the Lumo adapter.
  ForwardEncodedVideo(observer_, userId, packet, channelId, RoutesOf<EngineWrap>(userData).get());
}

void KeloRemoteImplServer::onRemoteEncodedAudio(const char* userId, const MediaPacket& packet, const char*,
                                                MediaChannelType, void*) {
  ForwardEncodedAudio(observer_, userId, packet);
}

void KeloRemoteImplServer::onRemoteMediaChannelAdded(const char* userId, const char* channelId,
                                                     MediaChannelType type, void*) {
  // A null id becomes an empty string, since a std::string must not be built from a null pointer.
  const std::string gwid = userId ? userId : "";
  const std::string channel = channelId ? channelId : "";
  // The line quotes the member's id twice: the two quotes share the outside-text limit.
  KELO_LOG(kLogInfo, "onRemoteMediaChannelAdded, gwid=" << logtext::OutsideId(gwid, 3) << ", type=" << type
                                                        << ", userId=" << logtext::OutsideId(gwid, 3)
                                                        << ", channelId=" << logtext::OutsideId(channel, 3));
  // Each channel of the audio type is reported as remote audio; its id is not compared with a data
  // channel's here.
  if (type == kMediaChannelAudio) {
    Notify(observer_, [&](KeloRemoteObserver& o) { o.rtcOnRemoteAudioAdded(gwid); });
    return;
  }
  {
    // Both lookups need this lock: the engine pointer and the receive mode must belong to the same
    // entry. The block ends before the observer is notified, so the mode is already set when the
    // video is reported.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (quvix::IMediaEngine* engine = FindEngine(gwid))
      engine->SetReceiveMode(gwid.c_str(), GetReceiveMode(gwid));
  }
  const int32_t stream_id = StreamIdOfChannel(channelId);
  // The receive mode applies to the gateway as a whole and was set above in any case; a negative
  // stream number just holds back the video report.
  if (stream_id < 0) return;
  Notify(observer_, [&](KeloRemoteObserver& o) { o.rtcOnRemoteVideoAdded(gwid, stream_id); });
}

void KeloRemoteImplServer::onRemoteMediaChannelRemoved(const char* userId, const char* channelId,
                                                       MediaChannelType type, void*) {
  ForwardChannelRemoved(observer_, userId, channelId, type);
}

void KeloRemoteImplServer::onRemoteMediaChannelFirstPacket(const char* userId, const char* channelId,
                                                           MediaChannelType type, void*) {
  const char* gwid = userId ? userId : "";
  if (type == kMediaChannelAudio) {
    KELO_LOG(kLogInfo,
             "onRemoteMediaChannelFirstPacket, first audio packet, gwid=" << logtext::OutsideId(gwid));
  } else {
    KELO_LOG(kLogInfo, "onRemoteMediaChannelFirstPacket, first video packet, gwid="
                           << logtext::OutsideId(gwid) << ", stream_id=" << StreamIdOfChannel(channelId));
  }
}

void KeloRemoteImplServer::onCustomDataFromDataChannel(const char* userId, const char* data, int length,
                                                       bool reliable, void*) {
  ForwardDataChannel(observer_, userId, data, length, reliable);
}

void KeloRemoteImplServer::onDataChannelSendThreshold(const char* userId, unsigned int threshold, void*) {
  ForwardSendThreshold(observer_, userId, threshold);
}

void KeloRemoteImplServer::onCustomDataFromSignal(const char* userId, const char* data, int length, void*) {
  ForwardSignalData(observer_, userId, data, length);
}

// Looks for the wrap by address and asks for a rejoin of its gateway in 3000 ms; if the engine has
// been taken out of the map, no rejoin is asked for. The lock stays held during Notify because
// entry.first is the map's own key, passed on by reference. Stream 0 does not select anything, as
// internalJoin joins the whole room.
void KeloRemoteImplServer::RetryJoin(void* user_data) {
  if (!user_data) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& entry : engines_) {
    if (entry.second.get() != user_data) continue;
    // The manager schedules the join on its own thread; it never calls back into this adapter here.
    Notify(observer_, [&](KeloRemoteObserver& o) { o.ReJoin(entry.first, 0, 3000); });
    return;
  }
}

void KeloRemoteImplServer::onJoined(const char* userId, bool success, void* userData) {
  std::string msg;
  const bool own = JoinedLine(userId, success, user_id_, &msg);
  // A successful own join needs no further step here; audio is published through rtcPublishAudio,
  // not from this callback.
  if (own && !success) RetryJoin(userData);
  ReportJoined(observer_, userId, own, msg);
}

void KeloRemoteImplServer::onUserLeaved(const char* userId, void*) {
  const std::string user = userId ? userId : "";
  // The result tells a remote leave from the operator's own. Just the remote one reaches
  // rtcOnUserLeaved, with -1 because the gateway's streams all go at once.
  if (ReportLeave(observer_, userId, user_id_)) {
    KELO_LOG_TAG(kLogKey, LogTag::kStatus,
                 "onUserLeaved, remote user leaved, userId=" << logtext::OutsideId(user));
    Notify(observer_, [&](KeloRemoteObserver& o) { o.rtcOnUserLeaved(user, -1); });
  } else {
    KELO_LOG_TAG(kLogKey, LogTag::kStatus,
                 "onUserLeaved, local user leaved, userId=" << logtext::OutsideId(user));
  }
}

void KeloRemoteImplServer::onRTCStatistics(RTCStatistics* statistics) {
  ForwardStatistics(observer_, statistics);
}

void KeloRemoteImplServer::onNetworkStat(NetworkStatsArray* stats, void*) {
  // No key, stream or audio flag is supplied from the engine: userData is ignored, and null and -1
  // stand in those places.
  std::vector<NetworkStatInfo> list = NetworkStatList(stats, nullptr, -1, false);
  Notify(observer_, [&](KeloRemoteObserver& o) { o.rtcOnNetworkStat(list); });
}

void KeloRemoteImplServer::onEvent(const char* userId, int level, int event, int64_t ts, const char* attr,
                                   void*) {
  // The event is named by the user id from the callback, with null turned into an empty string,
  // and carries -1 since it concerns no single stream.
  EventInfo info = EngineEvent(event, level, ts, attr, userId ? userId : "", -1);
  Notify(observer_, [&](KeloRemoteObserver& o) { o.rtcOnEvent(info); });
}
