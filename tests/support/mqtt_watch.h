#pragma once
// A subscriber that watches MQTT topics on the test broker through mosquitto_sub (MQTT 5, retain
// flag as published), so tests see the bytes another client of the broker receives.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace testsupport {

struct MqttSeen {
  std::string topic;
  bool retained = false;
  std::string payload;
};

class MqttWatch {
 public:
  // Subscribes the topics on 127.0.0.1:port (anonymous listener); waits up to 10 s for the SUBACK.
  MqttWatch(int port, const std::vector<std::string>& topics);
  bool ready() const { return ready_; }
  // Every message so far, in arrival order.
  std::vector<MqttSeen> Messages() const;
  // Waits for a message on topic (arriving after `skip` earlier ones on any topic); false on time-out.
  bool WaitFor(const std::string& topic, std::chrono::milliseconds timeout, MqttSeen* out = nullptr,
               std::size_t skip = 0) const;

 private:
  std::unique_ptr<ChildProcess> sub_;
  bool ready_ = false;
};

// Publishes one raw payload (empty for none) with mosquitto_pub on 127.0.0.1:port; true on success.
bool MqttPublishRaw(int port, const std::string& topic, const std::string& payload);

}  // namespace testsupport
