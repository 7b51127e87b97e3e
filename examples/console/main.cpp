// Example operator console: initialises libkelo_remote.so against the service named by the
// environment (KELO_MQTT_HOST, KELO_MQTT_PORT; the local test service exports both), in server mode
// or, with --p2p, in peer-to-peer mode; shows the signal states and the library's log lines (also
// written to files in logs/ under the working folder) and asks for the gateway list. With a room server
// (KELO_ROOM_PORT) it then connects two streams (KELO_CONSOLE_STREAMS, default "0,1") of the gateway
// KELO_CONSOLE_GATEWAY (default "gateway", or "gateway-p2p" with --p2p) into windows 0 and 1: it writes a PNG
// snapshot of each window's video into KELO_CONSOLE_SNAPSHOT_DIR, prints the latency figures each second for
// KELO_CONSOLE_SECONDS seconds, sends control data and prints the gateway's report, disconnects and shuts
// down. With a display (DISPLAY; --window, the default when one can be opened) the windows are X11 windows of
// its own, handed to KELO_setWindows: the library draws the live video into them, and the snapshots are
// screenshots of the windows; a window another X client destroys is left out and the run goes on.
// With --no-window (or no display) the snapshots are the pictures of the frame callback. In
// peer-to-peer mode the engines' default TURN relay is KELO_CONSOLE_RELAY_HOST (default 127.0.0.1,
// the local test service), so no connection waits on DNS for the built-in relay name. It exits
// 0 when every step succeeded, else non-zero with the reason:
//   1 initialisation, 2 connect, 3 no video in a window, 4 snapshot, 5 control data, 6 no report,
//   7 disconnect, 8 bad arguments, 9 --window without a display.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console_view.h"
#include "kelo_remote.h"
#include "strova_api.h"
#include "x11_windows.h"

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
    case 1:
      return "connection lost";
    case 2:
      return "connected";
    case 3:
      return "kicked out";
    case 4:
      return "user name or password refused";
    default:
      return "registered";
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

// The console's two windows show the gateway's streams (KELO_CONSOLE_STREAMS, default "0,1").
constexpr int kWindows = 2;
constexpr int kMaxStreams = 4;  // the configuration's "max_streams"
constexpr int kWindowWidth = 640, kWindowHeight = 360;

struct RunSettings {
  std::string gwid;
  std::vector<int> streams;
  std::string snapshot_dir;
  std::string snapshot_prefix;  // "window" in server mode, "p2p-window" in peer-to-peer mode
  int seconds = 3;
  ConsoleWindows* windows = nullptr;  // the X11 windows, or null
};

std::vector<int> ParseStreams(const std::string& text) {
  std::vector<int> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    char* end = nullptr;
    const long value = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || value < 0 || value > 9) return {};
    out.push_back(static_cast<int>(value));
    start = comma + 1;
  }
  return out;
}

// Says which X11 windows another X client destroyed since the last call: the run goes on without
// them (the library stops drawing into a destroyed window by itself).
void ReportGoneWindows(const RunSettings& run) {
  if (!run.windows) return;
  for (int w : run.windows->NewlyGone()) {
    std::printf("console: window %d was destroyed by another X client; the console goes on without it\n", w);
  }
}

// Connects the gateway's streams into windows 0 and 1 and drives them; 0 or the failed step's status.
int RunGateway(ConsoleView& view, const RunSettings& run) {
  std::vector<int> streams = run.streams;
  std::vector<int> windows;
  for (int w = 0; w < kWindows; ++w) windows.push_back(w);
  if (run.windows) {
    // Every slot's handle (the unused ones empty) before connecting: each stream's video is drawn
    // into its window from its first picture.
    std::vector<int> slots;
    std::vector<void*> handles;
    for (int w = 0; w < kMaxStreams; ++w) {
      slots.push_back(w);
      handles.push_back(w < kWindows ? run.windows->Handle(w) : nullptr);
    }
    KELO_setWindows(slots.data(), handles.data(), kMaxStreams);
    std::printf("console: X11 windows %p and %p on display %s handed to KELO_setWindows\n", handles[0],
                handles[1], run.windows->display_name().c_str());
  }
  const int rc = KELO_connect(run.gwid.c_str(), "", kWindows, streams.data(), windows.data());
  std::printf("console: KELO_connect(%s) returned 0x%x\n", run.gwid.c_str(), static_cast<unsigned>(rc));
  if (rc != 1) {
    std::fprintf(stderr, "console: connect refused\n");
    return 2;
  }
  for (int w : windows) {
    if (!view.WaitPicture(w, std::chrono::seconds(20))) {
      std::fprintf(stderr, "console: no video from %s (stream %d) in window %d within 20 s\n",
                   run.gwid.c_str(), streams[static_cast<size_t>(w)], w);
      return 3;
    }
    const std::string path = run.snapshot_dir + "/" + run.snapshot_prefix + std::to_string(w) + ".png";
    const bool showing = !run.windows || run.windows->WaitShowing(w, std::chrono::seconds(20));
    const std::pair<int, int> size = !showing      ? std::pair<int, int>()
                                     : run.windows ? run.windows->Screenshot(w, path)
                                                   : view.Snapshot(w, path);
    ReportGoneWindows(run);
    if (run.windows && run.windows->Gone(w)) continue;  // no screenshot of a destroyed window
    if (!showing) {
      std::fprintf(stderr, "console: X11 window %d shows no video within 20 s\n", w);
      return 3;
    }
    if (size.first == 0) {
      std::fprintf(stderr, "console: cannot write %s\n", path.c_str());
      return 4;
    }
    std::printf("console: window %d (stream %d) %s %dx%d written to %s\n", w, streams[static_cast<size_t>(w)],
                run.windows ? "screenshot of the X11 window" : "snapshot of the frame callback's picture",
                size.first, size.second, path.c_str());
  }
  for (int s = 0; s < run.seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ReportGoneWindows(run);
    for (int w : windows) std::printf("console: window %d %s\n", w, view.Figures(w).c_str());
  }
  const std::string control = "console control data";
  const int sent =
      KELO_sendControlData(run.gwid.c_str(), control.data(), static_cast<int>(control.size()), 1);
  std::printf("console: KELO_sendControlData returned 0x%x\n", static_cast<unsigned>(sent));
  if (sent != 1) {
    std::fprintf(stderr, "console: control data refused\n");
    return 5;
  }
  const std::string report = view.WaitReport(std::chrono::seconds(10));
  if (report.empty()) {
    std::fprintf(stderr, "console: no report from %s within 10 s\n", run.gwid.c_str());
    return 6;
  }
  std::printf("console: report from %s\n", report.c_str());
  const int disconnected = KELO_disconnect(windows.data(), kWindows);
  std::printf("console: KELO_disconnect returned 0x%x\n", static_cast<unsigned>(disconnected));
  ReportGoneWindows(run);
  if (disconnected != 1) {
    std::fprintf(stderr, "console: disconnect refused\n");
    return 7;
  }
  return 0;
}

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: kelo_console [--server | --p2p] [--window | --no-window] [--help]\n"
               "  --server     connect the gateway's streams through the room server (default)\n"
               "  --p2p        connect them peer to peer\n"
               "  --window     show each stream in an X11 window (the default when a display opens)\n"
               "  --no-window  no windows: frames go to the library's render sinks\n"
               "environment: KELO_MQTT_HOST, KELO_MQTT_PORT (the broker), KELO_ROOM_PORT (the room server),\n"
               "  KELO_CONSOLE_GATEWAY, KELO_CONSOLE_STREAMS (\"0,1\"), KELO_CONSOLE_DEVICE_ID,\n"
               "  KELO_CONSOLE_SNAPSHOT_DIR, KELO_CONSOLE_SECONDS, KELO_CONSOLE_RELAY_HOST\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool p2p = false;
  int window_choice = -1;  // -1: windows when a display can be opened; 0: none; 1: windows asked for
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    if (arg == "--p2p") {
      p2p = true;
    } else if (arg == "--window") {
      window_choice = 1;
    } else if (arg == "--no-window") {
      window_choice = 0;
    } else if (arg != "--server") {
      PrintUsage(stderr);
      std::fprintf(stderr, "console: unknown option %s\n", arg.c_str());
      return 8;
    }
  }
  KELO_registerLogCallback(nullptr, &OnLog);
  KELO_registerSignalStateCallback(nullptr, &OnSignalState);
  std::printf("kelo_remote version %s\n", KELO_getVersion());

  const std::string host = EnvOr("KELO_MQTT_HOST", "127.0.0.1");
  const std::string port = EnvOr("KELO_MQTT_PORT", "1883");
  const std::string device_id = EnvOr("KELO_CONSOLE_DEVICE_ID", "console-op1");
  const std::string room_port = EnvOr("KELO_ROOM_PORT", "");
  const char* mode = p2p ? "p2p" : "server";
  RunSettings run;
  run.gwid = EnvOr("KELO_CONSOLE_GATEWAY", p2p ? "gateway-p2p" : "gateway");
  run.streams = ParseStreams(EnvOr("KELO_CONSOLE_STREAMS", "0,1"));
  run.snapshot_dir = EnvOr("KELO_CONSOLE_SNAPSHOT_DIR", ".");
  run.snapshot_prefix = p2p ? "p2p-window" : "window";
  run.seconds = std::atoi(EnvOr("KELO_CONSOLE_SECONDS", "3").c_str());
  if (run.streams.size() != kWindows) {
    std::fprintf(stderr, "console: KELO_CONSOLE_STREAMS must name %d stream ids (0-9), e.g. \"0,1\"\n",
                 kWindows);
    return 8;
  }
  std::unique_ptr<ConsoleWindows> windows;
  if (window_choice != 0) {
    std::vector<std::string> captions;
    for (int w = 0; w < kWindows; ++w) {
      captions.push_back("kelo console: " + run.gwid + " stream " +
                         std::to_string(run.streams[static_cast<size_t>(w)]));
    }
    windows = ConsoleWindows::Open(captions, kWindowWidth, kWindowHeight);
    if (!windows && window_choice == 1) {
      std::fprintf(stderr, "console: --window, but no display can be opened (DISPLAY=%s)\n",
                   EnvOr("DISPLAY", "").c_str());
      return 9;
    }
    if (windows)
      std::printf("console: %d X11 windows on display %s\n", kWindows, windows->display_name().c_str());
  }
  run.windows = windows.get();
  const std::string config =
      std::string("{") + "\"device_id\":\"" + device_id + "\"," + "\"device_name\":\"example console\"," +
      "\"cloud_mode\":\"private\"," + "\"sdk_mode\":\"" + mode + "\"," + "\"server_ip\":\"" + host +
      "\",\"server_port\":" + port + "," + "\"rtc_server_ip\":\"127.0.0.1\"," +
      "\"rtc_server_port\":" + (room_port.empty() ? "8080" : room_port) + "," +
      "\"max_streams\":" + std::to_string(kMaxStreams) + "," + "\"mqtt_timeout\":3000," +
      // The library's log files, in logs/ under the working folder.
      "\"log_enable\":1,\"output_path\":\"logs/\"}";

  if (p2p) {
    // A process-wide setting of the media engine library, read at every peer connection it makes.
    // The local test service checks no relay credentials, so none are given.
    const std::string relay = EnvOr("KELO_CONSOLE_RELAY_HOST", "127.0.0.1");
    RtcSetDefaultTurnRelay(relay.c_str(), 9922, "", "");
    std::printf("console: default relay %s:9922\n", relay.c_str());
  }
  std::printf("console: initialising in %s mode against %s:%s as %s\n", mode, host.c_str(), port.c_str(),
              device_id.c_str());
  std::printf("console: the library writes its log files to logs/ in the working folder\n");
  const int rc = KELO_initJson(config.c_str());
  std::printf("console: KELO_initJson returned 0x%x\n", static_cast<unsigned>(rc));
  if (rc != 1) {
    std::fprintf(stderr, "console: initialisation failed\n");
    return 1;
  }

  // The callbacks belong to the initialised library.
  ConsoleView view(kWindows);
  view.Register();
  const char* gateways = KELO_getGwList();
  std::printf("console: gateway list: %s\n", gateways ? gateways : "(none)");
  int status = 0;
  if (!room_port.empty()) status = RunGateway(view, run);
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
