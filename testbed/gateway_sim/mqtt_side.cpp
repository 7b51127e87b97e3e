#include "mqtt_side.h"

#include <unistd.h>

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
  MQTTClient_setCallbacks(client_, this, &MqttSide::OnLost, &MqttSide::OnArrived, nullptr);
  MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
  options.keepAliveInterval = 20;
  options.cleansession = 1;
  options.connectTimeout = 5;
  if (MQTTClient_connect(client_, &options) != MQTTCLIENT_SUCCESS) return false;
  const std::string topic = "kelo/" + gateway_id_;
  if (MQTTClient_subscribe(client_, topic.c_str(), 0) != MQTTCLIENT_SUCCESS) return false;
  connected_ = true;
  std::cout << "gateway_sim: mqtt subscribed to " << topic << std::endl;
  return true;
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
  return MQTTClient_publishMessage(client_, topic.c_str(), &message, nullptr) == MQTTCLIENT_SUCCESS;
}

void MqttSide::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!client_) return;
  if (connected_) MQTTClient_disconnect(client_, 1000);
  connected_ = false;
  MQTTClient_destroy(&client_);
  client_ = nullptr;
}

int MqttSide::OnArrived(void* context, char* topic, int, MQTTClient_message* message) {
  auto* self = static_cast<MqttSide*>(context);
  const std::string payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  MQTTClient_freeMessage(&message);
  MQTTClient_free(topic);
  const nlohmann::json envelope = gateway::ParseOutside(payload, "MQTT payload");
  if (!envelope.is_object() || !envelope.contains("type") || !envelope["type"].is_number_integer()) return 1;
  const std::string source = envelope.value("source", std::string());
  const std::string msg = envelope.contains("msg") && envelope["msg"].is_string() ? envelope["msg"].get<std::string>()
                                                                                 : std::string();
  self->handler_(source, envelope["type"].get<int>(), msg);
  return 1;
}

void MqttSide::OnLost(void* context, char* cause) {
  auto* self = static_cast<MqttSide*>(context);
  self->connected_ = false;
  std::cout << "gateway_sim: mqtt connection lost" << (cause ? std::string(": ") + cause : std::string())
            << std::endl;
}

}  // namespace gateway
