// KeloSignalClient: status, session, statistics and event reports to the service.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>

#include "common/log_site_limit.h"
#include "common/clock_helpers.h"
#include "common/sdk_logger.h"
#include "common/system_helpers.h"
#include "kelo_remote.h"
#include "signal/kelo_signal_client.h"
#include "signal/kmqtt_wrapper.h"
#include "signal/signal_report_texts.h"
#include "outside_lines.h"

namespace {

constexpr char kDeviceType[] = "controller";
// These four numbers go into the "Type" field inside a report's JSON body, the first three under
// "MediaInfo" and the last under "EventInfo". They are not envelope types: all four kinds of
// report travel as kMqttReport.
constexpr int kConnectedType = 0;
constexpr int kDisconnectedType = 1;
constexpr int kStatesType = 2;
constexpr int kEventsType = 3;
// Session start times kept for the disconnect reports: a session per window at most (the window
// limit), the rest are sessions a gateway replaced. When it is full the oldest start goes.
constexpr std::size_t kMaxSessionStarts = 256;

// The first `count` entries of values (no more than it holds) as a JSON array of integers.
void AddIntArray(cJSON* object, const char* key, const std::vector<int32_t>& values, int32_t count) {
  // A negative count becomes 0 and one above the vector's size becomes that size, so cJSON never
  // reads past the data: a count of 5 over 3 values gives 3 entries, a count of -1 gives none.
  const int n =
      static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), values.size()));
  // An empty vector may have a null data(), for which cJSON creates no array, and then the key is
  // missing from the report instead of holding an empty list.
  cJSON_AddItemToObject(object, key, cJSON_CreateIntArray(values.data(), n));
}

// The object in cJSON's formatted form (empty when it cannot be printed); the object is freed.
std::string PrintAndDelete(cJSON* object) {
  // The printed text is a separate allocation, so the object can go before the text is copied.
  // Callers must not touch the object, or any child they added to it, afterwards.
  char* printed = cJSON_Print(object);
  cJSON_Delete(object);
  std::string text = printed ? printed : "";
  cJSON_free(printed);
  return text;
}

// The fields every session report's "MediaInfo" has after its own leading ones.
void AddSessionFields(cJSON* info, const std::string& session_id, const std::string& room_id,
                      const std::string& sdk_mode, int type) {
  cJSON_AddStringToObject(info, "SessionId", session_id.c_str());
  cJSON_AddStringToObject(info, "RoomId", room_id.c_str());
  cJSON_AddStringToObject(info, "SdkMode", sdk_mode.c_str());
  cJSON_AddNumberToObject(info, "Type", type);
}

}  // namespace

// The fix is whole seconds, the service's time minus the monotonic clock when the registration
// reply came. With a reply of 1000 s at 5400 ms the fix is 995, and the time at that moment reads
// 995000 + 5400 = 1000400 ms. Until a reply sets the fix it is 0 and this is the bare monotonic
// clock.
int64_t KeloSignalClient::ReportTimeMs() const { return GetSteadyTimeMs() + report_fix_time_.load() * 1000; }

// The time is passed in rather than read here, so that a caller can use one reading for
// "Timestamp" and for its own fields, as UpdateConnected does with "stime".
void KeloSignalClient::FillReportHeader(cJSON* report, int64_t timestamp_ms) {
  cJSON_AddStringToObject(report, "DeviceID", device_id_.c_str());
  cJSON_AddNumberToObject(report, "Timestamp", static_cast<double>(timestamp_ms));
  cJSON_AddStringToObject(report, "DeviceType", kDeviceType);
  cJSON_AddStringToObject(report, "Ver", ReportVersionText(KELO_getVersion()).c_str());
}

// Takes over the report and frees it. A report that could not be printed is not sent. The text
// comes back whatever SendMessage returned, so a caller can still log a report that was held back
// because upload is off.
std::string KeloSignalClient::SendReport(cJSON* report, int type) {
  const std::string text = PrintAndDelete(report);
  if (!text.empty())
    SendMessage(text.c_str(), static_cast<int>(text.size()), kServiceId, device_id_.c_str(), type);
  return text;
}

// Frees the report like SendReport. The log line is written before the send and does not depend on
// the upload switch, so with upload off the report is still in the log although SendMessage
// refuses it with -99.
void KeloSignalClient::LogAndSendReport(cJSON* report, const char* log_prefix) {
  const std::string text = PrintAndDelete(report);
  // A report carries what gateways and room members told (their ids, event texts): each of its lines
  // is cut as outside text. Their events make reports at their pace, and as long as they choose,
  // even when a periodic task sends it: the site is limited by its bytes.
  const OwnLogPace peer_paced(false);
  KELO_LOG_SITE_WRITE(SdkLogger::Instance(), WriteMultiLine, kLogInfo, kLogPrefix,
                      log_prefix << logtext::OutsideLines(text), false);
  SendMessage(text.c_str(), static_cast<int>(text.size()), kServiceId, device_id_.c_str(), kMqttReport);
}

// A null status is sent as an empty text. The envelope type is kMqttStatusReport, while the upload
// switch in SendMessage is checked for kMqttReport.
void KeloSignalClient::ReportStatus(const char* status) {
  const int64_t now = ReportTimeMs();
  cJSON* report = cJSON_CreateObject();
  FillReportHeader(report, now);
  cJSON_AddStringToObject(report, "Status", status ? status : "");
  SendReport(report, kMqttStatusReport);
}

void KeloSignalClient::UpdateConnected(const std::string& session_id, const std::string& room_id, int64_t ftt,
                                       int width, int height, const std::string& sdk_mode) {
  // An id of fewer than two characters gets no report and no start time. UpdateDisconnect and
  // UpdateStates apply the same limit, so such a session is skipped throughout and does not cause
  // their "stime not found" errors.
  if (session_id.size() < 2) return;
  // This one reading becomes the report's "Timestamp", its "stime" and the stored start, so the
  // later states and disconnect reports repeat exactly the "stime" sent here.
  const int64_t now = ReportTimeMs();
  bool forgot = false;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    // An id that is already in the map overwrites its own entry and needs no room, so nothing is
    // evicted for it. With 256 entries a new id removes one and adds one, which leaves 256.
    if (session_start_ms_.size() >= kMaxSessionStarts && session_start_ms_.count(session_id) == 0) {
      // Session ids come from the gateways: a gateway that names new ones without end makes the
      // oldest starts go, never the map grow.
      auto oldest =
          std::min_element(session_start_ms_.begin(), session_start_ms_.end(),
                           [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
      // The map holds at least kMaxSessionStarts entries here, so min_element cannot have returned
      // end(), which would be invalid to erase.
      session_start_ms_.erase(oldest);
      forgot = true;
    }
    // Connecting again under the same id restarts its time and makes it the newest. Age is judged
    // by this counter and not by ms, because a new registration reply can move the service time
    // backwards and two starts can share a millisecond.
    session_start_ms_[session_id] = SessionStart{now, ++session_start_order_};
  }
  // The warning waits until session_mutex_ is released, so logging does not hold up other threads
  // that look up a start time.
  if (forgot) {
    KELO_LOG(kLogWarning,
             "UpdateConnected, " << kMaxSessionStarts << " session start times kept, the oldest forgotten");
  }
  cJSON* report = cJSON_CreateObject();
  FillReportHeader(report, now);
  // The report owns this child object, so freeing the report frees it as well; it needs no delete
  // of its own.
  cJSON* info = cJSON_AddObjectToObject(report, "MediaInfo");
  AddSessionFields(info, session_id, room_id, sdk_mode, kConnectedType);
  cJSON_AddNumberToObject(info, "ftt", static_cast<double>(ftt));
  cJSON_AddNumberToObject(info, "stime", static_cast<double>(now));
  cJSON_AddNumberToObject(info, "width", width);
  cJSON_AddNumberToObject(info, "height", height);
  cJSON* targets = cJSON_AddArrayToObject(info, "TargetId");
  cJSON_AddItemToArray(targets, cJSON_CreateString(room_id.c_str()));

  LogAndSendReport(report, "UpdateConnected ");
  GetCpuUsage();  // starts the measuring window of the next "cpu_used"
}

void KeloSignalClient::UpdateDisconnect(const std::string& session_id, const std::string& room_id, int width,
                                        int height, const std::string& sdk_mode) {
  if (session_id.size() < 2) return;
  const int64_t now = ReportTimeMs();
  cJSON* report = cJSON_CreateObject();
  FillReportHeader(report, now);
  cJSON* info = cJSON_AddObjectToObject(report, "MediaInfo");
  AddSessionFields(info, session_id, room_id, sdk_mode, kDisconnectedType);
  cJSON_AddNumberToObject(info, "width", width);
  cJSON_AddNumberToObject(info, "height", height);
  int64_t stime = 0;
  // The start is missing when the session never reported a connect, was evicted from the full map
  // or has already been disconnected. The report still goes out, with "stime" 0. A start that is
  // found is erased here, before the report is sent.
  if (!SessionStartMs(session_id, true, &stime))
    KELO_LOG(kLogError, "session stime not found update disconnected channelId: " << room_id);
  cJSON_AddNumberToObject(info, "stime", static_cast<double>(stime));

  LogAndSendReport(report, "UpdateDisconnect ");
}

// Lookup and removal happen under one lock, so of two disconnects for the same session just one
// gets the start time. When nothing is found *stime is left untouched, which is why callers set it
// to 0 first.
bool KeloSignalClient::SessionStartMs(const std::string& session_id, bool forget, int64_t* stime) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  auto it = session_start_ms_.find(session_id);
  if (it == session_start_ms_.end()) return false;
  *stime = it->second.ms;
  if (forget) session_start_ms_.erase(it);
  return true;
}

// Both statistics records are taken by value, so the resets at the end act on this call's copies
// and leave the caller's objects as they were.
void KeloSignalClient::UpdateStates(const std::string& session_id, MediaInfo media_info,
                                    JitterNackSamples samples, int width, int height,
                                    const std::string& room_id, const std::string& sdk_mode) {
  if (session_id.size() >= 2) {
    const int64_t now = ReportTimeMs();
    cJSON* info = cJSON_CreateObject();
    cJSON_AddNumberToObject(info, "InitTs", static_cast<double>(start_time_ms_));
    cJSON_AddNumberToObject(info, "StreamId", StreamIdFromSession(session_id));
    AddSessionFields(info, session_id, room_id, sdk_mode, kStatesType);
    // Seconds covered by the samples: a monitor interval of 2 and 30 samples give 60. The product
    // is formed in double because an interval may be as long as 86400, and 86400 times 30000
    // samples would already overflow a 32-bit int.
    cJSON_AddNumberToObject(
        info, "interval",
        static_cast<double>(monitor_interval_.load()) * static_cast<double>(media_info.samples));
    cJSON_AddNumberToObject(info, "width", width);
    cJSON_AddNumberToObject(info, "height", height);
    int64_t stime = 0;
    // The entry is kept, since further states reports and the final disconnect report of this
    // session need the same start. Without an entry the statistics are still sent, with "stime" 0.
    if (!SessionStartMs(session_id, false, &stime))
      KELO_LOG(kLogError, "session stime not found updatestates room Id: " << room_id);
    cJSON_AddNumberToObject(info, "stime", static_cast<double>(stime));
    cJSON_AddNumberToObject(info, "k100", media_info.k100);
    cJSON_AddNumberToObject(info, "kn100", media_info.kn100);
    cJSON_AddNumberToObject(info, "k150", media_info.k150);
    cJSON_AddNumberToObject(info, "kn150", media_info.kn150);
    cJSON_AddNumberToObject(info, "crtt", media_info.crtt);
    KELO_LOG_TAG(kLogInfo, LogTag::kStatus,
                 "update lag info : 100ms [" << media_info.k100 << "],  150ms [" << media_info.k150 << "]");
    cJSON_AddNumberToObject(info, "frame_count", static_cast<double>(media_info.frame_count));
    cJSON_AddNumberToObject(info, "iframe_num", static_cast<double>(media_info.iframe_num));
    cJSON_AddNumberToObject(info, "iframe_req_num", static_cast<double>(media_info.iframe_req_num));
    cJSON_AddNumberToObject(info, "stuck_count", media_info.stuck_count);
    cJSON_AddNumberToObject(info, "stuck_time", media_info.stuck_time);
    cJSON_AddNumberToObject(info, "in_room_succ_num", media_info.in_room_succ_num);
    cJSON_AddNumberToObject(info, "in_room_fail_num", media_info.in_room_fail_num);
    cJSON_AddNumberToObject(info, "errorcode_num", 1);
    cJSON_AddNumberToObject(info, "start_pull_num", media_info.start_pull_num);
    cJSON_AddNumberToObject(info, "ice_timeout_num", media_info.ice_timeout_num);
    cJSON_AddNumberToObject(info, "stop_pull_num", media_info.stop_pull_num);
    cJSON_AddNumberToObject(info, "leave_room_num", media_info.leave_room_num);
    cJSON_AddNumberToObject(info, "audio_receive", media_info.audio_receive);
    // AddIntArray limits this count to each vector's own size, so a vector with fewer entries
    // gives a shorter array and the lists in one report can differ in length.
    const int32_t n = media_info.samples;
    AddIntArray(info, "total_delay", media_info.total_delay, n);
    AddIntArray(info, "decode_cost", media_info.decode_cost, n);
    AddIntArray(info, "render_cost", media_info.render_cost, n);
    AddIntArray(info, "fps", media_info.fps, n);
    AddIntArray(info, "bps", media_info.bps, n);
    AddIntArray(info, "latency", media_info.latency, n);
    AddIntArray(info, "rtt", media_info.rtt, n);
    AddIntArray(info, "lost", media_info.lost, n);
    AddIntArray(info, "stun", media_info.stun, n);
    AddIntArray(info, "frame_delta", media_info.frame_delta, n);
    AddIntArray(info, "max_frame_delta", media_info.max_frame_delta, n);
    AddIntArray(info, "lag100_duration", media_info.lag100_duration, n);
    AddIntArray(info, "lag150_duration", media_info.lag150_duration, n);
    // Jitter and nack have their own sample count, independent of media_info.samples. With none
    // collected both keys are left out.
    if (samples.count > 0) {
      AddIntArray(info, "jitter", samples.jitter, samples.count);
      AddIntArray(info, "nack", samples.nack, samples.count);
    }
    // Percent with two decimals, as the memory figure is defined.
    cJSON_AddNumberToObject(info, "mem_used",
                            std::round(static_cast<double>(GetMemoryUsage()) * 100.0) / 100.0);
    cJSON_AddNumberToObject(info, "cpu_used", static_cast<double>(GetCpuUsage()));

    cJSON* report = cJSON_CreateObject();
    FillReportHeader(report, now);
    // From here the report owns info, and SendReport frees the two together.
    cJSON_AddItemToObject(report, "MediaInfo", info);
    const std::string text = SendReport(report, kMqttReport);
    KELO_LOG_TAG_MULTILINE(kLogInfo, LogTag::kStatus, "UpdateStates " << text);
  }
  media_info.Reset();
  samples.Reset();
}

void KeloSignalClient::UpdateEvent(std::list<EventInfo>& events, const std::string& sdk_mode) {
  // Peers' events make most of these, at their pace, even when a periodic task sends them: the
  // report and the line of each event are limited.
  const OwnLogPace peer_paced(false);
  for (EventInfo& event : events) {
    // fetch_add returns the value before the increment, so the first event gets 0, and batches
    // from several threads never share a number until the 32-bit counter wraps. Numbers are used
    // up even when the report is not sent: after three events with upload off, the next one
    // carries 3.
    event.Seq = event_seq_.fetch_add(1);
    event.InitTs = start_time_ms_;
  }
  // One time for the whole batch, in the header; each event keeps its own "Time". An empty batch
  // still sends a report, with an empty "Events" array.
  const int64_t now = ReportTimeMs();
  cJSON* report = cJSON_CreateObject();
  FillReportHeader(report, now);
  cJSON* info = cJSON_AddObjectToObject(report, "EventInfo");
  cJSON_AddStringToObject(info, "SdkMode", sdk_mode.c_str());
  cJSON_AddNumberToObject(info, "Type", kEventsType);
  cJSON* list = cJSON_AddArrayToObject(info, "Events");
  for (const EventInfo& event : events) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddNumberToObject(item, "Id", event.Id);
    cJSON_AddNumberToObject(item, "Time", static_cast<double>(event.Time));
    cJSON_AddNumberToObject(item, "Code", event.Code);
    cJSON_AddStringToObject(item, "Msg", event.Msg.c_str());
    cJSON_AddStringToObject(item, "EventName", event.EventName.c_str());
    cJSON_AddStringToObject(item, "EventLevel", EventLevelName(event.EventLevel));
    cJSON_AddStringToObject(item, "Attr", event.Attr.c_str());
    cJSON_AddNumberToObject(item, "Seq", event.Seq);
    cJSON_AddStringToObject(item, "Gwid", event.Gwid.c_str());
    cJSON_AddNumberToObject(item, "InitTs", static_cast<double>(event.InitTs));
    // An event without a session carries neither "SessionId" nor "Stime", so a reader must treat
    // both keys as optional.
    if (!event.SessionId.empty()) {
      cJSON_AddStringToObject(item, "SessionId", event.SessionId.c_str());
      cJSON_AddNumberToObject(item, "Stime", event.Stime);
    }
    cJSON_AddNumberToObject(item, "streamId", event.streamId);
    cJSON_AddItemToArray(list, item);
  }
  // This frees the JSON tree, so the loop below takes its texts from the event records.
  LogAndSendReport(report, "");
  for (const EventInfo& event : events) {
    // Events with code 0 are part of the report but get no log line of their own.
    if (event.Code == 0) continue;
    KELO_LOG_TAG(kLogInfo, LogTag::kEvent,
                 "Event ID: " << event.Id << ", Code: " << event.Code << ", Name:" << event.EventName
                              << ", Level:" << EventLevelName(event.EventLevel) << ", message: " << event.Msg
                              << ", attr:" << event.Attr);
  }
}
