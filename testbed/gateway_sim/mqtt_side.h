#pragma once
// The gateway simulator's MQTT client: it subscribes to the gateway id's topic ("kelo/<id>"), hands
// every envelope {"target","source","type","msg"} addressed to it on, and publishes envelopes from
// the gateway id to an operator's topic. Paho's synchronous client with its callback thread.
#include <MQTTClient.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace gateway {

class MqttSide {
 public:
  // (source, envelope type, msg)
  using Handler = std::function<void(const std::string&, int, const std::string&)>;

  MqttSide(std::string gateway_id, Handler handler);
  ~MqttSide();
  MqttSide(const MqttSide&) = delete;
  MqttSide& operator=(const MqttSide&) = delete;

  // Connects to the broker at host:port and subscribes; false when either fails.
  bool Start(const std::string& host, int port);
  // One envelope from the gateway id to target's topic; false when not connected or refused.
  bool Publish(const std::string& target, int type, const std::string& msg);
  void Stop();
  bool connected() const { return connected_; }

 private:
  static int OnArrived(void* context, char* topic, int topic_length, MQTTClient_message* message);
  static void OnLost(void* context, char* cause);

  const std::string gateway_id_;
  Handler handler_;
  std::mutex mu_;  // guards client_ and publishing
  MQTTClient client_ = nullptr;
  std::atomic<bool> connected_{false};
};

}  // namespace gateway
