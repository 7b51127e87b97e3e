/*
 * Holds the process-wide settings in function-local statics behind two mutexes. Callers of
 * engineSettingsLocked() take the registry mutex themselves, while the relay functions lock a
 * private one on each call.
 */
#include "engine/EngineSettings.h"

namespace strova {

std::atomic<int32_t> g_upFecRate{-1};
std::atomic<int32_t> g_downFecRate{-1};
std::atomic<int32_t> g_logLevel{2};

std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

EngineSettings& engineSettingsLocked() {
  static EngineSettings settings;
  return settings;
}

namespace {

std::mutex& relayMutex() {
  static std::mutex mutex;
  return mutex;
}

RelaySettings& relayLocked() {
  static RelaySettings relay{"p2p-turn.service.invalid", 9922, "fpup93", "kiwi77",
                             "lumo-turn.service.invalid"};
  return relay;
}

}  // namespace

RelaySettings relaySettings() {
  std::lock_guard<std::mutex> lock(relayMutex());
  // The copy is made before the lock is released, so host, port and login belong together even
  // while a setter runs on another thread.
  return relayLocked();
}

void setP2PTurnRelay(const std::string& host, uint16_t port, const std::string& username,
                     const std::string& credential) {
  std::lock_guard<std::mutex> lock(relayMutex());
  // The four fields change under one lock; lumoTurnHost keeps its value.
  RelaySettings& relay = relayLocked();
  relay.p2pTurnHost = host;
  relay.p2pTurnPort = port;
  relay.p2pTurnUsername = username;
  relay.p2pTurnCredential = credential;
}

void setLumoTurnHost(const std::string& host) {
  std::lock_guard<std::mutex> lock(relayMutex());
  relayLocked().lumoTurnHost = host;
}

}  // namespace strova
