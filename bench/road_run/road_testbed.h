#pragma once
// A private local test service for the road run (testbed/testbed.py in a folder of its own), and
// JSON over HTTP to the control endpoints of its peers.
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace road {

class Testbed {
 public:
  // Starts the peers in dir (made when missing), the variables of `settings` in the launcher's
  // environment (the gateway simulator's room, user, channels and peer-to-peer streams), with a
  // watchdog that stops everything after max_seconds.
  Testbed(const std::string& dir, const std::string& peers, const std::map<std::string, std::string>& settings,
          int max_seconds);
  // The testbed another process started in dir, which it also stops.
  explicit Testbed(const std::string& dir) : dir_(dir), ok_(true), owned_(false) {}
  ~Testbed();  // stops every peer of a testbed this object started
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  std::string Value(const std::string& key) const;
  int Port(const std::string& key) const;
  // testbed.py <args> --dir <this testbed>, its output appended to <dir>/commands.log; the exit code.
  int Command(const std::string& args) const;

 private:
  std::string dir_;
  bool ok_ = false;
  bool owned_ = true;
};

// JSON over HTTP to 127.0.0.1:port; a null value when the peer does not answer 200 with JSON.
nlohmann::json GetJson(int port, const std::string& path);
nlohmann::json PostJson(int port, const std::string& path, const nlohmann::json& body);

}  // namespace road
