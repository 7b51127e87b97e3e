#pragma once
// Process-wide engine settings. The port range, decoding configuration and ping-test flag are
// guarded by the registry mutex and copied into each engine at its construction; the FEC rates
// and the log level are single atomics read by any thread at their next use.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace strova {

struct EngineSettings {
  uint16_t min_port = 0;
  uint16_t max_port = 0;
  int32_t hw_acc = 0;
  bool use_ping_test = false;
};

// The default relays that streams fall back on. Built-in values, changeable by the host.
struct RelaySettings {
  std::string p2pTurnHost;
  uint16_t p2pTurnPort = 0;
  std::string p2pTurnUsername;
  std::string p2pTurnCredential;
  std::string lumoTurnHost;
};

std::mutex& registryMutex();
// Read or written only while registryMutex() is held.
EngineSettings& engineSettingsLocked();

extern std::atomic<int32_t> g_upFecRate;
extern std::atomic<int32_t> g_downFecRate;
extern std::atomic<int32_t> g_logLevel;

RelaySettings relaySettings();
void setP2PTurnRelay(const std::string& host, uint16_t port, const std::string& username,
                     const std::string& credential);
void setLumoTurnHost(const std::string& host);

}  // namespace strova
