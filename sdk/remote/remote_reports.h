#pragma once
// The reports both adapters build alike from engine callbacks: join and leave events, engine
// events, statistics entries and network statistics.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "manager/shared/report_types.h"
#include "remote/kelo_remote_interface.h"
#include "remote/kelo_remote_observer.h"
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
// The pass-through callbacks both adapters share: the gateway id is the user id, the stream id
// comes from the channel id; no lock, no lookup, the frame or packet handed on by reference.
// A frame or packet of an empty channel id is dropped.
void ForwardVideoFrame(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                       const VideoFrame& frame, const char* channel_id);
void ForwardAudioFrame(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                       const AudioFrame& frame);
void ForwardEncodedVideo(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                         const MediaPacket& packet, const char* channel_id);
void ForwardEncodedAudio(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                         const MediaPacket& packet);
void ForwardDataChannel(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id, const char* data,
                        int length, bool reliable);
void ForwardSendThreshold(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id,
                          unsigned int threshold);
void ForwardSignalData(const std::weak_ptr<KeloRemoteObserver>& observer, const char* user_id, const char* data,
                       int length);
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
// Calls fn(observer) when the manager is still there.
template <typename Fn>
void Notify(const std::weak_ptr<KeloRemoteObserver>& observer, Fn&& fn) {
  if (auto strong = observer.lock()) fn(*strong);
}

}  // namespace remote_reports
