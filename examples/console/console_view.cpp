/*
 * Keeps the latest picture, frame count and latency figures of each window, plus a list of
 * reports, as the library's callbacks deliver them. Register hooks the static callbacks up with
 * this object as their context, and each casts that pointer back. One mutex guards all of this
 * state, and one condition variable wakes the waiting methods when a picture or a report arrives.
 */
#include "console_view.h"

#include <cstdio>

#include "kelo_remote.h"
#include "png_snapshot.h"

ConsoleView::ConsoleView(int windows) : windows_(static_cast<size_t>(windows)) {}

void ConsoleView::Register() {
  // The library keeps the raw this pointer, so the view must stay alive at the same address while
  // callbacks can still come.
  KELO_registerRemoteFrameCallback(this, &OnFrame, 0);
  KELO_registerLatencyCallback(this, &OnLatency);
  KELO_registerAllLatencyCallback(this, &OnAllLatency);
  KELO_registerReportDataCallback(this, &OnReport);
}

// The connection number is the window index itself: with four windows 0 to 3 are found, -1 and 4
// give null. Callers hold mutex_ while they use the result.
ConsoleView::Window* ConsoleView::Find(int32_t conn_fd) {
  if (conn_fd < 0 || static_cast<size_t>(conn_fd) >= windows_.size()) return nullptr;
  return &windows_[static_cast<size_t>(conn_fd)];
}

// Returns at once if a picture has ever arrived; an unknown window waits out the whole timeout and
// gives false.
bool ConsoleView::WaitPicture(int window, std::chrono::seconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    const Window* w = Find(window);
    return w && w->frames > 0;
  });
}

std::pair<int, int> ConsoleView::Snapshot(int window, const std::string& path) {
  // Held while the PNG is written, so OnFrame cannot replace the picture halfway but has to wait
  // for the file.
  std::lock_guard<std::mutex> lock(mutex_);
  const Window* w = Find(window);
  if (!w || w->picture.empty() || !WritePngSnapshot(path, w->picture.data(), w->width, w->height))
    return {0, 0};
  return {w->width, w->height};
}

std::string ConsoleView::Figures(int window) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Window* w = Find(window);
  if (!w) return "no such window";
  char line[200];
  std::snprintf(line, sizeof line, "frames %lld latency %lld ms (avg %lld, vcct %lld) rtt %d ms",
                static_cast<long long>(w->frames), static_cast<long long>(w->latency),
                static_cast<long long>(w->latency_avg), static_cast<long long>(w->latency_vcct), w->crtt);
  return line;
}

std::string ConsoleView::WaitReport(std::chrono::seconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return !reports_.empty(); })) return std::string();
  // The report is copied, not removed, so a later call returns the same first one.
  return reports_.front();
}

void ConsoleView::OnFrame(void* self, const char*, int32_t, int32_t conn_fd, const unsigned char* data,
                          int32_t width, int32_t height, int64_t) {
  auto* view = static_cast<ConsoleView*>(self);
  if (!data || width <= 0 || height <= 0) return;
  std::lock_guard<std::mutex> lock(view->mutex_);
  Window* w = view->Find(conn_fd);
  if (!w) return;
  // I420 size, 1382400 bytes for 1280x720; widening to size_t first keeps the product from
  // overflowing int.
  w->picture.assign(data, data + static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2);
  w->width = width;
  w->height = height;
  ++w->frames;
  // Picture and report waiters share this variable, so all are woken and each checks its own
  // condition again.
  view->changed_.notify_all();
}

void ConsoleView::OnLatency(void* self, const char*, int32_t conn_fd, int64_t latency) {
  auto* view = static_cast<ConsoleView*>(self);
  std::lock_guard<std::mutex> lock(view->mutex_);
  if (Window* w = view->Find(conn_fd)) w->latency = latency;
}

void ConsoleView::OnAllLatency(void* self, const char*, int32_t conn_fd, int64_t avg, int64_t vcct, int64_t,
                               int32_t crtt) {
  auto* view = static_cast<ConsoleView*>(self);
  std::lock_guard<std::mutex> lock(view->mutex_);
  Window* w = view->Find(conn_fd);
  if (!w) return;
  // A negative average or vcct keeps the previous value: avg -1 with vcct 40 updates only the
  // latter. crtt is stored unconditionally.
  if (avg >= 0) w->latency_avg = avg;
  if (vcct >= 0) w->latency_vcct = vcct;
  w->crtt = crtt;
}

void ConsoleView::OnReport(void* self, const char* gwid, const char* data, int32_t length, bool) {
  auto* view = static_cast<ConsoleView*>(self);
  std::lock_guard<std::mutex> lock(view->mutex_);
  // The explicit length means data needs no terminator. Null data or a length of zero or less
  // leaves just the gwid and ": ".
  view->reports_.push_back(
      std::string(gwid ? gwid : "") + ": " +
      std::string(data ? data : "", data && length > 0 ? static_cast<size_t>(length) : 0));
  view->changed_.notify_all();
}
