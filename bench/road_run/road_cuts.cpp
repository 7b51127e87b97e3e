// The operator's network to the gateway cut for 10 s and then for 40 s, while the broker and the
// room server stay reachable: the gateway simulator is started again with every connection through
// the testbed's TURN server only, behind the UDP impairment relay (testbed/interop/udp_impair.py),
// so that every media packet between the two crosses the relay once; the relay drops everything
// both ways for the cut's length. Afterwards the testbed's own gateway is started again. Window 0
// is shown in an X11 window too (on the road run's Xvfb): after each cut, the time from its first
// frame to the X11 window's first new picture.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "line_peer.h"
#include "road_scenarios.h"
#include "road_window_watch.h"

namespace road {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kFramesBack = 15;  // new frames in every window that count as "back"

bool Poll(const std::function<bool()>& done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

void Road::Cuts() {
  const Mark mark = Begin("gateway behind the relay");
  const std::string logs = testbed_.dir() + "/logs/";
  interop::LinePeer relay(
      "impair",
      {"/usr/bin/python3", std::string(KELO_SOURCE_DIR) + "/testbed/interop/udp_impair.py", "--target",
       "127.0.0.1:" + testbed_.Value("KELO_TURN_PORT")},
      logs + "impair.log");
  const auto ready = relay.WaitType("ready", 10s);
  const int relay_port = ready ? ready->value("port", 0) : 0;
  // The simulator as the testbed starts it, plus the relay; it takes the TURN credential from its
  // environment, never from its command line.
  std::map<std::string, std::string> gw = GatewaySettings(options_.p2p);
  const std::vector<std::pair<std::string, std::string>> options{
      {"--room-url", testbed_.Value("KELO_ROOM_URL")},
      {"--room-id", gw["KELO_GATEWAY_ROOM"]},
      {"--user-id", gw["KELO_GATEWAY_USER"]},
      {"--file", testbed_.Value("KELO_GATEWAY_FILE")},
      {"--record-dir", testbed_.Value("KELO_GATEWAY_RECORD_DIR")},
      {"--control-port", testbed_.Value("KELO_GATEWAY_CONTROL_PORT")},
      {"--mqtt-port", testbed_.Value("KELO_MQTT_PORT")},
      {"--offset-period-ms", gw["KELO_GATEWAY_OFFSET_PERIOD_MS"]},
      {"--clock-skew-ms", gw["KELO_GATEWAY_CLOCK_SKEW_MS"]},
      {"--channels", gw["KELO_GATEWAY_CHANNELS"]},
      {"--relay-turn", "127.0.0.1:" + std::to_string(relay_port)}};
  std::vector<std::string> args{KELO_GATEWAY_SIM_BIN};
  for (const auto& [option, value] : options) args.insert(args.end(), {option, value});
  if (options_.p2p) args.insert(args.end(), {"--p2p", gw["KELO_GATEWAY_P2P"]});
  setenv("KELO_TURN_USER", testbed_.Value("KELO_TURN_USER").c_str(), 1);
  setenv("KELO_TURN_PASSWORD", testbed_.Value("KELO_TURN_PASSWORD").c_str(), 1);
  const bool stopped = relay_port > 0 && testbed_.Command("stop gateway") == 0;
  std::unique_ptr<interop::LinePeer> gateway;
  if (stopped) gateway = std::make_unique<interop::LinePeer>("gateway", args, logs + "gateway-relayed.log");
  const double back = gateway ? WaitFrames(mark, Counts(), kFramesBack, 60s) : -1;
  const bool connected = back >= 0 && EndsConnected(5s);
  const auto stats = relay.Request({{"cmd", "stats"}}, "stats");
  const int64_t forwarded = stats ? stats->value("/down/forwarded"_json_pointer, int64_t{0}) : 0;
  const bool relayed = connected && forwarded > 0;
  Finish("gateway behind the relay", mark, back, relayed,
         relay_port == 0 ? "the relay did not start"
         : !stopped      ? "the testbed's gateway did not stop"
                         : std::to_string(forwarded) + " packets from the gateway relayed" +
                          (connected || back < 0 ? "" : ", last state not 2"));
  WindowWatch watch(app_, windows_.front());
  if (relayed) {
    for (int seconds : {10, 40}) {
      const Mark cut = Begin("cut " + std::to_string(seconds) + " s");
      const auto before = Counts();
      relay.Request({{"cmd", "cut"}, {"seconds", seconds}}, "cut");
      const bool over = relay.WaitType("cut_over", std::chrono::seconds(seconds + 10)).has_value();
      const auto ended = Clock::now();
      watch.Start();
      const auto at_end = Counts();
      int64_t during = 0;
      for (size_t i = 0; i < at_end.size(); ++i) during += at_end[i] - before[i];
      // Every window's first frame after the cut, then kFramesBack of them.
      const bool first = Poll(
          [&] {
            const auto now = Counts();
            for (size_t i = 0; i < now.size(); ++i)
              if (now[i] <= at_end[i]) return false;
            return true;
          },
          60s);
      const double first_s = first ? Seconds(ended) : -1;
      const Mark from_end{cut.states, ended};
      const double back_s = first ? WaitFrames(from_end, at_end, kFramesBack, 60s) : -1;
      const bool up = back_s >= 0 && EndsConnected(5s);
      const std::optional<double> redraw_ms = watch.Wait(first ? 10s : 0s);
      const std::string redraw = !watch.ok() ? "no X server for the X11 window"
                                 : redraw_ms
                                     ? "w" + std::to_string(windows_.front()) + "'s X11 window drawn " +
                                           Fixed(*redraw_ms, 0) + " ms after its first frame"
                                     : "w" + std::to_string(windows_.front()) +
                                           "'s X11 window NOT drawn again";  // When the application first
                                                                             // heard that a window went down.
      std::string down = "no window heard 0";
      for (const StateEvent& e : app_.StatesSince(cut.states))
        if (e.state == 0) {
          down = "0 heard " + Fixed(std::chrono::duration<double>(e.at - cut.at).count()) + " s into the cut";
          break;
        }
      // The X11 window drawn again within a second of its first frame.
      const bool drawn = !watch.ok() || (redraw_ms && *redraw_ms <= 1000);
      Finish("network cut " + std::to_string(seconds) + " s", cut, back_s, over && up && drawn,
             std::string("after the cut: every window's first frame ") +
                 (first ? "after " + Fixed(first_s, 2) + " s" : "NEVER") + ", " +
                 std::to_string(kFramesBack) + " frames (the column) counted from the cut's end; " +
                 std::to_string(during) + " frames during the cut, " + down +
                 (up || back_s < 0 ? "" : ", last state not 2") + "; " + redraw,
             "frames back");
    }
  }
  // The testbed's own gateway again, for what follows.
  const Mark again = Begin("gateway without the relay");
  if (gateway) {
    gateway->Kill(SIGTERM);
    Poll([&] { return !gateway->alive(); }, 10s);
    // Its standard output beside its standard error.
    if (std::FILE* log = std::fopen((logs + "gateway-relayed.log").c_str(), "a")) {
      for (const std::string& line : gateway->Lines()) std::fprintf(log, "%s\n", line.c_str());
      std::fclose(log);
    }
    gateway.reset();
  }
  const bool started = testbed_.Command("start gateway") == 0;
  const double back_again = WaitFrames(again, Counts(), kFramesBack, 60s);
  const bool connected_again = back_again >= 0 && EndsConnected(5s);
  Finish("gateway without the relay", again, back_again, started && connected_again,
         connected_again || back_again < 0 ? "" : "last state not 2");
}

}  // namespace road
