// Example operator console: initialises libkelo_remote.so against the service named by the
// environment (KELO_MQTT_HOST, KELO_MQTT_PORT; the local test service exports both), shows the
// signal states and the library's log lines, asks for the gateway list, shuts down and exits 0
// when the initialisation succeeded.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kelo_remote.h"

namespace {

std::atomic<int> g_log_lines{0};
std::atomic<int> g_last_state{0};

void OnLog(void* /*user_data*/, const char* text, int level) {
  ++g_log_lines;
  std::printf("[log %d] %s\n", level, text);
  std::fflush(stdout);
}

const char* StateName(int state) {
  switch (state) {
    case 1: return "connection lost";
    case 2: return "connected";
    case 3: return "kicked out";
    case 4: return "user name or password refused";
    default: return "registered";
  }
}

void OnSignalState(void* /*user_data*/, int state) {
  g_last_state = state;
  std::printf("[signal] state %d (%s)\n", state, StateName(state));
  std::fflush(stdout);
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace

int main() {
  KELO_registerLogCallback(nullptr, &OnLog);
  KELO_registerSignalStateCallback(nullptr, &OnSignalState);
  std::printf("kelo_remote version %s\n", KELO_getVersion());

  const std::string host = EnvOr("KELO_MQTT_HOST", "127.0.0.1");
  const std::string port = EnvOr("KELO_MQTT_PORT", "1883");
  const std::string device_id = EnvOr("KELO_CONSOLE_DEVICE_ID", "console-op1");
  const std::string config = std::string("{") + "\"device_id\":\"" + device_id + "\"," +
                             "\"device_name\":\"example console\"," + "\"cloud_mode\":\"private\"," +
                             "\"server_ip\":\"" + host + "\",\"server_port\":" + port + "," + "\"rtc_server_ip\":\"127.0.0.1\"," +
                             "\"rtc_server_port\":8080," + "\"max_streams\":4," + "\"mqtt_timeout\":3000}";
  std::printf("console: initialising against %s:%s as %s\n", host.c_str(), port.c_str(), device_id.c_str());
  const int rc = KELO_initJson(config.c_str());
  std::printf("console: KELO_initJson returned 0x%x\n", static_cast<unsigned>(rc));
  if (rc != 1) {
    std::fprintf(stderr, "console: initialisation failed\n");
    return 1;
  }

  const char* gateways = KELO_getGwList();
  std::printf("console: gateway list: %s\n", gateways ? gateways : "(none)");
  // Give late state reports a moment to arrive, then shut down.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  KELO_destroy();
  const int after = KELO_audioMute("gw", false);
  std::printf("console: after shut-down KELO_audioMute returns 0x%x (not initialised)\n",
              static_cast<unsigned>(after));
  std::printf("console: %d log lines, last signal state %d\n", g_log_lines.load(), g_last_state.load());
  std::printf("console: done\n");
  return 0;
}
