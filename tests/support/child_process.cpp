/*
 * Spawns a program with stdout and stderr joined in one pipe, which a reader thread splits into
 * lines. That thread appends to lines_ and finally sets eof_, both under mutex_, and wakes the
 * waiting methods through cond_. Killing the process and draining its output are separate steps:
 * the reader goes on until the pipe reports its end.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "time_scale.h"

extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other spawned programs; dup2 clears the flag on
  // descriptors 1 and 2.
  if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the reader would never see end of file.
  close(fds[1]);
  if (pid_ <= 0) {
    close(fds[0]);
    return;
  }
  reader_ = std::thread(&ChildProcess::ReadLoop, this, fds[0]);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) KillAndWait(SIGKILL);
  if (reader_.joinable()) reader_.join();
}

int ChildProcess::KillAndWait(int sig) {
  // A reaped pid may be reused by the system, so a second call sends no signal.
  if (pid_ <= 0 || reaped_) return -1;
  kill(pid_, sig);
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return -1;
  reaped_ = true;
  return status;
}

void ChildProcess::ReadLoop(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // One read may hold several lines or part of one: "ab\ncd" stores "ab" and keeps "cd" for the
    // next read.
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      cond_.notify_all();
    }
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  cond_.notify_all();
}

std::vector<std::string> ChildProcess::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int ChildProcess::WaitForLine(const std::function<bool(const std::string&)>& pred,
                              std::chrono::milliseconds timeout, std::size_t from) const {
  auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(timeout);
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t next = from;
  for (;;) {
    for (; next < lines_.size(); ++next) {
      // pred runs with mutex_ held, so it must not call this object's locking methods.
      if (pred(lines_[next])) return static_cast<int>(next);
    }
    if (eof_) return -1;
    // A line that arrives just at the deadline is still tested, since lines_ has then grown past
    // next.
    if (cond_.wait_until(lock, deadline) == std::cv_status::timeout && next >= lines_.size()) return -1;
  }
}

int ChildProcess::WaitForText(const std::string& text, std::chrono::milliseconds timeout,
                              std::size_t from) const {
  return WaitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; }, timeout,
                     from);
}

bool ChildProcess::WaitOutputEnd(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, testsupport::Scaled(timeout), [this] { return eof_; });
}

}  // namespace testsupport
