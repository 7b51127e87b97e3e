// The common part of a session manager's initialisation, and the forwarder of the media library's
// log lines.
#include <cctype>
#include <cstring>

#include "base/service_defaults.h"
#include "common/clock_helpers.h"
#include "common/log_site_limit.h"
#include "common/text_helpers.h"
#include "manager/core/kelo_manager_interface.h"
#include "manager/shared/event_codes.h"
#include "strova_api.h"

namespace {

// Code 0 marks no failure, so QueueEvent batches the record unless its id is one of those sent at
// once. The -1 in streamId ties it to no stream.
EventInfo MakeInitEvent(int32_t id, std::string msg) {
  EventInfo event;
  event.Id = id;
  event.Time = WallClockMs();
  event.Code = 0;
  event.EventName = EventCodeName(id);
  event.EventLevel = 1;
  event.Msg = std::move(msg);
  event.streamId = -1;
  event.Stime = -1;
  return event;
}

// A template because the lists hold different element types. Entries below the new count keep
// their values and added ones start at zero or empty, so sizing again is not a reset.
template <typename T>
void SizeList(std::vector<T>& list, int32_t count) {
  list.resize(static_cast<size_t>(count));
}

}  // namespace

// Returns 1 on success and KELO_ERR_BAD_CONFIG when the port range is refused. By then the server,
// id and stream count are already stored, while the window lists, paths, config_ and the flush
// task have not been touched.
int32_t KeloManagerInterface::InitJson(const char* device_id, const InitConfig& config) {
  // Registered first so that lines the media library writes during the calls below are forwarded
  // too.
  MediaRegisterLogFunc(&KeloManagerInterface::MediaLogForwarder, this);
  UpdateEventInfo(MakeInitEvent(kEventSdkInit, std::string()));

  // An empty device name keeps whatever was set before; the same holds for the playout device.
  if (!config.audio_record.empty()) {
    record_device_ = config.audio_record;
    KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "use audio recoder device:" << config.audio_record);
  }
  if (!config.audio_play.empty()) {
    playout_device_ = config.audio_play;
    KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "use audio play device:" << config.audio_play);
  }
  if (config.decode_hw_acc == 1) {
    RtcSetDecodeConfig(1);
    KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "use decode hw acc :" << config.decode_hw_acc);
  }
  // With RTC signalling, address and port change as a pair: a configured port without an address
  // is ignored and both defaults stay. Without it, both values are taken as given, even when
  // empty.
  if (has_rtc_signal_) {
    rtc_server_ip_cfg_ = DefaultSchedulingServerHost();
    rtc_server_port_cfg_ = kDefaultSchedulingServerPort;
    if (!config.rtc_server_ip.empty()) {
      rtc_server_ip_cfg_ = config.rtc_server_ip;
      rtc_server_port_cfg_ = config.rtc_server_port;
    }
  } else {
    rtc_server_ip_cfg_ = config.rtc_server_ip;
    rtc_server_port_cfg_ = config.rtc_server_port;
  }
  self_id_ = device_id ? device_id : "";
  device_name_cfg_ = config.device_name;
  max_streams_ = config.max_streams;
  latency_mode_cfg_ = config.latency_mode;
  // Only the low 16 bits are kept, so 70000 becomes 4464 and is not refused at this point.
  min_port_cfg_ = static_cast<uint16_t>(config.min_port & 0xffff);
  max_port_cfg_ = static_cast<uint16_t>(config.max_port & 0xffff);
  if (RtcSetPortRange(min_port_cfg_, max_port_cfg_) != 0) {
    KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit,
                     "KeloManagerServer::InitJson set rtc port failed, min_port="
                         << min_port_cfg_ << ", max_port=" << max_port_cfg_);
    return KELO_ERR_BAD_CONFIG;
  }
  RtcSetUsePingTest(config.ping_test != 0);
  auto_permission_cfg_ = config.auto_permission;
  play_mode_cfg_ = config.play_mode;
  // Needs max_streams_, which is set above.
  SizeWindowLists();
  // New entries start at 0, which would read as a measured round trip; -1 is also what
  // ResetWindowState writes.
  for (int64_t& rtt : control_rtts_) rtt = -1;
  if (!config.file_path.empty()) {
    file_path_cfg_ = config.file_path;
    // Later code can append a file name directly: "/data/rec" becomes "/data/rec/". The emptiness
    // test above is what makes back() valid.
    if (file_path_cfg_.back() != '/') file_path_cfg_ += '/';
  }
  if (!config.push_path.empty()) push_path_cfg_ = config.push_path;
  // Comes second on purpose of order: when both paths are given, rtsp_path wins.
  if (!config.rtsp_path.empty()) push_path_cfg_ = config.rtsp_path;
  config_ = config;
  // The configuration text can hold a password, so it is masked before it enters an event that
  // leaves the device.
  UpdateEventInfo(MakeInitEvent(kEventConfigReport, MaskPassword(config_.config_json)));
  // An id of -1 means no flush task exists yet, so calling InitJson again does not add a second
  // one. The task takes event_mutex_ itself because SendPendingEventsLocked expects its caller to
  // hold it.
  if (event_flush_task_id_ == -1) {
    event_flush_task_id_ = control_thread_.AddRepeatTask(kEventFlushPeriodMs, [this] {
      std::lock_guard<std::mutex> lock(event_mutex_);
      SendPendingEventsLocked();
    });
  }
  return 1;
}

// Gives the per-window lists one slot per stream, indexed by conn_fd. A negative stream count is
// taken as 0, since cast to size_t it would ask for an enormous list.
void KeloManagerInterface::SizeWindowLists() {
  const int32_t n = max_streams_ > 0 ? max_streams_ : 0;
  record_files_.resize(static_cast<size_t>(n));
  SizeList(connect_start_ms_, n);
  SizeList(first_frame_ms_, n);
  SizeList(signal_states_, n);
  SizeList(window_states_, n);
  SizeList(peer_states_, n);
  SizeList(reported_states_, n);
  {
    // Both lists change within one hold, so whoever takes this mutex finds them equally long.
    std::lock_guard<std::mutex> lock(session_mutex_);
    SizeList(session_ids_, n);
    SizeList(reported_session_ids_, n);
  }
  SizeList(first_widths_, n);
  SizeList(first_heights_, n);
  SizeList(frame_buffers_, n);
  SizeList(last_frame_ms_, n);
  SizeList(lag_start_ms_, n);
  SizeList(lag100_total_ms_, n);
  SizeList(lag150_total_ms_, n);
  SizeList(media_report_, n);
  SizeList(media_network_report_, n);
  SizeList(media_snapshots_, n);
  SizeList(lag100_count_, n);
  SizeList(lag150_count_, n);
  SizeList(lag100_rate_, n);
  SizeList(lag150_rate_, n);
  SizeList(latencies_, n);
  SizeList(decode_costs_, n);
  SizeList(receive_costs_, n);
  SizeList(render_costs_, n);
  SizeList(loss_values_, n);
  SizeList(frame_rates_, n);
  SizeList(bit_rates_, n);
  SizeList(rtt_values_, n);
  SizeList(control_rtts_, n);
  SizeList(key_frame_request_ms_, n);
  SizeList(max_frame_interval_, n);
  SizeList(frame_interval_sum_, n);
  SizeList(frame_interval_count_, n);
  SizeList(lag100_excess_ms_, n);
  SizeList(lag150_excess_ms_, n);
  // Conversion buffers beyond the count are released before the list shrinks.
  for (size_t i = static_cast<size_t>(n); i < convert_buffers_.size(); ++i) std::free(convert_buffers_[i]);
  // The list holds raw pointers, so shrinking it from 8 to 4 frees nothing by itself; the loop
  // above releases slots 4 to 7. New slots must be null, because ConvertFrameFormat passes them to
  // realloc.
  convert_buffers_.resize(static_cast<size_t>(n), nullptr);
  SizeList(convert_sizes_, n);
  SizeList(decode_reported_, n);
}

// Rewrites one media library line and routes it to the callback, the run log and the daily log. It
// works through the logger singleton, not the manager passed at registration.
void KeloManagerInterface::MediaLogForwarder(const char* line, void* /*user_data*/) {
  SdkLogger& logger = SdkLogger::Instance();
  if (!line || logger.log_mode() < 1) return;
  const size_t length = std::strlen(line);
  const char* forwarded = line;
  // The search for the bar skips the first ten characters, and the bar itself is kept: "E0102
  // 12:30|open failed" is forwarded as "|open failed" after the prefix. Shorter lines, or those
  // without a bar, go on whole.
  if (length > 10) {
    if (const char* bar = std::strchr(line + 10, '|')) forwarded = bar;
  }
  std::string text = LogPrefix(LogTag::kEngine) + forwarded;
  // The library ends its lines with a break; the line is what comes before it.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The media library's warnings and errors reach "RunInfo.txt" as the library's own do (levels 2
  // and 3), so that the run log tells what the callback told.
  using Level = SdkLogger::FileLevel;
  int32_t callback_level = 0;
  Level runinfo = Level::kNone;
  Level daily = Level::kDebug;
  // The engine writes the level of a line of its own pace in lower case: that line is not limited.
  const bool own = std::islower(static_cast<unsigned char>(line[0])) != 0;
  // The level comes from the original line, since text now starts with the prefix. Upper-casing
  // lets 'e' and 'E' share a level. The cast matters because these character functions are
  // undefined for negative values. An empty line falls to the default.
  switch (std::toupper(static_cast<unsigned char>(line[0]))) {
    case 'E':
      callback_level = kLogError;
      runinfo = daily = Level::kError;
      break;
    case 'I':
      callback_level = kLogInfo;
      daily = Level::kInfo;
      break;
    case 'W':
      callback_level = kLogWarning;
      runinfo = daily = Level::kWarn;
      break;
    default:  // 'D' and anything else: the daily file's debug lines
      break;
  }
  // A room member's events make the media library's sites fire: each is limited by its site.
  if (own || AdmitMediaLogLine(text, callback_level, runinfo, daily))
    logger.WriteRouted(text.c_str(), callback_level, runinfo, daily);
}

void KeloManagerInterface::ApplyFecRates(const InitConfig& config, const char* mode) {
  // Both rates are set to -1 explicitly, so rates from an earlier call do not stay in force.
  if (config.fec_enable < 1) {
    RtcSetFecRate(-1, -1);
    return;
  }
  RtcSetFecRate(config.up_fec_rate, config.down_fec_rate);
  KELO_LOG_TAG_OWN(
      kLogKey, LogTag::kInit,
      mode << " use fec, up fec rate:" << config.up_fec_rate << " down fec rate:" << config.down_fec_rate);
}
