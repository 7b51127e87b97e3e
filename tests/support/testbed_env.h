#pragma once
// What the local test service (testbed/testbed.py) started: ports, CA path, credentials.
// Values come from the process environment first, then from <TESTBED_DIR>/testbed.env.
#include <string>

namespace testsupport {

// The value of a testbed variable such as "KELO_MQTT_PORT"; empty when unknown.
std::string TestbedValue(const std::string& key);
int TestbedPort(const std::string& key);
// The testbed state folder, or empty when the test does not run under the testbed fixture.
std::string TestbedDir();
// Runs testbed/testbed.py with the given arguments against the shared state folder; returns its exit code.
int TestbedCommand(const std::string& args);
// Root of the source tree and of the build tree.
std::string SourceDir();
std::string BinaryDir();

}  // namespace testsupport
