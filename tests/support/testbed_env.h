#pragma once
// What the local test service (testbed/testbed.py) started: ports, CA path, credentials.
// Values come from the process environment first, then from <TESTBED_DIR>/testbed.env; the folders
// default to those of the build that compiled the tests.
#include <string>

#include "testbed_launch.h"

namespace testsupport {

// The value of a testbed variable such as "KELO_MQTT_PORT"; empty when unknown.
std::string TestbedValue(const std::string& key);
int TestbedPort(const std::string& key);
// The testbed state folder (TESTBED_DIR, else the build tree's testbed/).
std::string TestbedDir();
// Runs testbed/testbed.py with the given arguments against the shared state folder; returns its exit code.
int TestbedCommand(const std::string& args);
// Root of the source tree and of the build tree.
std::string SourceDir();
std::string BinaryDir();

}  // namespace testsupport

namespace testsupport {

// A testbed of the test's own (its own broker and peers on their own ports, in a fresh folder under
// the build tree's tmp/), for tests that stop, restart or freeze a peer and so must not disturb the
// shared one. Started by the constructor, stopped and its folder removed by the destructor.
class PrivateTestbed : public testbedlaunch::Testbed {
 public:
  explicit PrivateTestbed(const std::string& peers = "mosquitto");
  ~PrivateTestbed();

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

}  // namespace testsupport
