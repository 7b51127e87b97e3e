// The process-wide MQTT client of the wrapper: creation, connection, subscription, publishing,
// the callbacks of the MQTT library, and the wrapper's own reconnection.
//
// Reconnection is driven here rather than by the library's automatic reconnect, because the
// reconnecting CONNECT must carry a different will ("reconnect_force_login", retained) than the
// first one, and the library offers no way to swap the will before its own reconnection. The
// timing is the library's: first attempt 1 s after the loss, then the interval doubles up to 15 s.
//
// Lifetime and locks:
// - g_life_mutex serialises KMQTT_initClient and KMQTT_deInit.
// - g_client_mutex guards g_client; a send holds it while it publishes, and a client is detached
//   under it before it is released, so no send or callback ever reaches a released client.
// - The library's callbacks carry the client's generation, not a pointer, and look the client up
//   under g_client_mutex.
// - g_callback_mutex (recursive) is held while the event and message callbacks run; KMQTT_deInit
//   clears them under it, so once it returns no callback reaches the signal client.
#include <MQTTAsync.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "signal/kmqtt_bind.h"
#include "signal/kmqtt_envelope.h"
#include "signal/kmqtt_log.h"
#include "signal/kmqtt_server_list.h"
#include "signal/kmqtt_wrapper.h"

namespace {

constexpr int kKeepAliveSeconds = 10;
constexpr int kConnectTimeoutSeconds = 30;
constexpr int kMaxInflight = 65535;
constexpr int kMinRetryMs = 1000;
constexpr int kMaxRetryMs = 15000;
constexpr int kWaitRounds = 7;  // connect and subscription: up to 7 waits of 1000 ms
constexpr int kWaitStepMs = 1000;
constexpr int kConnectTimeoutResult = 6;
constexpr int kSubscribeTimeoutResult = 1;
constexpr char kTopicPrefix[] = "kelo/";
constexpr char kWillTopic[] = "force_login";
constexpr char kReconnectWillTopic[] = "reconnect_force_login";
// MQTT version 0 lets the library try 3.1.1 first.
constexpr int kFirstTriedMqttVersion = MQTTVERSION_3_1_1;
constexpr int kConnackBadProtocolVersion = 1;  // CONNACK: unacceptable protocol version
// The MQTT library's out-of-memory code.
constexpr int kOutOfMemory = -99;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct KmqttClient {
  uint64_t generation = 0;
  MQTTAsync handle = nullptr;
  std::string uri;
  std::string tls_host;  // the configured host, checked against the server certificate
  std::string ca_path;
  bool use_ssl = false;
  bool has_user = false;
  std::string user_name;
  bool has_password = false;
  std::string password;
  int keep_alive = kKeepAliveSeconds;
  int mqtt_version = 0;
  // With the default version the wrapper asks for 3.1.1 itself and drops to 3.1 after a broker
  // refused the protocol version. Leaving the choice to the library would let it start a 3.1
  // attempt of its own after a lost connection, racing the wrapper's reconnection (and its will).
  bool use_v31 = false;
  int force_login = 0;
  // The bind list as given (logged at every initial connection); the list in use lives with the
  // connect hook (kmqtt_bind.h).
  struct GivenBind {
    bool has_address;
    std::string address;
    int port;
  };
  std::vector<GivenBind> bind_given;

  // Connection progress, written by the library's callbacks.
  std::mutex state_mutex;
  std::condition_variable state_cond;
  int connected = 0;
  int subscribed = 0;
  int connect_failure = 0;
  bool ever_connected = false;

  // The wrapper's reconnection, guarded by state_mutex and run by reconnect_thread.
  bool stop = false;
  bool retrying = false;
  bool attempt_in_flight = false;
  bool reconnect_now = false;
  int64_t last_failure_ms = 0;
  int interval_ms = kMinRetryMs;
  std::thread reconnect_thread;
};

std::mutex g_life_mutex;
std::mutex g_client_mutex;
std::unique_ptr<KmqttClient> g_client;  // guarded by g_client_mutex
std::string g_client_id;                // guarded by g_client_mutex
uint64_t g_next_generation = 1;         // guarded by g_client_mutex
// On when the library is loaded; every initialisation sets it from its CA path.
int g_use_ssl = 1;  // guarded by g_life_mutex

std::recursive_mutex g_callback_mutex;
KMQTT_EventFn g_event_fn = nullptr;
void* g_event_user = nullptr;
KMQTT_MessageFn g_message_fn = nullptr;
void* g_message_user = nullptr;

void* ContextOf(uint64_t generation) { return reinterpret_cast<void*>(static_cast<uintptr_t>(generation)); }

// The current client when it is the one of this context. Call with g_client_mutex held.
KmqttClient* FindLocked(void* context) {
  KmqttClient* c = g_client.get();
  if (c && ContextOf(c->generation) == context) return c;
  return nullptr;
}

// Runs change(c) on the client of this context with g_client_mutex and then the client's
// state_mutex held, and wakes the state's waiters after it; false, with nothing run, when the
// context is not the current client's.
template <typename Change>
bool ChangeClientState(void* context, Change&& change) {
  std::lock_guard<std::mutex> lock(g_client_mutex);
  KmqttClient* c = FindLocked(context);
  if (!c) return false;
  std::lock_guard<std::mutex> state(c->state_mutex);
  change(c);
  c->state_cond.notify_all();
  return true;
}

const char* FailureText(MQTTAsync_failureData* response) {
  if (!response) return "none";
  if (response->message) return response->message;
  return MQTTAsync_strerror(response->code);
}

// Library lines of error level and above become wrapper error lines; the rest is dropped.
void KMQTT_onTrace(enum MQTTASYNC_TRACE_LEVELS level, char* message) {
  if (static_cast<int>(level) > 4 && message) KMQTT_log(KMQTT_LOG_ERROR, "mqtt:%s", message);
}

void RaiseEvent(int state, const char* missing_line) {
  std::lock_guard<std::recursive_mutex> lock(g_callback_mutex);
  if (g_event_fn) {
    g_event_fn(g_event_user, "", 0, state);
  } else if (missing_line) {
    KMQTT_log(KMQTT_LOG_ERROR, "%s", missing_line);
  }
}

void KMQTT_onSubscribed(void* context, MQTTAsync_successData* response) {
  KMQTT_log(KMQTT_LOG_INFO, "subscribe success");
  if (!ChangeClientState(context, [](KmqttClient* c) { c->subscribed = 1; })) return;
  RaiseEvent(KMQTT_EVENT_SUBSCRIBED, nullptr);
}

void KMQTT_onSubscribeFailure(void* context, MQTTAsync_failureData* response) {
  KMQTT_log(KMQTT_LOG_ERROR, "onSubscribeFailure, return code: %s", FailureText(response));
}

// Subscribes "kelo/<client id>". Call with g_client_mutex held.
int KMQTT_subscribeLocked(KmqttClient* c) {
  {
    std::lock_guard<std::mutex> state(c->state_mutex);
    c->subscribed = 0;
  }
  std::string topic = std::string(kTopicPrefix) + g_client_id;
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = KMQTT_onSubscribed;
  opts.onFailure = KMQTT_onSubscribeFailure;
  opts.context = ContextOf(c->generation);
  KMQTT_log(KMQTT_LOG_INFO, "subscribe to topic: %s", topic.c_str());
  int rc = MQTTAsync_subscribe(c->handle, topic.c_str(), 0, &opts);
  if (rc != MQTTASYNC_SUCCESS)
    KMQTT_log(KMQTT_LOG_ERROR, "failed to start subscribe, return code %s", MQTTAsync_strerror(rc));
  return 0;
}

void OnConnectedCommon(void* context) {
  std::lock_guard<std::mutex> lock(g_client_mutex);
  KmqttClient* c = FindLocked(context);
  if (!c) return;
  {
    std::lock_guard<std::mutex> state(c->state_mutex);
    c->connected = 1;
    c->ever_connected = true;
    c->retrying = false;
    c->attempt_in_flight = false;
    c->interval_ms = kMinRetryMs;
    c->state_cond.notify_all();
  }
  KMQTT_subscribeLocked(c);
}

void KMQTT_onConnected(void* context, MQTTAsync_successData* response) {
  KMQTT_log(KMQTT_LOG_INFO, "connect success");
  OnConnectedCommon(context);
}

void KMQTT_onReconnected(void* context, char* cause) {
  KMQTT_log(KMQTT_LOG_INFO, "reconnect success, %s", cause ? cause : "");
  OnConnectedCommon(context);
}

void KMQTT_onReconnectSuccess(void* context, MQTTAsync_successData* response) {
  char cause[] = "automatic reconnect";
  KMQTT_onReconnected(context, cause);
}

void KMQTT_onConnectFailure(void* context, MQTTAsync_failureData* response) {
  KMQTT_log(KMQTT_LOG_ERROR, "onConnectFailure, return code: %s", FailureText(response));
  ChangeClientState(context, [response](KmqttClient* c) {
    c->connected = 0;
    c->subscribed = 0;
    c->connect_failure = response ? response->code : MQTTASYNC_FAILURE;
    if (c->connect_failure == 0) c->connect_failure = MQTTASYNC_FAILURE;
    if (c->mqtt_version == 0 && c->connect_failure == kConnackBadProtocolVersion) c->use_v31 = true;
  });
}

// A failed reconnection: the next attempt comes after twice the interval, at most 15 s.
void KMQTT_onReconnectFailure(void* context, MQTTAsync_failureData* response) {
  KMQTT_onConnectFailure(context, response);
  ChangeClientState(context, [](KmqttClient* c) {
    c->attempt_in_flight = false;
    c->last_failure_ms = NowMs();
    c->interval_ms = std::min(c->interval_ms * 2, kMaxRetryMs);
  });
}

void KMQTT_onConnectionLost(void* context, char* cause) {
  KMQTT_log(KMQTT_LOG_ERROR, "connection lost, cause: %s", cause ? cause : "");
  const bool current = ChangeClientState(context, [](KmqttClient* c) {
    c->connected = 0;
    c->subscribed = 0;
    if (c->ever_connected && !c->stop) {
      c->retrying = true;
      c->attempt_in_flight = false;
      c->last_failure_ms = NowMs();
      c->interval_ms = kMinRetryMs;
    }
  });
  if (!current) return;
  RaiseEvent(KMQTT_EVENT_CONNECTION_LOST, "no event callback function registered for connectionLost");
}

int KMQTT_onMessageArrived(void* context, char* topic_name, int topic_length, MQTTAsync_message* message) {
  bool current = false;
  {
    std::lock_guard<std::mutex> lock(g_client_mutex);
    current = FindLocked(context) != nullptr;
  }
  if (current && message) {
    char target[kKmqttPeerIdBuffer] = {0};
    char source[kKmqttPeerIdBuffer] = {0};
    int type = 0;
    char* msg = nullptr;
    const char* payload = static_cast<const char*>(message->payload);
    if (KMQTT_unpackMessage(target, source, &type, &msg, payload ? payload : "",
                            payload ? message->payloadlen : 0) != 0) {
      KMQTT_log(KMQTT_LOG_ERROR, "failed to parse message");
    } else {
      std::lock_guard<std::recursive_mutex> cb(g_callback_mutex);
      if (g_message_fn) {
        g_message_fn(g_message_user, msg, static_cast<int>(std::strlen(msg)), source,
                     static_cast<int>(std::strlen(source)), type);
      } else {
        KMQTT_log(KMQTT_LOG_ERROR, "no message arrived callback registered");
      }
    }
    std::free(msg);
  }
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic_name);
  return 1;
}

void KMQTT_onPublished(void* context, MQTTAsync_successData* response) {
  KMQTT_log(KMQTT_LOG_NOTICE, "pub success token %d\n", response ? response->token : 0);
}

void KMQTT_onPublishFailure(void* context, MQTTAsync_failureData* response) {
  if (!response) {
    KMQTT_log(KMQTT_LOG_ERROR, "onPublishFailure none");
    return;
  }
  KMQTT_log(KMQTT_LOG_ERROR, "onPublishFailure, token %d return code: %s", response->token,
            FailureText(response));
}

int AttemptMqttVersion(const KmqttClient* c) {
  if (c->mqtt_version != 0) return c->mqtt_version;
  return c->use_v31 ? MQTTVERSION_3_1 : kFirstTriedMqttVersion;
}

// Starts one connection attempt; the first one with the will "force_login" (when asked for),
// every reconnection with "reconnect_force_login" retained.
int StartConnectAttempt(KmqttClient* c, bool reconnect) {
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.struct_version = 8;
  opts.keepAliveInterval = c->keep_alive;
  opts.cleansession = 1;
  opts.maxInflight = kMaxInflight;
  opts.connectTimeout = kConnectTimeoutSeconds;
  opts.retryInterval = 0;
  opts.MQTTVersion = AttemptMqttVersion(c);
  opts.automaticReconnect = 0;  // the wrapper reconnects itself, with the second will
  opts.username = c->has_user ? c->user_name.c_str() : nullptr;
  opts.password = c->has_password ? c->password.c_str() : nullptr;
  opts.context = ContextOf(c->generation);
  opts.onSuccess = reconnect ? KMQTT_onReconnectSuccess : KMQTT_onConnected;
  opts.onFailure = reconnect ? KMQTT_onReconnectFailure : KMQTT_onConnectFailure;

  // A will without payload: the library wants a message text, and an empty one gives the same
  // packet (topic, zero-length payload).
  MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
  will.message = "";
  will.qos = 0;
  if (reconnect) {
    will.topicName = kReconnectWillTopic;
    will.retained = 1;
    opts.will = &will;
  } else if (c->force_login != 0) {
    will.topicName = kWillTopic;
    will.retained = c->force_login;
    opts.will = &will;
  }

  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  if (c->use_ssl) {
    ssl.trustStore = c->ca_path.c_str();
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;  // the server's name (or address) must match its certificate
    opts.ssl = &ssl;
  }
  MQTTAsync_setTraceCallback(KMQTT_onTrace);
  KMQTT_log(KMQTT_LOG_ERROR, "mqtt:Connecting to serverURI %s with MQTT version %d", c->uri.c_str(),
            AttemptMqttVersion(c));
  return MQTTAsync_connect(c->handle, &opts);
}

// The reconnection loop of one client: waits for a loss, then attempts at the retry interval.
void ReconnectLoop(KmqttClient* c) {
  std::unique_lock<std::mutex> lock(c->state_mutex);
  while (!c->stop) {
    if (!c->retrying || c->attempt_in_flight) {
      c->state_cond.wait(lock);
      continue;
    }
    int64_t since_failure = NowMs() - c->last_failure_ms;
    if (!c->reconnect_now && since_failure < c->interval_ms) {
      c->state_cond.wait_for(lock, std::chrono::milliseconds(c->interval_ms - since_failure));
      continue;
    }
    KMQTT_log(KMQTT_LOG_ERROR, "mqtt:Auto Reconnect reconnectNow %d failtime %lld internal %llu\n",
              c->reconnect_now ? 1 : 0, static_cast<long long>(since_failure),
              static_cast<unsigned long long>(c->interval_ms));
    KMQTT_log(KMQTT_LOG_ERROR, "mqtt:reconnect with new will message %s\n", kReconnectWillTopic);
    KMQTT_log(KMQTT_LOG_ERROR, "mqtt:Automatically attempting to reconnect");
    c->reconnect_now = false;
    c->attempt_in_flight = true;
    c->connect_failure = 0;
    lock.unlock();
    int rc = StartConnectAttempt(c, true);
    lock.lock();
    if (rc != MQTTASYNC_SUCCESS) {
      KMQTT_log(KMQTT_LOG_ERROR, "failed to start mqtt connect, return code %s", MQTTAsync_strerror(rc));
      c->attempt_in_flight = false;
      c->last_failure_ms = NowMs();
      c->interval_ms = std::min(c->interval_ms * 2, kMaxRetryMs);
    }
  }
}

// Stops the reconnection and releases a client that is no longer reachable through g_client.
void ReleaseDetached(std::unique_ptr<KmqttClient> c) {
  if (!c) return;
  {
    std::lock_guard<std::mutex> state(c->state_mutex);
    c->stop = true;
    c->state_cond.notify_all();
  }
  if (c->reconnect_thread.joinable()) c->reconnect_thread.join();
  if (c->handle) MQTTAsync_destroy(&c->handle);
  KmqttBindDisarm();
}

std::unique_ptr<KmqttClient> DetachClient() {
  std::lock_guard<std::mutex> lock(g_client_mutex);
  return std::move(g_client);
}

// Waits until pred() holds or the failure code is set, in up to 7 steps of 1000 ms.
// Returns 0 when pred() held, the failure code, or timeout_result.
template <typename Pred>
int WaitForState(KmqttClient* c, Pred pred, const char* wait_line, bool stop_on_failure,
                 const char* timeout_line, int timeout_result) {
  std::unique_lock<std::mutex> lock(c->state_mutex);
  for (int round = 0; round < kWaitRounds; ++round) {
    if (pred()) return 0;
    if (wait_line) KMQTT_log(KMQTT_LOG_INFO, "%s", wait_line);
    if (stop_on_failure && c->connect_failure != 0) return c->connect_failure;
    c->state_cond.wait_for(lock, std::chrono::milliseconds(kWaitStepMs),
                           [&] { return pred() || (stop_on_failure && c->connect_failure != 0); });
  }
  if (pred()) return 0;
  if (stop_on_failure && c->connect_failure != 0) return c->connect_failure;
  KMQTT_log(KMQTT_LOG_ERROR, "%s", timeout_line);
  return timeout_result;
}

// Paho tears its process-wide state down (its trace buffer among it) when the last client is
// destroyed, without joining its receive thread, which may still be writing a trace entry into that
// buffer: a use after free. One client that is created once, never connected and never destroyed
// keeps that state for the life of the process; Paho's two threads stay as well, idle.
void KeepPahoStateAlive() {
  static const bool kept = [] {
    MQTTAsync sentinel = nullptr;
    const int rc = MQTTAsync_create(&sentinel, "tcp://127.0.0.1:1", "kelo-process-client",
                                    MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
      KMQTT_log(KMQTT_LOG_ERROR, "failed to create the process client, return code: %s",
                MQTTAsync_strerror(rc));
    }
    return rc == MQTTASYNC_SUCCESS;
  }();
  (void)kept;
}

int KMQTT_connect(KmqttClient* c) {
  KMQTT_log(KMQTT_LOG_INFO, "keepalive %d seconds", c->keep_alive);
  KMQTT_log(KMQTT_LOG_NOTICE, "notice use_ssl %d, force_login %d, bind_size %d", c->use_ssl ? 1 : 0,
            c->force_login, static_cast<int>(c->bind_given.size()));
  for (const auto& bind : c->bind_given) {
    KMQTT_log(KMQTT_LOG_NOTICE, "notice bind_ip %s, bind_port %d",
              bind.has_address ? bind.address.c_str() : "(null)", bind.port);
  }
  int rc = StartConnectAttempt(c, false);
  if (rc != MQTTASYNC_SUCCESS) {
    KMQTT_log(KMQTT_LOG_ERROR, "failed to start mqtt connect, return code %s", MQTTAsync_strerror(rc));
    return rc;
  }
  return WaitForState(
      c, [c] { return c->connected != 0; }, "wait for connect complete...", true, "conect timeout",
      kConnectTimeoutResult);
}

// A bind list as the caller gives it: count parallel addresses and ports.
struct BindRequest {
  const char* const* addresses = nullptr;
  const int* ports = nullptr;
  int count = 0;
};

int KMQTT_createClient(const char* client_id, const KmqttServerEntry& entry, const char* ca_path,
                       const char* user_name, const char* password, const BindRequest& bind,
                       int force_login) {
  if (!KmqttCheckHost(entry.host) || !KmqttCheckPort(entry.port)) return -1;
  ReleaseDetached(DetachClient());

  auto c = std::make_unique<KmqttClient>();
  c->use_ssl = g_use_ssl != 0;
  c->has_user = user_name != nullptr;
  c->user_name = user_name ? user_name : "";
  c->has_password = password != nullptr;
  c->password = password ? password : "";
  c->ca_path = ca_path ? ca_path : "";
  c->force_login = force_login;
  std::vector<KmqttBindEntry> bind_list;
  try {
    if (bind.addresses && bind.count > 0) {
      for (int i = 0; i < bind.count; ++i) {
        const char* address = bind.addresses[i];
        c->bind_given.push_back({address != nullptr, address ? address : "", bind.ports ? bind.ports[i] : 0});
      }
    }
    bind_list = KmqttMakeBindList(bind.addresses, bind.ports, bind.count);
  } catch (const std::bad_alloc&) {
    KMQTT_log(KMQTT_LOG_ERROR, "failed to copy the bind list, return code: %d", kOutOfMemory);
    return kOutOfMemory;
  }
  c->tls_host = entry.name.empty() ? entry.host : entry.name;
  // Over TLS the configured name stays in the address so that the certificate is checked against
  // it; the library connects to its IPv4 address.
  c->uri = (c->use_ssl ? "ssl://" + c->tls_host : entry.host) + ":" + entry.port;

  MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
  create.struct_version = 2;
  create.sendWhileDisconnected = 1;
  create.maxBufferedMessages = 100;
  create.MQTTVersion = 0;
  create.allowDisconnectedSendAtAnyTime = 0;
  create.deleteOldestMessages = 0;
  create.restoreMessages = 1;
  create.persistQoS0 = 1;
  KeepPahoStateAlive();
  int rc = MQTTAsync_createWithOptions(&c->handle, c->uri.c_str(), client_id, MQTTCLIENT_PERSISTENCE_NONE,
                                       nullptr, &create);
  if (rc != MQTTASYNC_SUCCESS) {
    KMQTT_log(KMQTT_LOG_ERROR, "failed to create mqtt client, return code: %s", MQTTAsync_strerror(rc));
    c->handle = nullptr;
    return rc;
  }
  KmqttClient* raw = c.get();
  {
    std::lock_guard<std::mutex> lock(g_client_mutex);
    c->generation = g_next_generation++;
    g_client = std::move(c);
  }
  rc = MQTTAsync_setCallbacks(raw->handle, ContextOf(raw->generation), KMQTT_onConnectionLost,
                              KMQTT_onMessageArrived, nullptr);
  if (rc != MQTTASYNC_SUCCESS) {
    KMQTT_log(KMQTT_LOG_ERROR, "failed to set callback function, return code: %d", rc);
    return rc;
  }
  raw->reconnect_thread = std::thread(ReconnectLoop, raw);
  // Every connection attempt of this client takes the next bind entry, from entry 0 on; the
  // wrapper's own reconnections go on through the list.
  KmqttBindArm(entry.host, entry.port, std::move(bind_list));
  rc = KMQTT_connect(raw);
  if (rc != 0) {
    KMQTT_log(KMQTT_LOG_ERROR, "failed to set cconnect, return code: %d", rc);
    return rc;
  }
  return WaitForState(
      raw, [raw] { return raw->subscribed != 0; }, nullptr, false, "subscribe timeout",
      kSubscribeTimeoutResult);
}

int KMQTT_publishLocked(KmqttClient* c, const char* target, int length, const char* text) {
  std::string topic = std::string(kTopicPrefix) + target;
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = KMQTT_onPublished;
  opts.onFailure = KMQTT_onPublishFailure;
  opts.context = nullptr;
  int rc = MQTTAsync_send(c->handle, topic.c_str(), length, text, 0, 0, &opts);
  KMQTT_log(KMQTT_LOG_NOTICE, "publish token %d, msg %s\n", opts.token, text);
  if (rc != MQTTASYNC_SUCCESS)
    KMQTT_log(KMQTT_LOG_ERROR, "error from MQTTAsync_send: %s", MQTTAsync_strerror(rc));
  return rc;
}

int KMQTT_disconnect(KmqttClient* c) {
  MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
  opts.timeout = 0;
  opts.onSuccess = [](void*, MQTTAsync_successData*) {};
  int rc = MQTTAsync_disconnect(c->handle, &opts);
  if (rc != MQTTASYNC_SUCCESS) KMQTT_log(KMQTT_LOG_ERROR, "failed to disconnect mqtt");
  return rc;
}

// Stores a callback and its user pointer under the callback lock; -1 for a null callback. The
// lines name the registering function (`name`).
template <typename Fn>
int KMQTT_registerCallback(const char* name, void* user, Fn fn, Fn* fn_slot, void** user_slot) {
  if (!fn) {
    KMQTT_log(KMQTT_LOG_ERROR, "%s set error", name);
    return -1;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(g_callback_mutex);
    *fn_slot = fn;
    *user_slot = user;
  }
  KMQTT_log(KMQTT_LOG_INFO, "%s set ok", name);
  return 0;
}

}  // namespace

int KMQTT_registerEvent(void* user, KMQTT_EventFn fn) {
  return KMQTT_registerCallback("KMQTT_registerEvent", user, fn, &g_event_fn, &g_event_user);
}

int KMQTT_registerMessageCallback(void* user, KMQTT_MessageFn fn) {
  return KMQTT_registerCallback("KMQTT_registerMessageCallback", user, fn, &g_message_fn, &g_message_user);
}

int KMQTT_initClient(const char* client_id, const char* const* servers, int count, const char* ca_path,
                     const char* user_name, const char* password, int force_login) {
  return KMQTT_initClient(client_id, servers, count, ca_path, user_name, password, nullptr, nullptr, 0,
                          force_login);
}

int KMQTT_initClient(const char* client_id, const char* const* servers, int count, const char* ca_path,
                     const char* user_name, const char* password, const char* bind_ip, int bind_port,
                     int force_login) {
  const char* const bind_ips[] = {bind_ip};
  const int bind_ports[] = {bind_port};
  return KMQTT_initClient(client_id, servers, count, ca_path, user_name, password, bind_ips, bind_ports, 1,
                          force_login);
}

int KMQTT_initClient(const char* client_id, const char* const* servers, int count, const char* ca_path,
                     const char* user_name, const char* password, const char* const* bind_ips,
                     const int* bind_ports, int bind_count, int force_login) {
  std::lock_guard<std::mutex> life(g_life_mutex);
  BindRequest bind;
  bind.addresses = bind_ips;
  bind.ports = bind_ports;
  bind.count = bind_count;
  std::vector<KmqttServerEntry> entries = KMQTT_parseServerList(servers, count);
  bool with_ca = ca_path && *ca_path;
  if (!with_ca) KMQTT_log(KMQTT_LOG_ERROR, "CApath is NULL, not use ssl");
  g_use_ssl = with_ca ? 1 : 0;

  std::size_t id_length = client_id ? std::strlen(client_id) : 0;
  if (id_length == 0 || id_length > static_cast<std::size_t>(kKmqttMaxClientId) ||
      std::strpbrk(client_id, "+#")) {
    KMQTT_log(KMQTT_LOG_ERROR, "illegal client id");
    return -1;
  }
  if (std::strcmp(client_id, "server") == 0 || std::strcmp(client_id, "gatewayID-xx") == 0) {
    KMQTT_log(KMQTT_LOG_ERROR, "illegal client id, reserved");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(g_client_mutex);
    g_client_id = client_id;
  }

  int result = -1;
  bool tried = false;
  for (const KmqttServerEntry& entry : entries) {
    if (entry.host.empty()) break;
    tried = true;
    KMQTT_log(KMQTT_LOG_NOTICE, "connect server ip %s port%s", entry.host.c_str(), entry.port.c_str());
    result = KMQTT_createClient(client_id, entry, ca_path, user_name, password, bind, force_login);
    if (result == 0) return 0;
  }
  if (!tried) {
    // Nothing was connected, so this is a failure, not a success.
    KMQTT_log(KMQTT_LOG_ERROR, "no usable mqtt server in the list");
    return -1;
  }
  return result;
}

int KMQTT_deInit() {
  std::lock_guard<std::mutex> life(g_life_mutex);
  {
    // Waits for a running event or message callback, then makes sure no later one reaches the caller.
    std::lock_guard<std::recursive_mutex> lock(g_callback_mutex);
    g_event_fn = nullptr;
    g_event_user = nullptr;
    g_message_fn = nullptr;
    g_message_user = nullptr;
  }
  int rc = 0;
  std::unique_ptr<KmqttClient> c;
  {
    std::lock_guard<std::mutex> lock(g_client_mutex);
    if (!g_client) return 0;
    {
      std::lock_guard<std::mutex> state(g_client->state_mutex);
      g_client->stop = true;  // a loss caused by the disconnect starts no reconnection
      g_client->state_cond.notify_all();
    }
    rc = KMQTT_disconnect(g_client.get());
    if (rc != MQTTASYNC_SUCCESS && rc != MQTTASYNC_DISCONNECTED) {
      KMQTT_log(KMQTT_LOG_ERROR, "deInit Failed");
    } else {
      rc = 0;
    }
    c = std::move(g_client);
    g_client_id.clear();
  }
  ReleaseDetached(std::move(c));
  return rc;
}

int KMQTT_sendMessage(const char* msg, int length, const char* target, const char* source, int type) {
  std::lock_guard<std::mutex> lock(g_client_mutex);
  KmqttClient* c = g_client.get();
  bool ready = false;
  if (c) {
    std::lock_guard<std::mutex> state(c->state_mutex);
    ready = c->connected && c->subscribed;
  }
  if (!ready || !msg) {
    KMQTT_log(KMQTT_LOG_ERROR, "connection lost or unsubscribed");
    return -1;
  }
  if (!KmqttIdUsable(target, kKmqttMaxPeerId)) {
    KMQTT_log(KMQTT_LOG_ERROR, "illegal target");
    return -1;
  }
  if (!KmqttIdUsable(source, kKmqttMaxPeerId)) {
    KMQTT_log(KMQTT_LOG_ERROR, "illegal source");
    return -1;
  }
  std::string text = KmqttBuildEnvelope(target, source, type, msg);
  int rc = text.empty() ? -1 : KMQTT_publishLocked(c, target, static_cast<int>(text.size()), text.c_str());
  if (rc != 0) KMQTT_log(KMQTT_LOG_ERROR, "failed to send message");
  return rc;
}

int KMQTT_requestGwList(const char* source) {
  return KMQTT_sendMessage("", 0, "server", source, kMqttGatewayListRequest);
}

int KMQTT_sendRegistration(const char* source, const RegistrationItem* item) {
  if (!item) return -1;
  std::string body = KmqttBuildRegistration(*item, static_cast<long long>(std::time(nullptr)));
  return KMQTT_sendMessage(body.c_str(), static_cast<int>(body.size()), "server", source, kMqttRegistration);
}
