#pragma once
// What both adapters do alike with engine callbacks: join and leave events, engine events,
// statistics entries and network statistics, the pass-through of media (along a window's frame
// route when it has one), and the teardown of their engines.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/report_types.h"
#include "remote/kelo_remote_interface.h"
#include "remote/kelo_remote_observer.h"
#include "strova_api.h"
#include "strova_types.h"

namespace remote_reports {

// The event of a join (Id 16) or a leave (Id 17) with its text, stamped now.
EventInfo RoomEvent(int32_t id, const std::string& msg);
// The event of an engine's onEvent: EventName from the text's "desc" when it is a JSON string.
EventInfo EngineEvent(int32_t code, int32_t level, int64_t time, const char* text, const std::string& gwid,
                      int32_t stream_id);
// Forwards each entry of a statistics record: received audio as an audio report, video as
// statistics; data-channel markers, sent audio and entries without a track id are skipped.
void ForwardStatistics(const std::weak_ptr<KeloRemoteObserver>& observer, const RTCStatistics* statistics);
// One record per entry (at most 10), each with its debug line.
std::vector<NetworkStatInfo> NetworkStatList(const NetworkStatsArray* stats, const std::string* gwid,
                                             int32_t stream_key, bool audio_room);
// The route of a frame from user_id on channel_id among a gateway's routes: that of the stream the
// channel names, when the frame comes from the route's sender; null otherwise.
FrameRoutePtr RouteOfFrame(const GatewayRoutes* routes, const char* user_id, const char* channel_id);
// The pass-through callbacks both adapters share: the gateway id is the user id, the stream id
// comes from the channel id; no lock, no lookup, the frame or packet handed on by reference.
// A frame or packet of an empty channel id is dropped. A video frame or packet with a route among
// routes (RouteOfFrame) goes on along it, without a copy of its ids.
void ForwardVideoFrame(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                       const VideoFrame& frame, const char* channel_id,
                       const GatewayRoutes* routes = nullptr);
void ForwardAudioFrame(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                       const AudioFrame& frame);
void ForwardEncodedVideo(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                         const MediaPacket& packet, const char* channel_id,
                         const GatewayRoutes* routes = nullptr);
void ForwardEncodedAudio(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                         const MediaPacket& packet);
void ForwardDataChannel(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                        const char* data, int length, bool reliable);
void ForwardSendThreshold(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                          unsigned int threshold);
void ForwardSignalData(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                       const char* data, int length);
// A removed channel: audio as the gateway's audio, anything else as its stream's video.
void ForwardChannelRemoved(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                           const char* channel_id, MediaChannelType type);
// The run-log line of a join; the event text of a join and whether it is the operator's own.
bool JoinedLine(const char* user_id, bool success, const std::string& own_user_id, std::string* msg);
// Reports the join event; for another user's join first reports the gateway's signal join.
void ReportJoined(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id, bool own,
                  const std::string& msg);
// Reports the leave event (Id 17); true when the user is not the operator.
bool ReportLeave(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                 const std::string& own_user_id);
// The frame routes of the engine whose wrap (an adapter's EngineWrap) is a callback's user data;
// null without one.
template <typename Wrap>
std::shared_ptr<const GatewayRoutes> RoutesOf(const void* user_data) {
  const auto* wrap = static_cast<const Wrap*>(user_data);
  return wrap ? std::atomic_load(&wrap->routes) : nullptr;
}
// Each engine of the wraps leaves its room and is destroyed; the wraps, the user data of the
// engines' callbacks, go after them (with the caller's list).
template <typename Wrap>
void LeaveAndDestroy(const std::vector<std::shared_ptr<Wrap>>& wraps) {
  for (const auto& wrap : wraps) {
    if (!wrap->engine) continue;
    wrap->engine->Leave();
    DestroyStrovaEngine(wrap->engine);
  }
}
// Calls fn(observer) when the manager is still there.
template <typename Fn>
void Notify(const std::weak_ptr<KeloRemoteObserver>& observer, Fn&& fn) {
  if (auto strong = observer.lock()) fn(*strong);
}

}  // namespace remote_reports
