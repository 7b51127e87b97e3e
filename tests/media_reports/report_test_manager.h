#pragma once
// The shared test manager with windows that the test sets up itself (what a mode manager keeps when
// it shows streams), for the media report and diagnosis tests.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "manager/core/kelo_manager_interface.h"
#include "test_manager.h"
#include "manager/shared/window_figures.h"

// A device id no other test (or test process) uses.
inline std::string UniqueDevice(const char* tag) {
  static std::atomic<int> next{0};
  return std::string("op-") + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(next++);
}

class ReportTestManager : public testsupport::TestManager {
 public:
  // Window w shows stream s of gwid: connected, receiving since first_frame_ms, with a session id.
  void ShowStream(const std::string& gwid, int32_t w, int32_t s, const std::string& session_id) {
    shown_.emplace_back(w, s);
    SetStreams(gwid, shown_);
    session_ids_[w] = session_id;
    StoreFigure(first_frame_ms_[w], 1);
    StoreFigure(signal_states_[w], 2);
    StoreFigure(window_states_[w], 2);
    StoreFigure(peer_states_[w], 2);
    StoreFigure(first_widths_[w], 1280);
    StoreFigure(first_heights_[w], 720);
    StoreFigure(latencies_[w], 40 + w);
  }

  // Stutter figures of a window, read on "control_task" after everything queued there has run.
  struct Lag {
    int64_t last_frame_ms, lag_start_ms, lag100_total_ms, lag150_total_ms;
    int32_t lag100_count, lag150_count;
    double lag100_rate, lag150_rate;
    int64_t max_frame_interval;
  };
  Lag LagOf(int32_t w) {
    return control_thread_
        .Post([this, w] {
          return Lag{last_frame_ms_[w],   lag_start_ms_[w], lag100_total_ms_[w],
                     lag150_total_ms_[w], lag100_count_[w], lag150_count_[w],
                     lag100_rate_[w],     lag150_rate_[w],  max_frame_interval_[w]};
        })
        .get();
  }
  int32_t SamplesOf(int32_t w) {
    return control_thread_.Post([this, w] { return media_report_[w].samples; }).get();
  }
  // The queued events (after the tasks that queue them have run).
  std::vector<EventInfo> PendingEvents() {
    control_thread_.Post([] { return 0; }).get();
    std::lock_guard<std::mutex> lock(event_mutex_);
    return std::vector<EventInfo>(pending_events_.begin(), pending_events_.end());
  }
  void SetBitRate(int32_t w, int32_t kbps) { StoreFigure(bit_rates_[w], kbps); }
  void SetFigures(int32_t w, int32_t fps, int32_t kbps, int32_t rtt, int32_t lost) {
    StoreFigure(frame_rates_[w], fps);
    StoreFigure(bit_rates_[w], kbps);
    StoreFigure(rtt_values_[w], rtt);
    StoreFigure(loss_values_[w], lost);
  }
  void SetStates(int32_t w, int32_t signal, int32_t window, int32_t peer) {
    StoreFigure(signal_states_[w], signal);
    StoreFigure(window_states_[w], window);
    StoreFigure(peer_states_[w], peer);
  }

 private:
  std::vector<std::pair<int32_t, int32_t>> shown_;  // test thread only
};
