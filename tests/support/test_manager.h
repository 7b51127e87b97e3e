/*
 * Lets tests drive the manager base without real sessions: some overrides store their arguments,
 * the others give fixed or preset answers, and tests read the results back as copies. One mutex
 * guards the recorded lists and the stream table, so overrides may run on task threads while a
 * test reads. The base's per-window lists are reached directly, without that mutex. SizeWindows
 * has to come before anything that takes a window index, since it gives those lists their size.
 */
#pragma once
// A session manager for tests of the manager base: derived from KeloManagerInterface with every
// mode operation recorded or answered from a table, and read access to the base's per-window
// state. Header only; a test that includes it links kelo_remote_obj.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <list>
#include <utility>
#include <vector>

#include "manager/core/kelo_manager_interface.h"

namespace testsupport {

class TestManager : public KeloManagerInterface {
 public:
  struct Connect {
    std::string gwid;
    std::string record_config;
    std::vector<int32_t> streams;
    std::vector<int32_t> windows;
    int32_t engine_variant = 0;
    bool version_flag = false;
  };
  struct Session {
    std::string session_id;
    std::string gwid;
    int32_t stream_id = 0;
  };
  struct Version {
    std::string gwid;
    std::string version;
    std::thread::id thread;
  };

  explicit TestManager(int32_t connect_result = 1) : connect_result_(connect_result) {}
  // Destroy runs here and not later, because once this destructor has finished the recorded lists
  // are gone and virtual calls no longer reach these overrides.
  ~TestManager() { Destroy(); }

  // ---- The mode operations. ----
  int32_t ConnectPeer(const std::string& gwid, const std::string& record_config, int32_t num,
                      const int32_t* streams_id, const int32_t* window_fds, int32_t engine_variant) override {
    // The two lists start empty and are filled from parallel arrays, so streams[i] belongs to
    // windows[i]; with num 0 neither array is touched. The version flag is captured as it stands
    // at the time of the call.
    Connect c{gwid, record_config, {}, {}, engine_variant, gateway_version_flag()};
    for (int32_t i = 0; i < num; ++i) {
      c.streams.push_back(streams_id[i]);
      c.windows.push_back(window_fds[i]);
    }
    // Called before mutex_ is taken: the mutex is not recursive, so a base call that came back
    // into a locking override would deadlock if it were held here.
    RegisterGateway(gwid);
    std::lock_guard<std::mutex> lock(mutex_);
    connects_.push_back(std::move(c));
    // The call is recorded whatever this result is, so a test that sets a failing result still
    // finds the attempt in Connects().
    return connect_result_;
  }
  void SetWindows(const int32_t*, void* const*, int32_t) override {}
  // The arguments are dropped. This call and the render, resize and media push overrides leave no
  // trace in the recorded lists; a test sees only the 1.
  int32_t SendControlData(const std::string&, const char*, int32_t, const ControlDataOptions*) override {
    return 1;
  }
  int32_t SetRenderConfig(const int32_t*, const int32_t*, const int32_t*, const int32_t*, int32_t) override {
    return 1;
  }
  int32_t SendDigitalResize(const std::string&, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                            int32_t) override {
    return 1;
  }
  int32_t StartMediaPush(int32_t, const std::string&) override { return 1; }
  int32_t StopMediaPush(int32_t) override { return 1; }
  void OnSessionUpdate(const std::string& session_id, const std::string& gwid, int32_t stream_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.push_back({session_id, gwid, stream_id});
  }
  std::vector<std::pair<int32_t, int32_t>> GetGatewayStreams(const std::string& gwid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The table holds one gateway at a time; asking for a different one gives an empty list.
    return gwid == streams_gwid_ ? streams_ : std::vector<std::pair<int32_t, int32_t>>{};
  }
  void UpdateFieldVersion(const std::string& gwid, const std::string& version) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The calling thread's id is kept so that a test can compare it with ThreadOf and tell which
    // worker delivered the version.
    versions_.push_back({gwid, version, std::this_thread::get_id()});
  }
  std::string GetGatewayMode(const std::string&) override { return "test"; }

  // ---- Set-up. ----
  // Sizes the per-window lists for `windows` slots without a signal client or the media library's settings.
  void SizeWindows(int32_t windows, const std::string& device_id = "op-test") {
    InitConfig config;
    config.device_id = device_id;
    // The slot count goes in as max_streams: with windows = 4, the usable conn_fd values are 0 to
    // 3.
    config.max_streams = windows;
    config.rtc_server_ip = "127.0.0.1";
    config.rtc_server_port = 8080;
    InitJson(config.device_id.c_str(), config);
  }
  // Replaces the whole table, so a second call for another gateway drops the first one's streams.
  void SetStreams(const std::string& gwid, std::vector<std::pair<int32_t, int32_t>> streams) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_gwid_ = gwid;
    streams_ = std::move(streams);
  }
  // Replaces the steady clock of the key-frame limit.
  void SetSteadyClock(int64_t (*now_ms)()) { steady_now_ms_ = now_ms; }
  // conn_fd is used as a plain index with no check here, so it must lie below the count given to
  // SizeWindows; a negative value turns into a huge index in the cast.
  void SetWindowState(int32_t conn_fd, int32_t state) {
    window_states_[static_cast<size_t>(conn_fd)] = state;
  }
  void SetRtcSignalText(const std::string& text) { SetRtcSignal(text); }

  // ---- What was recorded. ----
  std::vector<Connect> Connects() const {
    // The copy is made under the lock, so the caller can walk it while other threads go on
    // recording.
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_;
  }
  std::vector<Session> Sessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
  }
  std::vector<Version> Versions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return versions_;
  }

  // The id of a task thread's worker.
  static std::thread::id ThreadOf(KeloThread& thread) {
    return thread.Post([] { return std::this_thread::get_id(); }).get();
  }
  // The events queued so far (after the tasks already posted to "control_task" have run).
  std::list<EventInfo> PendingEvents() {
    // The empty task marks the end of the queue as it is now; tasks posted later may still add
    // events. The wait must come before event_mutex_ is locked, or a task that needs that mutex
    // would block the worker and this wait with it.
    control_thread().Post([] {}).get();
    std::lock_guard<std::mutex> lock(event_mutex_);
    return pending_events_;
  }

  // ---- Read access to the base's per-window state. ----
  const std::vector<uint8_t>& frame_buffer(int32_t conn_fd) const { return frame_buffers_[conn_fd]; }
  // Hands out the base's own buffer, not a copy, so later work by the base can change what it
  // points to.
  const uint8_t* convert_buffer(int32_t conn_fd) const { return convert_buffers_[conn_fd]; }
  int32_t first_width(int32_t conn_fd) const { return first_widths_[conn_fd]; }
  int32_t first_height(int32_t conn_fd) const { return first_heights_[conn_fd]; }
  int64_t key_frame_request_ms(int32_t conn_fd) const { return key_frame_request_ms_[conn_fd]; }
  int64_t control_rtt(int32_t conn_fd) const { return control_rtts_[conn_fd]; }
  int32_t window_state(int32_t conn_fd) const { return window_states_[conn_fd]; }
  // Every per-window counter that a window reset clears, in one list, for comparison.
  std::vector<double> ResetCounters(int32_t conn_fd) const {
    const size_t i = static_cast<size_t>(conn_fd);
    // Everything becomes double so that integer counters and fractional rates fit in one list that
    // compares with ==. The order is fixed: after DirtyCounters the 18 entries are 7, except the
    // two rates, which are 0.5. control_rtts_ is not among them.
    return {static_cast<double>(connect_start_ms_[i]),     static_cast<double>(first_frame_ms_[i]),
            static_cast<double>(lag_start_ms_[i]),         static_cast<double>(last_frame_ms_[i]),
            static_cast<double>(lag100_total_ms_[i]),      static_cast<double>(lag150_total_ms_[i]),
            static_cast<double>(decode_reported_[i]),      static_cast<double>(key_frame_request_ms_[i]),
            static_cast<double>(max_frame_interval_[i]),   static_cast<double>(frame_interval_sum_[i]),
            static_cast<double>(frame_interval_count_[i]), static_cast<double>(lag100_excess_ms_[i]),
            static_cast<double>(lag150_excess_ms_[i]),     lag100_rate_[i],
            static_cast<double>(lag100_count_[i]),         lag150_rate_[i],
            static_cast<double>(lag150_count_[i]),         static_cast<double>(latencies_[i])};
  }
  // Gives every counter of the window a non-zero value.
  void DirtyCounters(int32_t conn_fd) {
    const size_t i = static_cast<size_t>(conn_fd);
    connect_start_ms_[i] = first_frame_ms_[i] = lag_start_ms_[i] = last_frame_ms_[i] = 7;
    lag100_total_ms_[i] = lag150_total_ms_[i] = key_frame_request_ms_[i] = max_frame_interval_[i] = 7;
    frame_interval_sum_[i] = frame_interval_count_[i] = lag100_excess_ms_[i] = lag150_excess_ms_[i] = 7;
    decode_reported_[i] = lag100_count_[i] = lag150_count_[i] = 7;
    // 0.5 has an exact binary form, so comparing it for equality works.
    lag100_rate_[i] = lag150_rate_[i] = 0.5;
    latencies_[i] = 7;
    // Not part of ResetCounters; a test reads it through control_rtt.
    control_rtts_[i] = 7;
  }

 private:
  int32_t connect_result_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<Connect> connects_;
  std::vector<Session> sessions_;
  std::vector<Version> versions_;
  std::string streams_gwid_;
  std::vector<std::pair<int32_t, int32_t>> streams_;
};

}  // namespace testsupport
