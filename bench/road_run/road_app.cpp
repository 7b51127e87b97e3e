/*
 * Turns the library's callbacks into figures a test run can poll. The library calls static
 * functions with a user pointer that leads back to the App; for frames it is a slot that also
 * names the format. Counters, gaps and latency figures are atomics, so callbacks update them
 * without a lock, while the lists of states and signals share one mutex. StartLog comes first,
 * then Register, and readers may ask at any time, each figure being loaded on its own.
 */
#include "road_app.h"

#include <algorithm>
#include <cstring>
#include <cmath>

#include "kelo_remote.h"

namespace road {
namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Bytes of one frame of that size in that format.
size_t FrameBytes(int format, int32_t width, int32_t height) {
  // Widened before multiplying, so the product is not worked out in 32 bits. 1280 x 720 gives
  // 921600 pixels: 3686400 bytes in format 1, 1382400 in formats 0 and 3.
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  switch (format) {
    case 1:
      return n * 4;
    case 2:
      return n * 3;
    default:
      return n * 3 / 2;
  }
}

}  // namespace

const char* FormatName(int format) {
  switch (format) {
    case 0:
      return "I420";
    case 1:
      return "32-bit";
    case 2:
      return "RGB24";
    case 3:
      return "NV12";
    default:
      return "?";
  }
}

// The trailing parentheses zero the 8 x 2001 counters. Each slot keeps this App's address, and the
// library is handed the slot's address, so both must stay in place while callbacks are registered.
App::App() : latency_buckets_(new std::atomic<int64_t>[kMaxWindows * kLatencyBuckets]()) {
  for (int f = 0; f < kFormats; ++f) slots_[static_cast<size_t>(f)] = FormatSlot{this, f};
}

App::~App() {
  // Withdrawn before the file is closed, because OnLog writes to log_.
  KELO_registerLogCallback(nullptr, nullptr);
  if (log_) std::fclose(log_);
}

void App::StartLog(const std::string& path) {
  // Appends to what the file holds. If it cannot be opened, log_ stays null and OnLog still counts
  // the lines.
  log_ = std::fopen(path.c_str(), "a");
  KELO_registerLogCallback(this, &App::OnLog);
}

void App::OnLog(void* user, const char* text, int level) {
  auto* self = static_cast<App*>(user);
  ++self->log_lines_;
  if (level == 2) ++self->log_warnings_;
  if (level >= 3) ++self->log_errors_;
  // The decoder's own lines: a full queue (one line for the first drop of a stream and each
  // hundredth), and frames skipped until a key frame after a loss (one line for each thirty).
  if (text && std::strstr(text, "decoder behind")) ++self->decoder_behind_;
  if (text && std::strstr(text, "waiting for a key frame")) ++self->key_waits_;
  if (text && std::strstr(text, "kelo_current_latency < 0")) ++self->negative_latency_;
  // Each line with the steady clock's seconds, beside the application's own times.
  if (self->log_ && text)
    std::fprintf(self->log_, "%.3f %d %s\n", static_cast<double>(NowNs()) / 1e9, level, text);
}

void App::OnFrame(void* user, const char*, int32_t, int32_t conn_fd, const unsigned char* data, int32_t width,
                  int32_t height, int64_t) {
  const auto* slot = static_cast<const FormatSlot*>(user);
  App* self = slot->app;
  const int ew = self->expect_width_.load(), eh = self->expect_height_.load();
  // conn_fd indexes windows_, and the size gives the offset of the last byte read below, so both
  // are checked first. An expected width of 0 accepts every size.
  if (conn_fd < 0 || conn_fd >= kMaxWindows || !data || width <= 0 || height <= 0 ||
      (ew > 0 && (width != ew || height != eh))) {
    ++self->bad_frames_;
    return;
  }
  // Read the frame's first and last byte, as a renderer reads them all.
  self->touched_ += data[0] + data[FrameBytes(slot->format, width, height) - 1];
  Window& w = self->windows_[static_cast<size_t>(conn_fd)];
  const int64_t now = NowNs();
  // The exchange stores this frame's time and fetches the previous one in a single step; 0 means
  // there is none to measure a gap from.
  const int64_t last = w.last_ns.exchange(now);
  // The plain load spares ordinary frames a write; the exchange lets just one frame claim the
  // stamp.
  if (w.awaiting_first.load() && w.awaiting_first.exchange(false)) w.first_ns = now;
  if (last != 0) {
    const int64_t gap = (now - last) / 1000000;
    int64_t seen = w.max_gap_ms.load();
    // A failed exchange reloads seen, so the loop ends once this gap is stored or one at least as
    // long is there.
    while (gap > seen && !w.max_gap_ms.compare_exchange_weak(seen, gap)) {
    }
  }
  ++w.by_format[static_cast<size_t>(slot->format)];
  ++w.frames;
}

void App::AwaitFirstFrame(int window) {
  Window& w = windows_[static_cast<size_t>(window)];
  // Cleared before the flag is raised: the other way round, a frame arriving in between would have
  // its time wiped.
  w.first_ns = 0;
  w.awaiting_first = true;
}

void App::Register(int format) {
  SetFormat(format);
  KELO_registerOnState(this, [](void* user, const char*, int32_t, int32_t conn_fd, int32_t state) {
    auto* self = static_cast<App*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->states_.push_back({conn_fd, state, Clock::now()});
  });
  KELO_registerSignalStateCallback(this, [](void* user, int state) {
    auto* self = static_cast<App*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->signals_.emplace_back(state, Clock::now());
  });
  KELO_registerReportDataCallback(this, [](void* user, const char*, const char* data, int32_t length, bool) {
    const std::string prefix = kControlPrefix;
    // The length is checked first because the comparison reads all 13 characters of the prefix
    // from data.
    if (data && length >= static_cast<int32_t>(prefix.size()) &&
        prefix.compare(0, prefix.size(), data, prefix.size()) == 0)
      ++static_cast<App*>(user)->control_answers_;
  });
  KELO_registerOnMediaState(
      this, [](void* user, int32_t, int32_t, int32_t, int32_t, int64_t, int32_t, int64_t, int64_t, int32_t) {
        ++static_cast<App*>(user)->media_states_;
      });
  KELO_registerOnMediaStateInfo(
      this, [](void* user, int32_t, const MediaStateInfo*) { ++static_cast<App*>(user)->media_infos_; });
  KELO_registerOnAudioMediaStateInfo(
      this, [](void* user, int32_t, const MediaStateInfo*) { ++static_cast<App*>(user)->audio_infos_; });
  KELO_registerLatencyCallback(this, [](void* user, const char*, int32_t conn_fd, int64_t latency) {
    auto* self = static_cast<App*>(user);
    ++self->latencies_;
    if (conn_fd >= 0 && conn_fd < kMaxWindows) self->OnLatency(conn_fd, latency);
  });
  KELO_registerVideotimeCallback(
      this, [](void* user, const char*, int32_t, int64_t) { ++static_cast<App*>(user)->videotimes_; });
}

void App::OnLatency(int window, int64_t ms) {
  Window& w = windows_[static_cast<size_t>(window)];
  ++w.latencies;
  ++w.latency_count;
  w.latency_sum += ms;
  for (int64_t seen = w.latency_min.load(); ms < seen && !w.latency_min.compare_exchange_weak(seen, ms);) {
  }
  for (int64_t seen = w.latency_max.load(); ms > seen && !w.latency_max.compare_exchange_weak(seen, ms);) {
  }
  // Only the bucket is clamped: -5 ms counts in bucket 0 and 2500 ms in bucket 2000, while sum,
  // min and max keep the real figure. Window 2 at 37 ms lands at index 2 * 2001 + 37 = 4039.
  const int64_t bucket = std::min<int64_t>(std::max<int64_t>(ms, 0), kLatencyBuckets - 1);
  ++latency_buckets_[static_cast<size_t>(window * kLatencyBuckets + bucket)];
}

void App::ResetLatencyFigures() {
  for (Window& w : windows_) {
    w.latency_count = 0;
    w.latency_sum = 0;
    // Opposite extremes, so that the next figure replaces both. The window's running total,
    // latencies, is left alone.
    w.latency_min = INT64_MAX;
    w.latency_max = INT64_MIN;
  }
  for (size_t i = 0; i < static_cast<size_t>(kMaxWindows * kLatencyBuckets); ++i) latency_buckets_[i] = 0;
}

LatencyFigures App::LatencyOf(int window) const {
  const Window& w = windows_[static_cast<size_t>(window)];
  LatencyFigures f;
  const std::atomic<int64_t>* buckets = &latency_buckets_[static_cast<size_t>(window * kLatencyBuckets)];
  int64_t in_buckets = 0;
  for (int b = 0; b < kLatencyBuckets; ++b) in_buckets += buckets[b].load();
  // Returns zeros, not the extremes that min and max start from.
  if (in_buckets == 0) return f;
  // The smallest bucket at or above the rank: the median and the 99th percentile.
  auto rank_value = [&](double q) {
    // With 5 figures the median has rank ceil(2.5) = 3 and the 99th percentile rank ceil(4.95) =
    // 5.
    const auto rank =
        std::max<int64_t>(1, static_cast<int64_t>(std::ceil(q * static_cast<double>(in_buckets))));
    int64_t seen = 0;
    for (int b = 0; b < kLatencyBuckets; ++b) {
      seen += buckets[b].load();
      if (seen >= rank) return static_cast<int64_t>(b);
    }
    // Reached when a reset empties buckets after they were summed, leaving the rank out of reach.
    return static_cast<int64_t>(kLatencyBuckets - 1);
  };
  f.count = w.latency_count.load();
  f.min = w.latency_min.load();
  f.max = w.latency_max.load();
  f.median = rank_value(0.5);
  f.p99 = rank_value(0.99);
  f.mean = f.count > 0 ? static_cast<double>(w.latency_sum.load()) / static_cast<double>(f.count) : 0;
  return f;
}

void App::SetFormat(int format) {
  // The slot passed as user pointer is how OnFrame learns the format, so format must be 0 to 3.
  KELO_registerRemoteFrameCallback(&slots_[static_cast<size_t>(format)], &App::OnFrame, format);
}

int64_t App::FramesIn(int window, int format) const {
  return windows_[static_cast<size_t>(window)].by_format[static_cast<size_t>(format)].load();
}

int64_t App::TotalFrames() const {
  int64_t total = 0;
  for (const Window& w : windows_) total += w.frames.load();
  return total;
}

void App::ResetGaps() {
  // last_ns stays, so the first gap measured afterwards may have begun before the reset.
  for (Window& w : windows_) w.max_gap_ms = 0;
}

void App::ExpectSize(int width, int height) {
  expect_width_ = width;
  expect_height_ = height;
}

size_t App::StateCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return states_.size();
}

std::vector<StateEvent> App::StatesSince(size_t from) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A caller notes StateCount, acts, then asks from there; nothing new gives an empty list. The
  // result is a copy, readable without the lock.
  if (from >= states_.size()) return {};
  return std::vector<StateEvent>(states_.begin() + static_cast<std::ptrdiff_t>(from), states_.end());
}

size_t App::SignalCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return signals_.size();
}

std::vector<std::pair<int, Clock::time_point>> App::SignalsSince(size_t from) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (from >= signals_.size()) return {};
  return {signals_.begin() + static_cast<std::ptrdiff_t>(from), signals_.end()};
}

App::Counts App::counts() const {
  // Filled by position, so the order must match the fields of Counts.
  return Counts{media_states_.load(), media_infos_.load(), audio_infos_.load(),  latencies_.load(),
                videotimes_.load(),   log_lines_.load(),   log_warnings_.load(), log_errors_.load()};
}

}  // namespace road
