#pragma once
// A peer program of the interoperability tests, spoken to in JSON lines (testbed/interop/README.md):
// commands and signalling go to its standard input, its messages come from its standard output, its
// standard error goes to a log file. Signalling it prints (offer, answer, candidate) goes to the peer
// it is linked with; everything else waits in a queue for the test.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace interop {

using json = nlohmann::json;
using Millis = std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

class LinePeer {
 public:
  // Starts argv[0] (a path) in a process group of its own; log receives its standard error.
  LinePeer(std::string name, const std::vector<std::string>& argv, const std::string& log);
  // Sends "quit", gives the program 5 s to end, then kills its process group; waits for it.
  ~LinePeer();
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // False once its standard output has closed (the program ended).
  bool alive() const;

  void Send(const json& msg);
  // The first queued message (oldest first) for which pred is true, taken out of the queue; waits
  // up to timeout for it. Other messages stay queued.
  std::optional<json> Wait(const std::function<bool(const json&)>& pred, Millis timeout);
  std::optional<json> WaitType(const std::string& type, Millis timeout);
  // Sends cmd, then waits for a message of reply_type.
  std::optional<json> Request(const json& cmd, const std::string& reply_type, Millis timeout = Millis(10000));
  // Messages of type "error" so far (also taken out of the queue).
  std::vector<json> Errors();

  // Connection states the peer reported ("state" messages), in order, with their arrival times.
  std::vector<std::pair<SteadyTime, std::string>> States() const;
  std::string State() const;
  // Waits until the last reported state is state.
  bool WaitState(const std::string& state, Millis timeout);

  // Every line the program printed, as it printed it.
  std::vector<std::string> Lines() const;
  // Where signalling messages go; null queues them like other messages.
  void SetSignalSink(std::function<void(const json&)> sink);

  // Sends sig to the program (its pid).
  void Kill(int sig);

 private:
  void ReadLoop();
  void Reap();

  std::string name_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> queue_;
  std::vector<std::string> lines_;
  std::vector<std::pair<SteadyTime, std::string>> states_;
  std::mutex sink_mu_;  // held while the sink runs, so that replacing it waits for a running call
  std::function<void(const json&)> signal_sink_;
  bool eof_ = false;
  std::mutex write_mu_;
};

// Relays the signalling of a and b to each other while it lives; declare it after both peers. A
// message for which forward returns false is dropped (a candidate the test keeps from the other side).
class PeerLink {
 public:
  using Filter = std::function<bool(const LinePeer& from, const json& msg)>;
  PeerLink(LinePeer& a, LinePeer& b, Filter forward = nullptr);
  ~PeerLink();
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

 private:
  LinePeer& a_;
  LinePeer& b_;
};

}  // namespace interop
