#pragma once
// What this process holds, sampled: the heap in use (mallinfo2: what the allocator handed out and
// did not get back, the large blocks it maps on their own included), its resident memory
// (/proc/self/statm), its threads (/proc/self/task) and its open descriptors (/proc/self/fd), with
// the frames the application had received by then; and the heap's trend over a run of samples.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace road {

struct Sample {
  double at_s = 0;  // seconds since the sampler started
  size_t heap = 0;  // bytes
  size_t rss = 0;   // bytes
  size_t threads = 0;
  size_t fds = 0;
  int64_t frames = 0;  // every window's frames together
  std::string phase;   // what the run was doing
};

// One sample now (at_s 0, frames 0).
Sample TakeSample();

// What malloc holds now: its arenas (the main one and one per group of threads it gave one to,
// malloc_info's heaps), the bytes they took from the system, the bytes free in them, and the
// process's resident memory split into anonymous pages and pages of files (/proc/self/status).
struct MallocFigures {
  size_t arenas = 0;
  size_t arena_bytes = 0;  // mallinfo2's arena: every arena's memory from the system, large blocks apart
  size_t free_bytes = 0;   // mallinfo2's fordblks
  size_t rss_anon = 0, rss_file = 0;
};
MallocFigures ReadMalloc();

// Samples every period on a thread of its own from Start to Stop.
class Sampler {
 public:
  explicit Sampler(std::function<int64_t()> frames) : frames_(std::move(frames)) {}
  ~Sampler() { Stop(); }
  void Start(std::chrono::milliseconds period);
  void Stop();
  // The samples taken from `from` on (an index into the whole list).
  std::vector<Sample> Since(size_t from) const;
  size_t Count() const;
  // Names what the run does from now on, for the later samples.
  void SetPhase(const std::string& phase);
  // Every sample as CSV lines (at_s,heap,rss,threads,fds,frames,phase) with a header; false when the file
  // cannot be written.
  bool WriteCsv(const std::string& path) const;

 private:
  void Run(std::chrono::milliseconds period);

  std::function<int64_t()> frames_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<Sample> samples_;
  std::string phase_;
  std::chrono::steady_clock::time_point started_;
  std::thread thread_;
};

// The heap's trend: the least-squares line through the samples from warmup_s after the first one
// on, in MB per 10 minutes; valid when at least three samples spanning 10 s or more are left.
struct Trend {
  bool valid = false;
  double mb_per_10min = 0;
  size_t samples = 0;
  double span_s = 0;
};
Trend HeapTrend(const std::vector<Sample>& samples, double warmup_s);

// Frames a second over the samples within the first (or last) `span_s` seconds of samples.
double FramesPerSecond(const std::vector<Sample>& samples, double span_s, bool at_end);

// The 1-minute load average of the machine (/proc/loadavg), -1 when unreadable.
double LoadAverage();

// "heap   42.1 MB   40.0 MB   44.3 MB   42.5 MB" style table of start, min, max and end over samples.
std::string SummaryTable(const std::vector<Sample>& samples);
// "heap 42.1 MB, resident 90.3 MB, 57 threads, 61 descriptors".
std::string OneLine(const Sample& s);
// The names of this process's threads ("road_run x2, kelo_log"), and what its descriptors are open on.
std::string ThreadNames();
std::string DescriptorTargets();

}  // namespace road
