#include "room_control.h"

#include <httplib.h>

#include <cstdio>

#include "wait_until.h"

namespace siotest {

json RoomControl::Get(const std::string& path) const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(30, 0);
  auto res = cli.Get(path.c_str());
  if (!res || res->status != 200) return json();
  return json::parse(res->body, nullptr, false);
}

json RoomControl::Post(const std::string& path, const json& body) const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(30, 0);
  auto res = cli.Post(path.c_str(), body.dump(), "application/json");
  if (!res || res->status != 200) return json();
  return json::parse(res->body, nullptr, false);
}

std::pair<int, json> RoomControl::PostText(const std::string& path, const std::string& body) const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(30, 0);
  auto res = cli.Post(path.c_str(), body, "application/json");
  if (!res) return {0, json()};
  return {res->status, json::parse(res->body, nullptr, false)};
}

std::vector<json> RoomControl::WaitMatching(const std::string& kind,
                                            const std::function<bool(const json&)>& pred, size_t count,
                                            int timeout_ms) const {
  std::vector<json> found;
  WaitRecords(
      [&](const json& r) {
        found.clear();
        for (const auto& e : r[kind])
          if (pred(e)) found.push_back(e);
        return found.size() >= count;
      },
      timeout_ms);
  return found;
}

bool RoomControl::WaitRecords(const std::function<bool(const json&)>& pred, int timeout_ms, json* out) const {
  json r;
  const bool held = testsupport::WaitUntil(
      [&] {
        r = Records();
        return r.is_object() && pred(r);
      },
      std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(50));
  if (out) *out = r;
  return held;
}

void Recorder::Attach(sio::client& c) {
  c.set_open_listener([this] { Add("open"); });
  c.set_fail_listener([this] { Add("fail"); });
  c.set_close_listener(
      [this](sio::close_reason r) { Add(r == sio::close_reason::normal ? "close normal" : "close drop"); });
  c.set_reconnecting_listener([this] { Add("reconnecting"); });
  c.set_reconnect_listener([this](unsigned attempts, unsigned delay) {
    Add("reconnect " + std::to_string(attempts) + " " + std::to_string(delay));
  });
  c.set_socket_open_listener([this](const std::string& nsp) { Add("socket_open " + nsp); });
  c.set_socket_close_listener([this](const std::string& nsp) { Add("socket_close " + nsp); });
}

void Recorder::Add(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(line);
  thread_ = std::this_thread::get_id();
  cv_.notify_all();
}

std::vector<std::string> Recorder::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

size_t Recorder::Count(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
  return n;
}

bool Recorder::WaitFor(const std::string& prefix, int timeout_ms, size_t times) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, testsupport::Scaled(std::chrono::milliseconds(timeout_ms)), [&] {
    size_t n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n >= times;
  });
}

std::thread::id Recorder::LastThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_;
}

LogCapture::LogCapture() { sio::set_log_sink(&LogCapture::Sink, this); }

LogCapture::~LogCapture() { sio::set_log_sink(nullptr, nullptr); }

void LogCapture::Sink(void* user, sio::log_level level, const char* line) {
  auto* self = static_cast<LogCapture*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.push_back(std::string(level == sio::log_level::error     ? "E "
                                     : level == sio::log_level::warning ? "W "
                                                                        : "I ") +
                         line);
  if (level != sio::log_level::info) std::fprintf(stderr, "%s\n", self->lines_.back().c_str());
}

bool LogCapture::Contains(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& l : lines_) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

}  // namespace siotest
