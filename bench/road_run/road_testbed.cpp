#include "road_testbed.h"

#include <httplib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace road {
namespace {

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

Testbed::Testbed(const std::string& dir, const std::string& peers, const std::map<std::string, std::string>& settings,
                 int max_seconds)
    : dir_(dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  // The launcher reads its settings from its environment; this process has no other thread yet.
  setenv("KELO_TESTBED_MAX_SECONDS", std::to_string(max_seconds).c_str(), 1);
  for (const auto& [key, value] : settings) setenv(key.c_str(), value.c_str(), 1);
  ok_ = Command("up --peers " + peers) == 0;
  for (const auto& setting : settings) unsetenv(setting.first.c_str());
  unsetenv("KELO_TESTBED_MAX_SECONDS");
}

Testbed::~Testbed() {
  if (owned_) Command("down");
}

std::string Testbed::Value(const std::string& key) const {
  std::ifstream in(dir_ + "/testbed.env");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

int Testbed::Port(const std::string& key) const { return std::atoi(Value(key).c_str()); }

int Testbed::Command(const std::string& args) const {
  const std::string command = "python3 " + Quoted(std::string(KELO_SOURCE_DIR) + "/testbed/testbed.py") + " " + args +
                              " --dir " + Quoted(dir_) + " >>" + Quoted(dir_ + "/commands.log") + " 2>&1";
  const int rc = std::system(command.c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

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
