#pragma once
// The test peer program run as a child process, spoken to line by line through two pipes.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nodrixtest {

std::string Hex(const std::string& s);
std::string Unhex(const std::string& h);
uint64_t Fnv(const std::string& s);
// Local ports of this process's TCP and UDP sockets ({"tcp" or "udp", port}), read from the
// kernel's tables.
std::vector<std::pair<std::string, int>> OwnSocketPorts();

class PeerProcess {
 public:
  PeerProcess(const std::string& program, const std::vector<std::string>& args);
  ~PeerProcess();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Send(const std::string& line);
  // The next line (in arrival order) that starts with prefix; earlier other lines are kept.
  // Empty when none came within the timeout.
  std::string WaitFor(const std::string& prefix, std::chrono::milliseconds timeout);
  // Every line that starts with prefix so far, taken out of the queue.
  std::vector<std::string> TakeAll(const std::string& prefix);
  void Kill(int signal);
  void Wait();

 private:
  void ReadLoop();
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool eof_ = false;
};

}  // namespace nodrixtest
