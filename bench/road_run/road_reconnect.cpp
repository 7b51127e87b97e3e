// One window of four disconnected and connected again and again by the application while the
// other three go on: they must not lose a frame for longer than the limit nor hear a state, and the
// window's pictures must be back within the limit of each connect. With a capture delay injected at
// the gateway, the window's latency figures over each round are set against it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "kelo_remote.h"
#include "road_scenarios.h"

namespace road {
namespace {

using namespace std::chrono_literals;

constexpr int kReconnectWindows = 4;
// A round's median latency may lie this far from the injected capture delay.
constexpr int64_t kLatencyToleranceMs = 50;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Median and largest of the values (0 and 0 when there are none).
std::pair<double, double> MedianMax(std::vector<double> values) {
  if (values.empty()) return {0, 0};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.back()};
}

// The 95th percentile of the values (0 when there are none).
double P95(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[(values.size() * 95 + 99) / 100 - 1];
}

std::string Join(const std::vector<double>& values) {
  std::string text;
  for (double v : values) text += (text.empty() ? "" : " ") + Fixed(v, 0);
  return text;
}

}  // namespace

void Road::Reconnects() {
  std::vector<int> more;
  for (int w = static_cast<int>(windows_.size()); w < kReconnectWindows; ++w) more.push_back(w);
  if (!more.empty()) Connect(more);
  int window = kReconnectWindows - 1;  // shows stream 3
  std::vector<int> others;
  for (int w : windows_)
    if (w != window) others.push_back(w);
  // Peer-to-peer figures come from the frames' RTP times and the probes' offsets: no capture time,
  // so they are the transit alone, set against no delay and not judged.
  const int64_t injected_ms = options_.p2p ? 0 : options_.capture_delay_ms;
  const bool delay_set = options_.capture_delay_ms > 0 &&
                         !PostJson(testbed_.Port("KELO_GATEWAY_CONTROL_PORT"), "/messages/latency",
                                   {{"capture_delay_ms", options_.capture_delay_ms}})
                              .is_null();
  const Mark mark = Begin("reconnects");
  const int64_t negative_before = app_.NegativeLatencyLines();
  std::vector<double> first_ms, connect_ms;
  // The window's latency figures over each round less the injected delay: the round's median, lowest
  // and highest; rounds without a figure counted.
  std::vector<double> median_error_ms, low_error_ms, high_error_ms;
  int no_figure = 0;
  int refused = 0, never = 0, not_down = 0, late_frames = 0;
  for (int round = 0; round < options_.reconnect_rounds; ++round) {
    const size_t states = app_.StateCount();
    KELO_disconnect(&window, 1);
    const bool down = WaitForState(window, 0, states, 10s);
    not_down += down ? 0 : 1;
    // A picture after the disconnect returned belongs to nobody.
    const int64_t after_disconnect = app_.Frames(window);
    std::this_thread::sleep_for(100ms);
    late_frames += static_cast<int>(app_.Frames(window) - after_disconnect);
    int stream = window, fd = window;
    const int64_t base = app_.Frames(window);
    app_.ResetLatencyFigures();
    const auto start = Clock::now();
    const int rc = KELO_connect(gwid_.c_str(), "", 1, &stream, &fd);
    connect_ms.push_back(Ms(Clock::now() - start));
    if (rc != KELO_OK) {
      ++refused;
      continue;
    }
    const auto limit = start + 10s;
    while (app_.Frames(window) == base && Clock::now() < limit) std::this_thread::sleep_for(2ms);
    if (app_.Frames(window) == base) {
      ++never;
      continue;
    }
    first_ms.push_back(Ms(Clock::now() - start));
    std::this_thread::sleep_until(start + std::chrono::duration<double>(options_.reconnect_show_s));
    const LatencyFigures f = app_.LatencyOf(window);
    if (f.count == 0) {
      ++no_figure;
      continue;
    }
    const auto delay = static_cast<double>(injected_ms);
    median_error_ms.push_back(static_cast<double>(f.median) - delay);
    low_error_ms.push_back(static_cast<double>(f.min) - delay);
    high_error_ms.push_back(static_cast<double>(f.max) - delay);
  }
  const int64_t negative_lines = app_.NegativeLatencyLines() - negative_before;
  // What the other windows went through.
  int64_t gap_ms = 0;
  std::string gaps;
  for (int w : others) {
    gap_ms = std::max(gap_ms, app_.MaxGapMs(w));
    gaps += " w" + std::to_string(w) + " " + std::to_string(app_.MaxGapMs(w)) + " ms";
  }
  int other_states = 0;
  for (const StateEvent& s : app_.StatesSince(mark.states))
    other_states += std::find(others.begin(), others.end(), s.window) != others.end() ? 1 : 0;
  const auto [first_median, first_max] = MedianMax(first_ms);
  const auto [connect_median, connect_max] = MedianMax(connect_ms);
  const int64_t back_limit_ms =
      options_.reconnect_back_ms > 0 ? options_.reconnect_back_ms : (options_.p2p ? 2000 : 1000);
  std::vector<double> abs_median_error;
  for (double e : median_error_ms) abs_median_error.push_back(std::abs(e));
  const auto [median_error, max_median_error] = MedianMax(abs_median_error);
  const bool latency_ok =
      injected_ms == 0 || (delay_set && no_figure == 0 && max_median_error <= kLatencyToleranceMs);
  const bool ok = refused == 0 && never == 0 && not_down == 0 && other_states == 0 &&
                  gap_ms <= options_.reconnect_gap_ms && first_max <= static_cast<double>(back_limit_ms) &&
                  (negative_lines == 0 || !options_.negative_latency_fails) && latency_ok;
  std::string note = std::to_string(options_.reconnect_rounds) + " reconnects of w" + std::to_string(window) +
                     ": first picture after KELO_connect median " + Fixed(first_median, 0) + " ms, max " +
                     Fixed(first_max, 0) + " ms (limit " + std::to_string(back_limit_ms) +
                     "); KELO_connect returned after median " + Fixed(connect_median, 0) + " ms, max " +
                     Fixed(connect_max, 0) + " ms; longest gap of the others" + gaps + " (limit " +
                     std::to_string(options_.reconnect_gap_ms) + "), their state reports " +
                     std::to_string(other_states);
  if (refused) note += ", KELO_connect refused " + std::to_string(refused) + " times";
  if (never) note += ", no picture within 10 s " + std::to_string(never) + " times";
  if (not_down) note += ", no state 0 after KELO_disconnect " + std::to_string(not_down) + " times";
  if (late_frames) note += ", " + std::to_string(late_frames) + " pictures after KELO_disconnect returned";
  note += "; \"kelo_current_latency < 0\" lines " + std::to_string(negative_lines);
  if (options_.capture_delay_ms > 0) {
    note += delay_set ? "" : "; the gateway did not take the capture delay";
    note += "; latency of w" + std::to_string(window) + " a round less the injected " +
            std::to_string(injected_ms) + " ms" + (options_.p2p ? " (no capture time in this mode)" : "") +
            ": |median error| median " + Fixed(median_error, 0) + " ms, p95 " +
            Fixed(P95(abs_median_error), 0) + " ms, max " + Fixed(max_median_error, 0) + " ms (limit " +
            std::to_string(kLatencyToleranceMs) + "); a round's lowest figure less the delay: median " +
            Fixed(MedianMax(low_error_ms).first, 0) + " ms, least " +
            Fixed(low_error_ms.empty() ? 0 : *std::min_element(low_error_ms.begin(), low_error_ms.end()), 0) +
            " ms; its highest: median " + Fixed(MedianMax(high_error_ms).first, 0) + " ms, p95 " +
            Fixed(P95(high_error_ms), 0) + " ms, max " + Fixed(MedianMax(high_error_ms).second, 0) +
            " ms; median errors by round: " + Join(median_error_ms);
    if (no_figure) note += "; rounds without a latency figure " + std::to_string(no_figure);
  }
  Finish("window reconnected x" + std::to_string(options_.reconnect_rounds), mark,
         first_ms.empty() ? -1 : first_max / 1000.0, ok, note, "first picture max", others);
  // The road goes on with the windows it had.
  if (!more.empty()) {
    KELO_disconnect(more.data(), static_cast<int>(more.size()));
    for (int w : more) {
      windows_.erase(std::find(windows_.begin(), windows_.end(), w));
      app_.ForgetLastFrame(w);
    }
  }
}

bool Road::WaitForState(int window, int state, size_t from, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    for (const StateEvent& s : app_.StatesSince(from))
      if (s.window == window && s.state == state) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace road
