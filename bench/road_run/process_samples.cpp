/*
 * Measures the running process through glibc's malloc statistics and /proc, and turns the
 * measurements into text, trends and a CSV file. Sampler's thread takes one sample straight away
 * and then one per period, until Stop raises the flag, wakes the thread and joins it. The sample
 * list and the phase are shared under mutex_, and readers get copies, so summarising and file
 * writing run without holding up the sampling. The trend and frame rate functions rely on samples
 * being in time order, as Run appends them.
 */
#include "process_samples.h"

#include <dirent.h>
#include <malloc.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

namespace road {
namespace {

// Entries of a /proc folder, "." and ".." and the folder's own descriptor left out.
size_t CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return 0;
  size_t n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Entry names of a /proc folder ("." and ".." left out).
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    // The name is copied out at once because the next readdir may overwrite the entry.
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    closedir(d);
  }
  return out;
}

// "a x2, b" from a list of names.
std::string Tally(const std::vector<std::string>& names) {
  // The map sorts the names, so equal sets always give the same text: b, a, a becomes "a x2, b".
  std::map<std::string, int> counts;
  for (const std::string& n : names) ++counts[n];
  std::string out;
  for (const auto& [name, count] : counts) {
    if (!out.empty()) out += ", ";
    out += name + (count > 1 ? " x" + std::to_string(count) : "");
  }
  return out;
}

std::string Megabytes(size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace

Sample TakeSample() {
  Sample s;
  const struct mallinfo2 info = mallinfo2();
  // uordblks covers blocks in use inside the arenas; large blocks mapped on their own are counted
  // only in hblkhd, hence the sum.
  s.heap = info.uordblks + info.hblkhd;
  long pages = 0, resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    // The second field of statm is the resident size in pages: 2500 pages of 4096 bytes give
    // 10240000 bytes.
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) == 2)
      s.rss = static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::fclose(statm);
  }
  s.threads = CountEntries("/proc/self/task");
  s.fds = CountEntries("/proc/self/fd") - 1;  // the listing's own descriptor
  return s;
}

MallocFigures ReadMalloc() {
  MallocFigures m;
  const struct mallinfo2 info = mallinfo2();
  m.arena_bytes = info.arena;
  m.free_bytes = info.fordblks;
  char* text = nullptr;
  size_t length = 0;
  if (std::FILE* xml = open_memstream(&text, &length)) {
    malloc_info(0, xml);
    // Closing the stream flushes it and makes text valid; the buffer then belongs to this function
    // and is freed below.
    std::fclose(xml);
    // malloc_info writes one such tag per arena. Stepping one character past each match lets
    // strstr find the next.
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++m.arenas;
    std::free(text);
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    unsigned long kb = 0;
    if (std::sscanf(line.c_str(), "RssAnon: %lu kB", &kb) == 1) m.rss_anon = kb * 1024;
    if (std::sscanf(line.c_str(), "RssFile: %lu kB", &kb) == 1) m.rss_file = kb * 1024;
  }
  return m;
}

// The start time and flag are set before the thread exists, so Run sees both. An earlier thread
// must have been joined by Stop first, since assigning over a joinable std::thread ends the
// program.
void Sampler::Start(std::chrono::milliseconds period) {
  started_ = std::chrono::steady_clock::now();
  stop_ = false;
  thread_ = std::thread([this, period] { Run(period); });
}

void Sampler::Stop() {
  {
    // Changing the flag under the mutex keeps the notification from falling between Run's check of
    // it and its wait. The lock is released before the join because Run needs it to finish.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Sampler::Run(std::chrono::milliseconds period) {
  auto next = started_;
  for (;;) {
    // Measuring and the frames_ callback run outside the lock, on the sampling thread.
    Sample s = TakeSample();
    s.at_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    s.frames = frames_();
    std::unique_lock<std::mutex> lock(mutex_);
    s.phase = phase_;
    samples_.push_back(s);
    // Deadlines advance from the start time rather than from now, so the cost of sampling does not
    // add up: with a 1000 ms period they stay at 1000, 2000, 3000.
    next += period;
    if (wake_.wait_until(lock, next, [this] { return stop_; })) return;
  }
}

// A Count taken earlier serves as from: with 5 samples held, 3 returns the last two, and 5 or more
// returns none.
std::vector<Sample> Sampler::Since(size_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (from >= samples_.size()) return {};
  return std::vector<Sample>(samples_.begin() + static_cast<std::ptrdiff_t>(from), samples_.end());
}

size_t Sampler::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_.size();
}

void Sampler::SetPhase(const std::string& phase) {
  std::lock_guard<std::mutex> lock(mutex_);
  phase_ = phase;
}

bool Sampler::WriteCsv(const std::string& path) const {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return false;
  std::fprintf(out, "at_s,heap,rss,threads,fds,frames,phase\n");
  // The phase is written unquoted, so it must hold no comma or line break.
  for (const Sample& s : Since(0))
    std::fprintf(out, "%.1f,%zu,%zu,%zu,%zu,%lld,%s\n", s.at_s, s.heap, s.rss, s.threads, s.fds,
                 static_cast<long long>(s.frames), s.phase.c_str());
  // fclose writes out what is still buffered, so its result reveals a failure at that point, such
  // as a full disk.
  return std::fclose(out) == 0;
}

std::string SummaryTable(const std::vector<Sample>& samples) {
  if (samples.empty()) return "  (no samples)\n";
  struct Row {
    const char* name;
    size_t Sample::*field;
    bool bytes;
  };
  std::string out = "               start        min        max        end\n";
  for (const Row& row : {Row{"heap in use", &Sample::heap, true}, Row{"resident", &Sample::rss, true},
                         Row{"threads", &Sample::threads, false}, Row{"descriptors", &Sample::fds, false}}) {
    size_t lo = samples.front().*row.field, hi = lo;
    for (const Sample& s : samples) {
      lo = std::min(lo, s.*row.field);
      hi = std::max(hi, s.*row.field);
    }
    char line[160];
    auto text = [&](size_t v) { return row.bytes ? Megabytes(v) : std::to_string(v); };
    std::snprintf(line, sizeof(line), "  %-11s %10s %10s %10s %10s\n", row.name,
                  text(samples.front().*row.field).c_str(), text(lo).c_str(), text(hi).c_str(),
                  text(samples.back().*row.field).c_str());
    out += line;
  }
  return out;
}

// Fits a least-squares line through heap over time, skipping the first warmup_s seconds. The
// sample count and span are filled in even when the trend is not valid.
Trend HeapTrend(const std::vector<Sample>& samples, double warmup_s) {
  Trend t;
  if (samples.empty()) return t;
  const double from = samples.front().at_s + warmup_s;
  // Seconds and megabytes relative to the first sample used keep the sums small.
  double x0 = -1, y0 = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  double last = 0;
  for (const Sample& s : samples) {
    if (s.at_s < from) continue;
    // A negative x0 means no sample has been used yet.
    if (x0 < 0) {
      x0 = s.at_s;
      y0 = static_cast<double>(s.heap) / 1e6;
    }
    const double x = s.at_s - x0, y = static_cast<double>(s.heap) / 1e6 - y0;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
    last = x;
    ++t.samples;
  }
  const double n = static_cast<double>(t.samples);
  const double spread = n * sxx - sx * sx;
  t.span_s = last;
  // Too few samples, under 10 seconds, or no spread in time give no usable slope; the last would
  // also divide by zero.
  if (t.samples < 3 || last < 10 || spread <= 0) return t;
  t.valid = true;
  // Slope in MB per second times 600. Points (0, 0), (10, 1), (20, 2) give (150 - 90) / 600 = 0.1,
  // so 60 MB per 10 minutes.
  t.mb_per_10min = (n * sxy - sx * sy) / spread * 600.0;
  return t;
}

// Rate over the last span_s seconds, or the first when at_end is false. With samples each second
// up to 60 and a span of 10, the end rate runs from 50 to 60; 300 frames between them give 30.
double FramesPerSecond(const std::vector<Sample>& samples, double span_s, bool at_end) {
  if (samples.size() < 2) return 0;
  const Sample* a = &samples.front();
  const Sample* b = &samples.back();
  if (at_end) {
    for (const Sample& s : samples)
      if (s.at_s >= b->at_s - span_s) {
        a = &s;
        break;
      }
  } else {
    // No break here: the last sample inside the span has to win.
    for (const Sample& s : samples)
      if (s.at_s <= a->at_s + span_s) b = &s;
  }
  const double seconds = b->at_s - a->at_s;
  return seconds > 0 ? static_cast<double>(b->frames - a->frames) / seconds : 0;
}

// Returns the one-minute average, or -1 when it cannot be read.
double LoadAverage() {
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

std::string OneLine(const Sample& s) {
  return "heap " + Megabytes(s.heap) + ", resident " + Megabytes(s.rss) + ", " + std::to_string(s.threads) +
         " threads, " + std::to_string(s.fds) + " descriptors";
}

std::string ThreadNames() {
  std::vector<std::string> names;
  for (const std::string& task : Entries("/proc/self/task")) {
    std::ifstream comm("/proc/self/task/" + task + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return Tally(names);
}

std::string DescriptorTargets() {
  std::vector<std::string> targets;
  for (const std::string& fd : Entries("/proc/self/fd")) {
    char target[512];
    // readlink adds no terminating zero, so the text is built from the returned length.
    const ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;  // the listing's own descriptor, closed by now
    std::string text(target, static_cast<size_t>(n));
    // Sockets and pipes by kind only; files by name.
    const size_t bracket = text.find(":[");
    // Dropping the inode number lets Tally group them: "socket:[12]" and "socket:[34]" become
    // "socket x2".
    targets.push_back(bracket == std::string::npos ? text : text.substr(0, bracket));
  }
  return Tally(targets);
}

}  // namespace road
