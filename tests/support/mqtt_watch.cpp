#include "mqtt_watch.h"

#include <cstdlib>

namespace testsupport {
namespace {

constexpr char kMarker[] = "MSG ";

bool ParseSeen(const std::string& line, MqttSeen* out) {
  if (line.compare(0, sizeof kMarker - 1, kMarker) != 0) return false;
  std::size_t a = sizeof kMarker - 1;
  std::size_t b = line.find(' ', a);
  if (b == std::string::npos) return false;
  std::size_t c = line.find(' ', b + 1);
  if (c == std::string::npos) return false;
  out->topic = line.substr(a, b - a);
  out->retained = line.substr(b + 1, c - b - 1) == "1";
  std::string hex = line.substr(c + 1);
  out->payload.clear();
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out->payload.push_back(static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return true;
}

}  // namespace

MqttWatch::MqttWatch(int port, const std::vector<std::string>& topics) {
  std::vector<std::string> argv = {"stdbuf",
                                   "-oL",
                                   "mosquitto_sub",
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(port),
                                   "-V",
                                   "mqttv5",
                                   "--retain-as-published",
                                   "-F",
                                   std::string(kMarker) + "%t %r %x",
                                   "-d"};
  for (const std::string& t : topics) {
    argv.push_back("-t");
    argv.push_back(t);
  }
  sub_ = std::make_unique<ChildProcess>(argv);
  ready_ = sub_->started() && sub_->WaitForText("received SUBACK", std::chrono::seconds(10)) >= 0;
}

std::vector<MqttSeen> MqttWatch::Messages() const {
  std::vector<MqttSeen> seen;
  MqttSeen m;
  for (const std::string& line : sub_->Lines()) {
    if (ParseSeen(line, &m)) seen.push_back(m);
  }
  return seen;
}

bool MqttWatch::WaitFor(const std::string& topic, std::chrono::milliseconds timeout, MqttSeen* out,
                        std::size_t skip) const {
  std::size_t count = 0;
  int index = sub_->WaitForLine(
      [&](const std::string& line) {
        MqttSeen m;
        if (!ParseSeen(line, &m)) return false;
        if (count++ < skip || m.topic != topic) return false;
        if (out) *out = m;
        return true;
      },
      timeout);
  return index >= 0;
}

bool MqttPublishRaw(int port, const std::string& topic, const std::string& payload) {
  std::vector<std::string> argv = {"mosquitto_pub",      "-h", "127.0.0.1", "-p",
                                   std::to_string(port), "-t", topic};
  if (payload.empty()) {
    argv.push_back("-n");
  } else {
    argv.push_back("-m");
    argv.push_back(payload);
  }
  ChildProcess pub(argv);
  if (!pub.started()) return false;
  pub.WaitForLine([](const std::string&) { return false; }, std::chrono::seconds(10));  // until it ends
  int status = pub.KillAndWait(0);
  return status == 0;
}

}  // namespace testsupport
