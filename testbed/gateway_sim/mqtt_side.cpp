/*
 * Holds one subscription to the gateway's topic and turns what arrives there into handler calls.
 * Start makes the first connection in the caller's thread and only then launches the reconnect
 * thread. A later loss travels from OnLost through lost_ and state_cv_ to ReconnectLoop, which
 * connects again under mu_, the lock Publish also takes. Stop ends that thread before it destroys
 * the client.
 */
#include "mqtt_side.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>

#include "sio_json.h"

namespace gateway {

MqttSide::MqttSide(std::string gateway_id, Handler handler)
    : gateway_id_(std::move(gateway_id)), handler_(std::move(handler)) {}

MqttSide::~MqttSide() { Stop(); }

bool MqttSide::Start(const std::string& host, int port) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string uri = "tcp://" + host + ":" + std::to_string(port);
  // Not the gateway id itself: the broker would cut another client of that id (a test's stand-in).
  const std::string client_id = "gwsim-" + gateway_id_ + "-" + std::to_string(getpid());
  if (MQTTClient_create(&client_, uri.c_str(), client_id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
      MQTTCLIENT_SUCCESS) {
    client_ = nullptr;
    return false;
  }
  // Paho accepts callbacks only while the client is unconnected, so they are set before the first
  // connect.
  MQTTClient_setCallbacks(client_, this, &MqttSide::OnLost, &MqttSide::OnArrived, nullptr);
  // A failed first attempt starts no retries; the client stays allocated until Stop destroys it.
  if (!ConnectLocked()) return false;
  std::cout << "gateway_sim: mqtt subscribed to kelo/" << gateway_id_ << std::endl;
  reconnect_thread_ = std::thread([this] { ReconnectLoop(); });
  return true;
}

bool MqttSide::ConnectLocked() {
  MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
  options.keepAliveInterval = 20;
  // A clean session leaves no subscription behind at the broker, so every connect has to subscribe
  // again.
  options.cleansession = 1;
  options.connectTimeout = 5;
  if (MQTTClient_connect(client_, &options) != MQTTCLIENT_SUCCESS) return false;
  const std::string topic = "kelo/" + gateway_id_;
  if (MQTTClient_subscribe(client_, topic.c_str(), 0) != MQTTCLIENT_SUCCESS) {
    MQTTClient_disconnect(client_, 1000);
    return false;
  }
  connected_ = true;
  return true;
}

void MqttSide::ReconnectLoop() {
  constexpr int kFirstRetryMs = 1000;
  constexpr int kMaxRetryMs = 15000;
  int interval_ms = kFirstRetryMs;
  std::unique_lock<std::mutex> state(state_mu_);
  while (!stop_) {
    if (!lost_) {
      state_cv_.wait(state);
      continue;
    }
    // The predicate tests stop_ alone: another loss does not shorten the delay, but Stop ends it
    // at once. Repeated failures give delays of 1000, 2000, 4000, 8000 and then 15000 ms, since
    // 16000 is capped.
    if (state_cv_.wait_for(state, std::chrono::milliseconds(interval_ms), [this] { return stop_; })) break;
    // Cleared before the attempt, so a loss right after a successful one is not forgotten.
    lost_ = false;
    // An attempt can block for seconds, and OnLost needs state_mu_ to record a loss meanwhile.
    state.unlock();
    bool ok = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ok = client_ != nullptr && ConnectLocked();
    }
    if (ok) {
      std::cout << "gateway_sim: mqtt reconnected, subscribed to kelo/" << gateway_id_ << std::endl;
    } else {
      std::cout << "gateway_sim: mqtt reconnect failed, next attempt in "
                << std::min(interval_ms * 2, kMaxRetryMs) << " ms" << std::endl;
    }
    state.lock();
    if (ok) {
      interval_ms = kFirstRetryMs;
    } else {
      // Without this the next pass would sleep until another OnLost, which a failed attempt need
      // not bring.
      lost_ = true;
      interval_ms = std::min(interval_ms * 2, kMaxRetryMs);
    }
  }
}

bool MqttSide::Publish(const std::string& target, int type, const std::string& msg) {
  const std::string envelope =
      nlohmann::json{{"target", target}, {"source", gateway_id_}, {"type", type}, {"msg", msg}}.dump();
  const std::string topic = "kelo/" + target;
  std::lock_guard<std::mutex> lock(mu_);
  if (!client_ || !connected_) return false;
  MQTTClient_message message = MQTTClient_message_initializer;
  message.payload = const_cast<char*>(envelope.data());
  message.payloadlen = static_cast<int>(envelope.size());
  message.qos = 0;
  // At QoS 0 success means the client took the message, not that a subscriber received it.
  return MQTTClient_publishMessage(client_, topic.c_str(), &message, nullptr) == MQTTCLIENT_SUCCESS;
}

void MqttSide::Stop() {
  {
    std::lock_guard<std::mutex> state(state_mu_);
    stop_ = true;
  }
  state_cv_.notify_all();
  // Joined before mu_ is taken, because the thread may need mu_ to finish its attempt; joining
  // under the lock could deadlock.
  if (reconnect_thread_.joinable()) reconnect_thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  if (!client_) return;
  if (connected_) MQTTClient_disconnect(client_, 1000);
  connected_ = false;
  MQTTClient_destroy(&client_);
  client_ = nullptr;
}

int MqttSide::OnArrived(void* context, char* topic, int, MQTTClient_message* message) {
  auto* self = static_cast<MqttSide*>(context);
  // The payload has a length and no promised terminator, so it is copied by size before Paho's
  // buffers are freed.
  const std::string payload(static_cast<const char*>(message->payload),
                            static_cast<size_t>(message->payloadlen));
  MQTTClient_freeMessage(&message);
  MQTTClient_free(topic);
  const nlohmann::json envelope = gateway::ParseOutside(payload, "MQTT payload");
  // Returning 1 tells Paho the message is dealt with; 0 would have it delivered again, which
  // cannot help a malformed envelope.
  if (!envelope.is_object() || !envelope.contains("type") || !envelope["type"].is_number_integer()) return 1;
  const std::string source = envelope.contains("source") && envelope["source"].is_string()
                                 ? envelope["source"].get<std::string>()
                                 : "";
  const std::string msg = envelope.contains("msg") && envelope["msg"].is_string()
                              ? envelope["msg"].get<std::string>()
                              : std::string();
  // Runs on Paho's callback thread with neither mutex held, so the handler can call Publish.
  self->handler_(source, envelope["type"].get<int>(), msg);
  return 1;
}

void MqttSide::OnLost(void* context, char* cause) {
  auto* self = static_cast<MqttSide*>(context);
  self->connected_ = false;
  std::cout << "gateway_sim: mqtt connection lost" << (cause ? std::string(": ") + cause : std::string())
            << std::endl;
  {
    std::lock_guard<std::mutex> state(self->state_mu_);
    self->lost_ = true;
  }
  self->state_cv_.notify_all();
}

}  // namespace gateway
