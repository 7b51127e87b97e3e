#include "line_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "time_scale.h"

extern char** environ;

namespace interop {
namespace {

bool IsSignalling(const json& msg) {
  const std::string type = msg.value("type", "");
  return type == "offer" || type == "answer" || type == "candidate";
}

}  // namespace

LinePeer::LinePeer(std::string name, const std::vector<std::string>& argv, const std::string& log)
    : name_(std::move(name)) {
  // A program that ended makes writes to its pipe fail with EPIPE; the signal would end the test.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (argv.empty() || pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ) == 0) pid_ = pid;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (pid_ <= 0) return;
  reader_ = std::thread(&LinePeer::ReadLoop, this);
}

LinePeer::~LinePeer() {
  SetSignalSink(nullptr);
  if (pid_ > 0 && !reaped_) {
    Send({{"cmd", "quit"}});
    const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(5));
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [this] { return eof_; });
    lock.unlock();
    kill(-pid_, SIGKILL);  // its process group: whatever it started that is still there
    kill(pid_, SIGKILL);
    Reap();
  }
  if (to_child_ >= 0) close(to_child_);
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) close(from_child_);
}

void LinePeer::Reap() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

bool LinePeer::alive() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pid_ > 0 && !eof_;
}

void LinePeer::Send(const json& msg) {
  const std::string line = msg.dump() + "\n";
  std::lock_guard<std::mutex> lock(write_mu_);
  size_t off = 0;
  while (to_child_ >= 0 && off < line.size()) {
    ssize_t n = write(to_child_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the program is gone; its end shows in alive()
    off += static_cast<size_t>(n);
  }
}

void LinePeer::ReadLoop() {
  std::string partial;
  char buf[8192];
  for (;;) {
    ssize_t n = read(from_child_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::string line = partial.substr(0, nl);
      partial.erase(0, nl + 1);
      json msg = json::parse(line, nullptr, false);
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(line);
      }
      if (msg.is_discarded() || !msg.is_object()) msg = {{"type", "text"}, {"text", line}};
      if (IsSignalling(msg)) {
        std::lock_guard<std::mutex> sink_lock(sink_mu_);
        if (signal_sink_) {
          signal_sink_(msg);
          continue;
        }
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (msg.value("type", "") == "state")
        states_.emplace_back(std::chrono::steady_clock::now(), msg.value("state", ""));
      queue_.push_back(std::move(msg));
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::optional<json> LinePeer::Wait(const std::function<bool(const json&)>& pred, Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(timeout);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (pred(*it)) {
        json found = std::move(*it);
        queue_.erase(it);
        return found;
      }
    }
    if (eof_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (pred(*it)) {
          json found = std::move(*it);
          queue_.erase(it);
          return found;
        }
      }
      return std::nullopt;
    }
  }
}

std::optional<json> LinePeer::WaitType(const std::string& type, Millis timeout) {
  return Wait([&](const json& m) { return m.value("type", "") == type; }, timeout);
}

std::optional<json> LinePeer::Request(const json& cmd, const std::string& reply_type, Millis timeout) {
  Send(cmd);
  return WaitType(reply_type, timeout);
}

std::vector<json> LinePeer::Errors() {
  std::vector<json> out;
  while (auto e = WaitType("error", Millis(0))) out.push_back(*e);
  return out;
}

std::vector<std::pair<SteadyTime, std::string>> LinePeer::States() const {
  std::lock_guard<std::mutex> lock(mu_);
  return states_;
}

std::string LinePeer::State() const {
  std::lock_guard<std::mutex> lock(mu_);
  return states_.empty() ? std::string("new") : states_.back().second;
}

bool LinePeer::WaitState(const std::string& state, Millis timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, testsupport::Scaled(timeout),
                      [&] { return !states_.empty() && states_.back().second == state; });
}

std::vector<std::string> LinePeer::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void LinePeer::SetSignalSink(std::function<void(const json&)> sink) {
  std::lock_guard<std::mutex> lock(sink_mu_);
  signal_sink_ = std::move(sink);
}

void LinePeer::Kill(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

PeerLink::PeerLink(LinePeer& a, LinePeer& b, Filter forward) : a_(a), b_(b) {
  a.SetSignalSink([&a, &b, forward](const json& m) {
    if (!forward || forward(a, m)) b.Send(m);
  });
  b.SetSignalSink([&a, &b, forward](const json& m) {
    if (!forward || forward(b, m)) a.Send(m);
  });
}

PeerLink::~PeerLink() {
  a_.SetSignalSink(nullptr);
  b_.SetSignalSink(nullptr);
}

}  // namespace interop
