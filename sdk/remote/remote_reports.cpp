// Reports shared by both adapters.
#include "remote/remote_reports.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "common/clock_helpers.h"
#include "common/sdk_logger.h"
#include "remote/kelo_remote_interface.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace remote_reports {

// Turns engine callbacks into observer calls in gateway terms and builds the event and network
// records that go with them. The Forward and Report functions keep no state: they derive the
// gateway id from the user id and the stream id from the channel id, then call through Notify,
// which does nothing once the observer is gone. Video tries the gateway's frame route first and
// falls back to ids. For a join, JoinedLine makes the text and the own flag that ReportJoined
// takes.
EventInfo RoomEvent(int32_t id, const std::string& msg) {
  EventInfo event;
  event.Id = id;
  event.Time = WallClockMs();
  event.Code = 0;
  event.Msg = msg;
  event.EventLevel = 1;
  return event;
}

EventInfo EngineEvent(int32_t code, int32_t level, int64_t time, const char* text, const std::string& gwid,
                      int32_t stream_id) {
  EventInfo event;
  event.Id = code;
  event.EventLevel = level;
  event.Time = time;
  event.source = "strova";
  // The whole text is kept here whether or not it parses as JSON; only EventName depends on the
  // parse below.
  event.Attr = text ? text : "";
  event.Gwid = gwid;
  event.streamId = stream_id;
  if (text) {
    cJSON* root = cJSON_Parse(text);
    if (root && cJSON_IsObject(root)) {
      const cJSON* desc = cJSON_GetObjectItemCaseSensitive(root, "desc");
      if (cJSON_IsString(desc) && desc->valuestring) event.EventName = desc->valuestring;
    }
    // desc points into root, so it must not be read after this. cJSON_Delete accepts null, which
    // covers a failed parse.
    cJSON_Delete(root);
  }
  return event;
}

void ForwardStatistics(const std::weak_ptr<KeloRemoteObserver>& observer, const RTCStatistics* statistics) {
  if (!statistics || !statistics->stats || statistics->count == 0) return;
  for (uint32_t i = 0; i < statistics->count; ++i) {
    const RTCTrackStats& entry = statistics->stats[i];
    // This test has to come before the one for "audio": "dummy-audio" contains that word too, and
    // a received entry of that kind would go out as an audio report.
    if (!entry.trackId || std::strstr(entry.trackId, "dummy-audio")) continue;
    const std::string gwid = entry.streamUserId ? entry.streamUserId : "";
    if (std::strstr(entry.trackId, "audio")) {
      if (entry.isSend) continue;  // the operator's own audio
      const MediaReport report(entry);
      Notify(observer, [&](KeloRemoteObserver& o) { o.rtcOnAudioReport(gwid, report); });
    } else {
      // Whatever lacks "audio" in its track id is taken as video: "track_video2" is reported for
      // stream 2, and an empty id gives -1 and is skipped.
      const int32_t stream_id = StreamIdOfChannel(entry.trackId);
      if (stream_id < 0) continue;
      Notify(observer, [&](KeloRemoteObserver& o) { o.rtcOnStatistics(gwid, stream_id, entry); });
    }
  }
}

// A non-null gwid names the gateway of every record; with null, each record takes the user id of
// its own entry. stream_key and audio_room are the caller's and the same for the whole list.
std::vector<NetworkStatInfo> NetworkStatList(const NetworkStatsArray* stats, const std::string* gwid,
                                             int32_t stream_key, bool audio_room) {
  std::vector<NetworkStatInfo> list;
  if (!stats || !stats->stats) return list;
  // Of 14 entries the first 10 are handled; the other 4 get neither a record nor a log line.
  const uint32_t count = stats->count < 10 ? stats->count : 10;
  for (uint32_t i = 0; i < count; ++i) {
    const NetworkStats& e = stats->stats[i];
    NetworkStatInfo info;
    const std::string user = e.userId ? e.userId : "";
    info.gwid = gwid ? *gwid : user;
    info.stream_key = stream_key;
    info.audio_room = audio_room;
    info.local_ip = e.localIp ? e.localIp : "";
    info.local_port = e.localPort;
    info.remote_ip = e.remoteIp ? e.remoteIp : "";
    info.remote_port = e.remotePort;
    info.received = e.recv;
    info.sent = e.send;
    info.rtt = e.rtt;
    info.loss = e.loss;
    // Logs the entry's own user even where gwid names the record. It must stay ahead of the
    // push_back, which moves info's strings away.
    KELO_LOG(kLogDebug, "networkstat: user:" << logtext::OutsideId(user) << " [" << info.local_ip << ":"
                                             << info.local_port << "] "
                                             << "[" << info.remote_ip << ":" << info.remote_port << "]"
                                             << " recv:" << info.received << " send:" << info.sent
                                             << " rtt:" << info.rtt << " loss:" << info.loss);
    list.push_back(std::move(info));
  }
  return list;
}

namespace {
// Building a std::string from a null pointer is undefined, so a null id becomes an empty one here.
std::string Text(const char* text) { return text ? std::string(text) : std::string(); }
}  // namespace

FrameRoutePtr RouteOfFrame(const GatewayRoutes* routes, const char* user_id, const char* channel_id) {
  // Null is no error for the callers: it sends the frame on by ids instead.
  if (!routes || !user_id) return nullptr;
  FrameRoutePtr route = routes->Find(StreamIdOfChannel(channel_id));
  // Routes are looked up by stream id alone, so the sender is compared as well: a frame from "b"
  // on "track_video1" must not follow the route whose sender is "a", although both name stream 1.
  return route && route->sender == user_id ? route : nullptr;
}

void ForwardVideoFrame(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                       const VideoFrame& frame, const char* channel_id, const GatewayRoutes* routes) {
  if (const FrameRoutePtr route = RouteOfFrame(routes, user_id, channel_id)) {
    Notify(observer, [&](KeloRemoteObserver& o) { o.rtcOnRouteVideoFrame(route, frame); });
    // Without this return a routed frame would be delivered a second time by ids.
    return;
  }
  const int32_t stream_id = StreamIdOfChannel(channel_id);
  // Only a missing or empty channel id gets here with -1; the frame is dropped before a gateway id
  // string is built for it.
  if (stream_id < 0) return;
  const std::string gwid = Text(user_id);
  Notify(observer, [&](KeloRemoteObserver& o) { o.rtcOnRemoteVideoFrame(gwid, stream_id, frame); });
}

// Audio needs no channel id, since it is reported for the gateway as a whole. The observer's
// return value is ignored.
void ForwardAudioFrame(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                       const AudioFrame& frame) {
  const std::string gwid = Text(user_id);
  Notify(observer, [&](KeloRemoteObserver& o) { o.rtcOnRemoteAudioFrame(gwid, frame); });
}

// Takes the same two paths as ForwardVideoFrame, but ends in the observer's calls for encoded
// packets.
void ForwardEncodedVideo(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                         const MediaPacket& packet, const char* channel_id, const GatewayRoutes* routes) {
  if (const FrameRoutePtr route = RouteOfFrame(routes, user_id, channel_id)) {
    Notify(observer, [&](KeloRemoteObserver& o) { o.rtcOnRouteEncodedVideo(route, packet); });
    return;
  }
  const int32_t stream_id = StreamIdOfChannel(channel_id);
  if (stream_id < 0) return;
  const std::string gwid = Text(user_id);
  Notify(observer, [&](KeloRemoteObserver& o) { o.rtcOnRemoteEncodedVideo(gwid, stream_id, packet); });
}

void ForwardEncodedAudio(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                         const MediaPacket& packet) {
  const std::string gwid = Text(user_id);
  Notify(observer, [&](KeloRemoteObserver& o) { o.rtcOnRemoteEncodedAudio(gwid, packet); });
}

// data and length reach the observer as the engine gave them, and its result is not passed back.
void ForwardDataChannel(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                        const char* data, int length, bool reliable) {
  const std::string gwid = Text(user_id);
  Notify(observer,
         [&](KeloRemoteObserver& o) { o.rtcOnCustomDataFromDataChannel(gwid, data, length, reliable); });
}

void ForwardSendThreshold(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                          unsigned int threshold) {
  const std::string gwid = Text(user_id);
  Notify(observer, [&](KeloRemoteObserver& o) { o.rtcOnDataChannelSendThreshold(gwid, threshold); });
}

void ForwardSignalData(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                       const char* data, int length) {
  const std::string gwid = Text(user_id);
  Notify(observer, [&](KeloRemoteObserver& o) { o.rtcOnCustomDataFromSignal(gwid, data, length); });
}

void ForwardChannelRemoved(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                           const char* channel_id, MediaChannelType type) {
  const std::string gwid = Text(user_id);
  KELO_LOG(kLogInfo, "onRemoteMediaChannelRemoved, userId=" << logtext::OutsideId(gwid) << ", channelId="
                                                            << Text(channel_id) << ", type=" << type);
  // The type is tested before the channel id is read, so a removed audio channel is reported even
  // with an empty id, while other types need the id to find their stream.
  if (type == kMediaChannelAudio) {
    Notify(observer, [&](KeloRemoteObserver& o) { o.rtcOnRemoveAudioRemoved(gwid); });
    return;
  }
  const int32_t stream_id = StreamIdOfChannel(channel_id);
  if (stream_id < 0) return;
  Notify(observer, [&](KeloRemoteObserver& o) { o.rtcOnRemoveVideoRemoved(gwid, stream_id); });
}

// For user "gw7" whose join failed, msg becomes "userId:gw7,bSuccess:0"; for the operator's own
// successful join it is "bSuccess:1". msg carries the id as it came, while the log line passes it
// through OutsideId.
bool JoinedLine(const char* user_id, bool success, const std::string& own_user_id, std::string* msg) {
  const std::string user = Text(user_id);
  KELO_LOG_TAG(kLogKey, LogTag::kConnect,
               "onJoined, userId= " << logtext::OutsideId(user) << ", bSuccess=" << success);
  const bool own = user == own_user_id;
  *msg = own ? "bSuccess:" + std::to_string(success ? 1 : 0)
             : "userId:" + user + "," + "bSuccess:" + std::to_string(success ? 1 : 0);
  return own;
}

// The success flag is not a parameter here; the observer learns of it only through msg.
void ReportJoined(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id, bool own,
                  const std::string& msg) {
  if (!own) {
    const std::string gwid = Text(user_id);
    Notify(observer, [&](KeloRemoteObserver& o) { o.rtcOnSignalJoin(gwid); });
  }
  EventInfo event = RoomEvent(16, msg);
  // Each Notify locks the observer anew, so the manager may go between the two calls; the event is
  // then dropped.
  Notify(observer, [&](KeloRemoteObserver& o) { o.rtcOnEvent(event); });
}

// The event goes out for both kinds of user, but its text names the user only for a remote leave.
// The result lets the caller tell the two apart.
bool ReportLeave(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                 const std::string& own_user_id) {
  const std::string user = Text(user_id);
  const bool remote = user != own_user_id;
  EventInfo event = RoomEvent(17, remote ? "userId:" + user : std::string());
  Notify(observer, [&](KeloRemoteObserver& o) { o.rtcOnEvent(event); });
  return remote;
}

}  // namespace remote_reports
