#include "testbed_env.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace testsupport {
namespace {

std::map<std::string, std::string> ReadEnvFile(const std::string& path);

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

const std::map<std::string, std::string>& FileValues() {
  static std::map<std::string, std::string> values;
  static std::once_flag once;
  std::call_once(once, [] { values = ReadEnvFile(TestbedDir() + "/testbed.env"); });
  return values;
}

}  // namespace

std::string TestbedDir() { return EnvOr("TESTBED_DIR", KELO_DEFAULT_TESTBED_DIR); }
std::string SourceDir() { return EnvOr("KELO_SOURCE_DIR", KELO_DEFAULT_SOURCE_DIR); }
std::string BinaryDir() { return EnvOr("KELO_BINARY_DIR", KELO_DEFAULT_BINARY_DIR); }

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

namespace {

int RunTestbed(const std::string& args, const std::string& dir) {
  std::string cmd = "python3 '" + SourceDir() + "/testbed/testbed.py' " + args + " --dir '" + dir + "'";
  int rc = std::system(cmd.c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line[0] == '#') continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

}  // namespace

int TestbedCommand(const std::string& args) { return RunTestbed(args, TestbedDir()); }

PrivateTestbed::PrivateTestbed(const std::string& peers) {
  std::filesystem::path base = std::filesystem::path(BinaryDir()) / "tmp";
  std::filesystem::create_directories(base);
  std::string templ = (base / "testbed.XXXXXX").string();
  if (!mkdtemp(templ.data())) return;
  dir_ = templ;
  ok_ = RunTestbed("up --peers " + peers, dir_) == 0;
}

PrivateTestbed::~PrivateTestbed() {
  if (dir_.empty()) return;
  RunTestbed("down", dir_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string PrivateTestbed::Value(const std::string& key) const {
  auto values = ReadEnvFile(dir_ + "/testbed.env");
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

int PrivateTestbed::Port(const std::string& key) const {
  std::string v = Value(key);
  return v.empty() ? 0 : std::atoi(v.c_str());
}

int PrivateTestbed::Command(const std::string& args) const { return RunTestbed(args, dir_); }

}  // namespace testsupport
