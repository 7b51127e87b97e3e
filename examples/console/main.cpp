// Example operator console: initialises libkelo_remote.so against the service named by the
// environment (KELO_MQTT_HOST, KELO_MQTT_PORT; the local test service exports both), shows the
// signal states and the library's log lines and asks for the gateway list. With a room server
// (KELO_ROOM_PORT) it then connects the gateway KELO_CONSOLE_GATEWAY (default "gateway"): it
// writes a PNG snapshot of the window's video, prints the latency figures each second, sends
// control data and prints the gateway's report, disconnects and shuts down. It exits 0 when every
// step succeeded, else non-zero with the reason.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kelo_remote.h"
#include "png_snapshot.h"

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

// What the gateway's window shows and reports, written by the library's threads.
struct Window {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> picture;  // the latest I420 frame
  int width = 0, height = 0;
  int64_t frames = 0;
  int64_t latency = -1;
  int64_t latency_avg = -1, latency_vcct = -1;
  int32_t crtt = -1;
  std::vector<std::string> reports;
};
Window g_window;

void OnFrame(void*, const char*, int32_t, int32_t conn_fd, const unsigned char* data, int32_t w, int32_t h, int64_t) {
  if (conn_fd != 0 || !data || w <= 0 || h <= 0) return;
  std::lock_guard<std::mutex> lock(g_window.mutex);
  g_window.picture.assign(data, data + static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2);
  g_window.width = w;
  g_window.height = h;
  ++g_window.frames;
  g_window.changed.notify_all();
}

void OnLatency(void*, const char*, int32_t conn_fd, int64_t latency) {
  if (conn_fd != 0) return;
  std::lock_guard<std::mutex> lock(g_window.mutex);
  g_window.latency = latency;
}

void OnAllLatency(void*, const char*, int32_t conn_fd, int64_t avg, int64_t vcct, int64_t, int32_t crtt) {
  if (conn_fd != 0) return;
  std::lock_guard<std::mutex> lock(g_window.mutex);
  if (avg >= 0) g_window.latency_avg = avg;
  if (vcct >= 0) g_window.latency_vcct = vcct;
  g_window.crtt = crtt;
}

void OnReport(void*, const char* gwid, const char* data, int32_t length, bool) {
  std::lock_guard<std::mutex> lock(g_window.mutex);
  g_window.reports.push_back(std::string(gwid) + ": " + std::string(data, static_cast<size_t>(length)));
  g_window.changed.notify_all();
}

// Connects the gateway's stream 0 into window 0 and drives it; 0 or the failed step's status.
int RunGateway(const std::string& gwid, const std::string& snapshot_dir, int seconds) {
  int streams[] = {0};
  int windows[] = {0};
  const int rc = KELO_connect(gwid.c_str(), "", 1, streams, windows);
  std::printf("console: KELO_connect(%s) returned 0x%x\n", gwid.c_str(), static_cast<unsigned>(rc));
  if (rc != 1) {
    std::fprintf(stderr, "console: connect refused\n");
    return 2;
  }
  {
    std::unique_lock<std::mutex> lock(g_window.mutex);
    if (!g_window.changed.wait_for(lock, std::chrono::seconds(20), [] { return g_window.frames > 0; })) {
      std::fprintf(stderr, "console: no video from %s within 20 s\n", gwid.c_str());
      return 3;
    }
    const std::string path = snapshot_dir + "/window0.png";
    if (!WritePngSnapshot(path, g_window.picture.data(), g_window.width, g_window.height)) {
      std::fprintf(stderr, "console: cannot write %s\n", path.c_str());
      return 4;
    }
    std::printf("console: window 0 snapshot %dx%d written to %s\n", g_window.width, g_window.height, path.c_str());
  }
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::lock_guard<std::mutex> lock(g_window.mutex);
    std::printf("console: window 0 frames %lld latency %lld ms (avg %lld, vcct %lld) rtt %d ms\n",
                static_cast<long long>(g_window.frames), static_cast<long long>(g_window.latency),
                static_cast<long long>(g_window.latency_avg), static_cast<long long>(g_window.latency_vcct),
                g_window.crtt);
  }
  const std::string control = "console control data";
  const int sent = KELO_sendControlData(gwid.c_str(), control.data(), static_cast<int>(control.size()), 1);
  std::printf("console: KELO_sendControlData returned 0x%x\n", static_cast<unsigned>(sent));
  if (sent != 1) {
    std::fprintf(stderr, "console: control data refused\n");
    return 5;
  }
  {
    std::unique_lock<std::mutex> lock(g_window.mutex);
    if (!g_window.changed.wait_for(lock, std::chrono::seconds(10), [] { return !g_window.reports.empty(); })) {
      std::fprintf(stderr, "console: no report from %s within 10 s\n", gwid.c_str());
      return 6;
    }
    std::printf("console: report from %s\n", g_window.reports.front().c_str());
  }
  const int disconnected = KELO_disconnect(windows, 1);
  std::printf("console: KELO_disconnect returned 0x%x\n", static_cast<unsigned>(disconnected));
  return disconnected == 1 ? 0 : 7;
}

}  // namespace

int main() {
  KELO_registerLogCallback(nullptr, &OnLog);
  KELO_registerSignalStateCallback(nullptr, &OnSignalState);
  std::printf("kelo_remote version %s\n", KELO_getVersion());

  const std::string host = EnvOr("KELO_MQTT_HOST", "127.0.0.1");
  const std::string port = EnvOr("KELO_MQTT_PORT", "1883");
  const std::string device_id = EnvOr("KELO_CONSOLE_DEVICE_ID", "console-op1");
  const std::string room_port = EnvOr("KELO_ROOM_PORT", "");
  const std::string config = std::string("{") + "\"device_id\":\"" + device_id + "\"," +
                             "\"device_name\":\"example console\"," + "\"cloud_mode\":\"private\"," +
                             "\"sdk_mode\":\"server\"," + "\"server_ip\":\"" + host + "\",\"server_port\":" + port + "," +
                             "\"rtc_server_ip\":\"127.0.0.1\"," + "\"rtc_server_port\":" +
                             (room_port.empty() ? "8080" : room_port) + "," + "\"max_streams\":4," +
                             "\"mqtt_timeout\":3000}";

  std::printf("console: initialising against %s:%s as %s\n", host.c_str(), port.c_str(), device_id.c_str());
  const int rc = KELO_initJson(config.c_str());
  std::printf("console: KELO_initJson returned 0x%x\n", static_cast<unsigned>(rc));
  if (rc != 1) {
    std::fprintf(stderr, "console: initialisation failed\n");
    return 1;
  }

  // The callbacks belong to the initialised library.
  KELO_registerRemoteFrameCallback(nullptr, &OnFrame, 0);
  KELO_registerLatencyCallback(nullptr, &OnLatency);
  KELO_registerAllLatencyCallback(nullptr, &OnAllLatency);
  KELO_registerReportDataCallback(nullptr, &OnReport);
  const char* gateways = KELO_getGwList();
  std::printf("console: gateway list: %s\n", gateways ? gateways : "(none)");
  int status = 0;
  if (!room_port.empty()) {
    status = RunGateway(EnvOr("KELO_CONSOLE_GATEWAY", "gateway"), EnvOr("KELO_CONSOLE_SNAPSHOT_DIR", "."),
                        std::atoi(EnvOr("KELO_CONSOLE_SECONDS", "3").c_str()));
  }
  // Give late state reports a moment to arrive, then shut down.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  KELO_destroy();
  const int after = KELO_audioMute("gw", false);
  std::printf("console: after shut-down KELO_audioMute returns 0x%x (not initialised)\n",
              static_cast<unsigned>(after));
  std::printf("console: %d log lines, last signal state %d\n", g_log_lines.load(), g_last_state.load());
  std::printf("console: %s\n", status == 0 ? "done" : "failed");
  return status;
}
