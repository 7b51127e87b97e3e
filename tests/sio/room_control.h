#pragma once
// Test helpers for the socket.io client: the room server's control endpoint, a recorder of client
// callbacks, and a capture of the client's log lines.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sio/client.h"
#include "sio/log.h"

namespace siotest {

using json = nlohmann::json;

// JSON over HTTP to testbed/room_server.js's control port.
class RoomControl {
 public:
  explicit RoomControl(int port) : port_(port) {}
  json Get(const std::string& path) const;
  json Post(const std::string& path, const json& body) const;
  // The status (0 when no answer came) and the reply of a POST of a body text as it stands.
  std::pair<int, json> PostText(const std::string& path, const std::string& body) const;
  json Records() const { return Get("/records"); }
  void Reset() const { Post("/reset", json::object()); }
  void Script(const json& body) const { Post("/script", body); }
  // Polls the records until pred holds (true) or the time is up (false).
  bool WaitRecords(const std::function<bool(const json&)>& pred, int timeout_ms, json* out = nullptr) const;
  // The records of one kind ("events", "http", "disconnects", ...) that match pred, once `count`
  // of them are there or the time is up (then what there is).
  std::vector<json> WaitMatching(const std::string& kind, const std::function<bool(const json&)>& pred,
                                 size_t count, int timeout_ms) const;

 private:
  int port_;
};

// Everything the client calls back, as text lines ("open", "socket_open /lumolite", "reconnect 0 300", ...),
// with the thread each ran on.
class Recorder {
 public:
  void Attach(sio::client& c);
  void Add(const std::string& line);
  std::vector<std::string> Lines() const;
  size_t Count(const std::string& prefix) const;
  // Waits until a line starting with prefix has been seen `times` times.
  bool WaitFor(const std::string& prefix, int timeout_ms, size_t times = 1) const;
  std::thread::id LastThread() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread::id thread_;
};

// Captures the client's log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool Contains(const std::string& text) const;
  std::vector<std::string> Lines() const;

 private:
  static void Sink(void* user, sio::log_level level, const char* line);
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace siotest
