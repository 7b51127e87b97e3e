#pragma once
// What the console's windows show and what the gateway reports, written by the library's threads
// through the callbacks that Register hands it and read by the console's own thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class ConsoleView {
 public:
  explicit ConsoleView(int windows);

  // Registers the frame (I420), latency and report callbacks with this view as their user data.
  void Register();
  // Waits until the window has shown a picture; false on time-out.
  bool WaitPicture(int window, std::chrono::seconds timeout);
  // Writes the window's latest picture as a PNG file; its size, or {0, 0} on failure.
  std::pair<int, int> Snapshot(int window, const std::string& path);
  // One line of the window's frame count and latency figures.
  std::string Figures(int window);
  // Waits for the first report from the gateway; its text ("<gwid>: <body>"), or "" on time-out.
  std::string WaitReport(std::chrono::seconds timeout);

 private:
  struct Window {
    std::vector<uint8_t> picture;  // the latest I420 frame
    int width = 0, height = 0;
    int64_t frames = 0;
    int64_t latency = -1;
    int64_t latency_avg = -1, latency_vcct = -1;
    int32_t crtt = -1;
  };
  Window* Find(int32_t conn_fd);  // under mutex_; null for a window the console does not show

  static void OnFrame(void* self, const char* gwid, int32_t stream_id, int32_t conn_fd,
                      const unsigned char* data, int32_t width, int32_t height, int64_t time);
  static void OnLatency(void* self, const char* gwid, int32_t conn_fd, int64_t latency);
  static void OnAllLatency(void* self, const char* gwid, int32_t conn_fd, int64_t avg, int64_t vcct,
                           int64_t time, int32_t crtt);
  static void OnReport(void* self, const char* gwid, const char* data, int32_t length, bool binary);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Window> windows_;
  std::vector<std::string> reports_;
};
