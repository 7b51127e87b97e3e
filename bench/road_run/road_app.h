#pragma once
// The application side of the road run: every callback of libkelo_remote.so that an operator
// console registers, recording what it is told. Frames are counted per window and per frame
// format (each format is registered with a user pointer of its own, so a frame says which format
// it came in), with the longest gap between two frames of a window; states, signal states and
// reports are kept with their times; the library's log lines go to a file (each after the steady
// clock's seconds and its level).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace road {

using Clock = std::chrono::steady_clock;

constexpr int kMaxWindows = 8;
constexpr int kFormats = 4;
// Control data the road run sends starts with this text; the gateway answers with the same body.
constexpr char kControlPrefix[] = "road control ";  // 0 I420, 1 32-bit (BGRA in memory), 2 RGB24, 3 NV12

const char* FormatName(int format);

// The latency callback's figures of one window since App::ResetLatencyFigures (ms; median and
// 99th percentile to the whole millisecond, figures of kLatencyBuckets - 1 ms and more counted there).
constexpr int kLatencyBuckets = 2001;
struct LatencyFigures {
  int64_t count = 0;
  int64_t min = 0, median = 0, p99 = 0, max = 0;
  double mean = 0;
};

struct StateEvent {
  int window;
  int state;  // 0 disconnected, 1 connecting, 2 connected
  Clock::time_point at;
};

class App {
 public:
  App();
  ~App();
  // The log callback and a file for its lines (before KELO_initJson, as an application does).
  void StartLog(const std::string& path);
  // Every other callback, frames in `format` (after KELO_initJson: they belong to the library).
  void Register(int format);
  // KELO_registerRemoteFrameCallback again with another format.
  void SetFormat(int format);

  int64_t Frames(int window) const { return windows_[static_cast<size_t>(window)].frames.load(); }
  // Latency figures the latency callback gave for the window.
  int64_t Latencies(int window) const { return windows_[static_cast<size_t>(window)].latencies.load(); }
  // Starts the latency figures of every window afresh (figures arriving meanwhile may go either way).
  void ResetLatencyFigures();
  LatencyFigures LatencyOf(int window) const;
  int64_t FramesIn(int window, int format) const;
  int64_t TotalFrames() const;
  // Forgets the longest gaps so far; MaxGapMs then gives the longest since this call (ms).
  void ResetGaps();
  int64_t MaxGapMs(int window) const { return windows_[static_cast<size_t>(window)].max_gap_ms.load(); }
  // A window disconnected: its next frame starts its gaps afresh.
  void ForgetLastFrame(int window) { windows_[static_cast<size_t>(window)].last_ns = 0; }
  // From now on: the steady clock (ns) of the window's next frame, 0 until it comes.
  void AwaitFirstFrame(int window);
  int64_t FirstFrameNs(int window) const { return windows_[static_cast<size_t>(window)].first_ns.load(); }
  // Frames whose size or data was wrong (no data, or not the clip's size when one is expected).
  int64_t BadFrames() const { return bad_frames_.load(); }
  void ExpectSize(int width, int height);

  size_t StateCount();
  std::vector<StateEvent> StatesSince(size_t from);
  size_t SignalCount();
  std::vector<std::pair<int, Clock::time_point>> SignalsSince(size_t from);
  // Reports (type 91 data) from the gateway that answer control data sent with kControlPrefix.
  int64_t ControlAnswers() const { return control_answers_.load(); }
  // The library's log lines "decoder behind" and "... waiting for a key frame" so far.
  int64_t DecoderBehindLines() const { return decoder_behind_.load(); }
  int64_t KeyFrameWaitLines() const { return key_waits_.load(); }
  // The library's error lines "kelo_current_latency < 0" (a frame's latency taken for one below zero).
  int64_t NegativeLatencyLines() const { return negative_latency_.load(); }

  struct Counts {
    int64_t media_states, media_infos, audio_infos, latencies, videotimes, log_lines, log_warnings,
        log_errors;
  };
  Counts counts() const;

 private:
  struct Window {
    std::atomic<int64_t> frames{0};
    std::array<std::atomic<int64_t>, kFormats> by_format{};
    std::atomic<int64_t> last_ns{0};  // steady clock of the last frame
    std::atomic<bool> awaiting_first{false};
    std::atomic<int64_t> first_ns{0};  // of the first frame after AwaitFirstFrame
    std::atomic<int64_t> max_gap_ms{0};
    std::atomic<int64_t> latencies{0};
    // Since the last ResetLatencyFigures.
    std::atomic<int64_t> latency_count{0}, latency_sum{0};
    std::atomic<int64_t> latency_min{INT64_MAX}, latency_max{INT64_MIN};
  };
  struct FormatSlot {
    App* app;
    int format;
  };
  static void OnFrame(void* user, const char* gwid, int32_t stream_id, int32_t conn_fd,
                      const unsigned char* data, int32_t width, int32_t height, int64_t timestamp);
  static void OnLog(void* user, const char* text, int level);
  void OnLatency(int window, int64_t ms);

  std::array<Window, kMaxWindows> windows_;
  // kLatencyBuckets counters per window, made before the library is initialised (no heap growth later).
  std::unique_ptr<std::atomic<int64_t>[]> latency_buckets_;
  std::array<FormatSlot, kFormats> slots_;
  std::atomic<int64_t> bad_frames_{0};
  std::atomic<uint32_t> touched_{0};  // bytes read from each frame's first and last place
  std::atomic<int> expect_width_{0}, expect_height_{0};
  std::atomic<int64_t> media_states_{0}, media_infos_{0}, audio_infos_{0}, latencies_{0}, videotimes_{0};
  std::atomic<int64_t> control_answers_{0};
  std::atomic<int64_t> log_lines_{0}, log_warnings_{0}, log_errors_{0};
  std::atomic<int64_t> decoder_behind_{0}, key_waits_{0}, negative_latency_{0};

  std::mutex mutex_;
  std::vector<StateEvent> states_;
  std::vector<std::pair<int, Clock::time_point>> signals_;
  std::FILE* log_ = nullptr;
};

}  // namespace road
