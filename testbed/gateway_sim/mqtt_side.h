#pragma once
// The gateway simulator's MQTT client: it subscribes to the gateway id's topic ("kelo/<id>"), hands
// every envelope {"target","source","type","msg"} addressed to it on, and publishes envelopes from
// the gateway id to an operator's topic. Paho's synchronous client with its callback thread.
// A lost connection is re-established as the library does it: the first attempt 1 s after the
// loss, then at twice the interval up to 15 s, each with the subscription made again.
#include <MQTTClient.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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
  // Connects and subscribes; mu_ held.
  bool ConnectLocked();
  void ReconnectLoop();

  const std::string gateway_id_;
  Handler handler_;
  std::mutex mu_;  // guards client_, connecting and publishing
  MQTTClient client_ = nullptr;
  std::atomic<bool> connected_{false};

  // The reconnection, guarded by state_mu_ (never held while Paho is called).
  std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool lost_ = false;
  bool stop_ = false;
  std::thread reconnect_thread_;
};

}  // namespace gateway
