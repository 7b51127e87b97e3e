#include "testbed_env.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace testsupport {
namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

const std::map<std::string, std::string>& FileValues() {
  static std::map<std::string, std::string> values;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string dir = TestbedDir();
    if (dir.empty()) return;
    std::ifstream in(dir + "/testbed.env");
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos || line[0] == '#') continue;
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  });
  return values;
}

}  // namespace

std::string TestbedDir() { return EnvOr("TESTBED_DIR", ""); }
std::string SourceDir() { return EnvOr("KELO_SOURCE_DIR", "."); }
std::string BinaryDir() { return EnvOr("KELO_BINARY_DIR", "."); }

std::string TestbedValue(const std::string& key) {
  if (const char* v = std::getenv(key.c_str())) return v;
  auto& values = FileValues();
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

int TestbedPort(const std::string& key) {
  std::string v = TestbedValue(key);
  return v.empty() ? 0 : std::atoi(v.c_str());
}

int TestbedCommand(const std::string& args) {
  std::string cmd = "python3 '" + SourceDir() + "/testbed/testbed.py' " + args + " --dir '" + TestbedDir() + "'";
  int rc = std::system(cmd.c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

}  // namespace testsupport
