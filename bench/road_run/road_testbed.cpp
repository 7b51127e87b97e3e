#include "road_testbed.h"

#include <httplib.h>

#include <cstdlib>
#include <filesystem>

namespace road {
namespace {

const char kLauncher[] = KELO_SOURCE_DIR "/testbed/testbed.py";

}  // namespace

Testbed::Testbed(const std::string& dir, const std::string& peers,
                 const std::map<std::string, std::string>& settings, int max_seconds)
    : testbedlaunch::Testbed(kLauncher, dir, dir + "/commands.log") {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The launcher reads its settings from its environment; this process has no other thread yet.
  setenv("KELO_TESTBED_MAX_SECONDS", std::to_string(max_seconds).c_str(), 1);
  for (const auto& [key, value] : settings) setenv(key.c_str(), value.c_str(), 1);
  ok_ = Up(peers);
  for (const auto& setting : settings) unsetenv(setting.first.c_str());
  unsetenv("KELO_TESTBED_MAX_SECONDS");
}

Testbed::Testbed(const std::string& dir)
    : testbedlaunch::Testbed(kLauncher, dir, dir + "/commands.log"), ok_(true) {}

nlohmann::json GetJson(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  auto res = client.Get(path.c_str());
  if (!res || res->status != 200) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

nlohmann::json PostJson(int port, const std::string& path, const nlohmann::json& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  auto res = client.Post(path.c_str(), body.dump(), "application/json");
  if (!res || res->status != 200) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

}  // namespace road
