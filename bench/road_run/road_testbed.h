#pragma once
// A private local test service for the road run (testbed/testbed.py in a folder of its own, the
// launcher's output in <dir>/commands.log), and JSON over HTTP to the control endpoints of its peers.
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "testbed_launch.h"

namespace road {

class Testbed : public testbedlaunch::Testbed {
 public:
  // Starts the peers in dir (made when missing), the variables of `settings` in the launcher's
  // environment (the gateway simulator's room, user, channels and peer-to-peer streams), with a
  // watchdog that stops everything after max_seconds. The destructor stops them.
  Testbed(const std::string& dir, const std::string& peers,
          const std::map<std::string, std::string>& settings, int max_seconds);
  // The testbed another process started in dir, which it also stops.
  explicit Testbed(const std::string& dir);

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// JSON over HTTP to 127.0.0.1:port; a null value when the peer does not answer 200 with JSON.
nlohmann::json GetJson(int port, const std::string& path);
nlohmann::json PostJson(int port, const std::string& path, const nlohmann::json& body);

}  // namespace road
