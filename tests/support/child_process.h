#pragma once
// A child process with its standard output read line by line on a thread of its own, for tests
// that watch a peer program (mosquitto_sub, a client that is killed on purpose).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with its output (stdout and stderr) captured.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // kills the process (SIGKILL) if it still runs and waits for it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Sends a signal; then waits for the process to end and returns its wait status (-1 on error).
  int KillAndWait(int sig);
  // Every line so far.
  std::vector<std::string> Lines() const;
  // Waits until a line satisfies pred (counting lines from index `from`); returns its index or -1.
  int WaitForLine(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout,
                  std::size_t from = 0) const;
  // Waits for a line that contains text.
  int WaitForText(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0) const;
  // Waits until the output has been read to its end (the process and whoever shares its output have
  // closed it), so that Lines() holds its last lines.
  bool WaitOutputEnd(std::chrono::milliseconds timeout) const;

 private:
  void ReadLoop(int fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace testsupport
