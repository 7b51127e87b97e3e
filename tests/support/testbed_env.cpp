/*
 * Finds the folders and settings of the shared testbed and builds private ones on top of
 * testbedlaunch. A lookup asks the environment first, then a copy of the shared testbed.env that
 * is read once per process. A PrivateTestbed uses its own folder and gets its values through the
 * Testbed base instead.
 */
#include "testbed_env.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace testsupport {
namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset here.
  return v && *v ? std::string(v) : fallback;
}

const std::map<std::string, std::string>& FileValues() {
  static std::map<std::string, std::string> values;
  static std::once_flag once;
  // Read at the first lookup the environment can't answer and not refreshed, so the shared testbed
  // must have written its file by then.
  std::call_once(once, [] { values = testbedlaunch::ReadEnvFile(TestbedDir() + "/testbed.env"); });
  return values;
}

std::string Launcher() { return SourceDir() + "/testbed/testbed.py"; }

// A fresh folder under the build tree's tmp/; empty when none could be made.
std::string MakeTestbedFolder() {
  const std::filesystem::path base = std::filesystem::path(BinaryDir()) / "tmp";
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  std::string templ = (base / "testbed.XXXXXX").string();
  return mkdtemp(templ.data()) ? templ : std::string();
}

}  // namespace

std::string TestbedDir() { return EnvOr("TESTBED_DIR", KELO_DEFAULT_TESTBED_DIR); }
std::string SourceDir() { return EnvOr("KELO_SOURCE_DIR", KELO_DEFAULT_SOURCE_DIR); }
std::string BinaryDir() { return EnvOr("KELO_BINARY_DIR", KELO_DEFAULT_BINARY_DIR); }

std::string TestbedValue(const std::string& key) {
  // Unlike in EnvOr, a variable set to nothing is an answer: it hides the file's value, and
  // TestbedPort then gives 0.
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
  return testbedlaunch::RunLauncher(Launcher(), args, TestbedDir());
}

PrivateTestbed::PrivateTestbed(const std::string& peers)
    : testbedlaunch::Testbed(Launcher(), MakeTestbedFolder()) {
  // Without a folder the launcher is not run and ok_ stays false.
  if (!dir().empty()) ok_ = Up(peers);
}

PrivateTestbed::~PrivateTestbed() {
  if (dir().empty()) return;
  // Has to come before the folder is removed, because the launcher works on that folder. The base
  // destructor's own Down then finds nothing started and does nothing.
  Down();
  std::error_code ec;
  std::filesystem::remove_all(dir(), ec);
}

}  // namespace testsupport
