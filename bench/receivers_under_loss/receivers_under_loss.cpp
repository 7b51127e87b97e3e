// Frozen video under loss and delay: the same aiortc stream (640x480 at 30 fps, 1 Mbit/s, key-frame
// requests honoured) reaches coturn through the impairment relay and is received by nodrix and by
// headless Chromium, one after the other, with the same loss pattern (the relay's seed), in four
// conditions. Frozen time is the sum of the gaps over 200 ms between decoded frames in the measured
// span; the longest gap beside it.
//
//   receivers_under_loss [--seconds 30] [--settle 5] [--seed 7] [--only nodrix|chromium]
//                        [--conditions 0,1,2,3]
//
// The TURN server: KELO_TURN_PORT (with KELO_TURN_USER and KELO_TURN_PASSWORD) of the environment,
// else a testbed of its own (coturn only). It prints one line per run and a table, and ends with 0 when
// nodrix meets its marks: under +200 ms each way and 5 % loss at most half of Chromium's frozen time,
// in the other conditions no gap over 200 ms.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interop_env.h"
#include "testbed_env.h"

namespace {

using interop::Int;
using interop::json;
using std::chrono::seconds;

struct Condition {
  int loss_percent;
  int delay_ms;  // each way
};
const Condition kConditions[] = {{0, 0}, {5, 0}, {0, 200}, {5, 200}};

struct Options {
  int seconds = 30, settle = 5, seed = 7;
  std::vector<std::string> receivers{"nodrix", "chromium"};
  std::vector<int> conditions{0, 1, 2, 3};
};

struct Figures {
  bool ok = false;
  std::string why;
  int64_t frozen_ms = 0, longest_gap_ms = 0, frames = 0, sent = 0, key_frames = 0, nacks = 0, dropped = 0;
  int64_t jitter_delay_ms = -1;  // Chromium's mean jitter-buffer delay
};

// One receiver through one condition: connect, impair, let both ends settle, mark, measure.
Figures Run(const std::string& receiver, const Condition& c, const Options& o) {
  Figures f;
  int relay_port = 0;
  auto relay = interop::StartImpairRelay(interop::TurnPort(), &relay_port, o.seed);
  if (relay_port == 0) {
    f.why = "the impairment relay did not start";
    return f;
  }
  const std::string tag = "loss" + std::to_string(c.loss_percent) + "-delay" + std::to_string(c.delay_ms);
  auto rx = receiver == "nodrix" ? interop::StartNodrix(tag + "-nodrix")
                                 : interop::StartChromium(tag + "-chromium");
  auto tx = interop::StartAiortc(tag + "-" + receiver + "-aiortc");
  auto link = std::make_unique<interop::PeerLink>(*rx, *tx, interop::LoopbackOnly);
  const json rx_config = {{"channels", {"chat"}}};
  const json tx_config = {{"relay_only", true},
                          {"ice_servers", {interop::TurnServer(relay_port)}},
                          {"channels", {"chat"}},
                          {"video", {{"width", 640}, {"height", 480}, {"kbps", 1000}}}};
  if (!interop::Connect(*rx, rx_config, *tx, tx_config, &f.why)) return f;
  const json first = interop::WaitStats(
      *rx, [](const json& s) { return Int(s, "frames_in") >= 30; }, interop::Millis(20000));
  if (Int(first, "frames_in") < 30) {
    f.why = "no video before the impairment: " + first.dump();
    return f;
  }
  relay->Request({{"cmd", "set"}, {"loss", c.loss_percent}, {"delay_ms", c.delay_ms}, {"dir", "both"}},
                 "set");
  std::this_thread::sleep_for(seconds(o.settle));  // on purpose: both receivers adapt to the path
  const json r0 = *relay->Request({{"cmd", "stats"}}, "stats");
  const json t0 = interop::Stats(*tx), x0 = interop::Stats(*rx);
  rx->Request({{"cmd", "mark"}}, "marked");
  std::this_thread::sleep_for(seconds(o.seconds));  // on purpose: the span measured
  const json x1 = interop::Stats(*rx), t1 = interop::Stats(*tx);
  const json r1 = *relay->Request({{"cmd", "stats"}}, "stats");
  f.ok = true;
  f.frozen_ms = Int(x1, "frozen_ms");
  f.longest_gap_ms = Int(x1, "max_gap_ms");
  f.frames = Int(x1, "frames_in") - Int(x0, "frames_in");
  f.sent = Int(t1, "frames_out") - Int(t0, "frames_out");
  f.key_frames = Int(t1, "key_frames_forced") - Int(t0, "key_frames_forced");
  f.nacks = Int(t1, "nack_in") - Int(t0, "nack_in");
  f.dropped = Int(r1["up"], "dropped") - Int(r0["up"], "dropped");
  if (x1.contains("jitter_delay_ms")) f.jitter_delay_ms = Int(x1, "jitter_delay_ms");
  for (interop::LinePeer* p : {rx.get(), tx.get(), relay.get()}) p->Send({{"cmd", "quit"}});
  link.reset();
  return f;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = text.find(',', at);
    parts.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return parts;
}

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) return false;
    ++i;
    if (a == "--seconds") {
      o->seconds = std::atoi(v);
    } else if (a == "--settle") {
      o->settle = std::atoi(v);
    } else if (a == "--seed") {
      o->seed = std::atoi(v);
    } else if (a == "--only") {
      o->receivers = {v};
    } else if (a == "--conditions") {
      o->conditions.clear();
      for (const std::string& n : Split(v)) o->conditions.push_back(std::atoi(n.c_str()));
    } else {
      return false;
    }
  }
  for (int n : o->conditions) {
    if (n < 0 || n > 3) return false;
  }
  return o->seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    std::fprintf(
        stderr,
        "usage: %s [--seconds N] [--settle N] [--seed N] [--only nodrix|chromium] [--conditions 0,1,2,3]\n",
        argv[0]);
    return 2;
  }
  std::unique_ptr<testsupport::PrivateTestbed> own;
  // A testbed's state folder may outlive its servers: only the environment names a running one.
  if (!std::getenv("KELO_TURN_PORT")) {
    own = std::make_unique<testsupport::PrivateTestbed>("turn");
    if (!own->ok()) {
      std::fprintf(stderr, "no TURN server: the testbed did not start\n");
      return 1;
    }
    // The environment comes first where the peers' helpers look for the TURN server.
    for (const char* key : {"KELO_TURN_PORT", "KELO_TURN_USER", "KELO_TURN_PASSWORD"})
      setenv(key, own->Value(key).c_str(), 1);
  }
  struct Row {
    Condition c;
    std::string receiver;
    Figures f;
  };
  std::vector<Row> rows;
  for (int n : o.conditions) {
    for (const std::string& receiver : o.receivers) {
      const Condition& c = kConditions[n];
      Figures f = Run(receiver, c, o);
      std::printf(
          "%d %% loss, +%d ms each way, %-8s: %s frozen %lld ms, longest gap %lld ms, %lld of %lld frames, "
          "%lld key frames forced, %lld NACKs, relay dropped %lld towards the receiver%s%s\n",
          c.loss_percent, c.delay_ms, receiver.c_str(), f.ok ? "" : "FAILED",
          static_cast<long long>(f.frozen_ms), static_cast<long long>(f.longest_gap_ms),
          static_cast<long long>(f.frames), static_cast<long long>(f.sent),
          static_cast<long long>(f.key_frames), static_cast<long long>(f.nacks),
          static_cast<long long>(f.dropped),
          f.jitter_delay_ms >= 0
              ? (", jitter-buffer delay " + std::to_string(f.jitter_delay_ms) + " ms").c_str()
              : "",
          f.ok ? "" : ("; " + f.why).c_str());
      std::fflush(stdout);
      rows.push_back({c, receiver, f});
    }
  }
  std::printf("\n| condition | receiver | frozen | longest gap | frames decoded | key frames forced |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %d %% loss, +%d ms each way | %s | %.2f s | %lld ms | %lld of %lld | %lld |\n",
                r.c.loss_percent, r.c.delay_ms, r.receiver.c_str(), r.f.frozen_ms / 1000.0,
                static_cast<long long>(r.f.longest_gap_ms), static_cast<long long>(r.f.frames),
                static_cast<long long>(r.f.sent), static_cast<long long>(r.f.key_frames));
  }
  // nodrix's marks, where the runs were made.
  bool met = true;
  for (const Row& r : rows) {
    if (r.receiver != "nodrix") continue;
    if (!r.f.ok) met = false;
    if (r.c.loss_percent > 0 && r.c.delay_ms > 0) {
      for (const Row& b : rows) {
        if (b.receiver == "chromium" && b.c.loss_percent == r.c.loss_percent &&
            b.c.delay_ms == r.c.delay_ms && b.f.ok && r.f.frozen_ms * 2 > b.f.frozen_ms) {
          std::printf(
              "mark missed: %d %% loss, +%d ms: nodrix frozen %lld ms, more than half of Chromium's %lld ms\n",
              r.c.loss_percent, r.c.delay_ms, static_cast<long long>(r.f.frozen_ms),
              static_cast<long long>(b.f.frozen_ms));
          met = false;
        }
      }
    } else if (r.f.longest_gap_ms > 200) {
      std::printf("mark missed: %d %% loss, +%d ms: nodrix's longest gap %lld ms\n", r.c.loss_percent,
                  r.c.delay_ms, static_cast<long long>(r.f.longest_gap_ms));
      met = false;
    }
  }
  std::printf("%s\n", met ? "nodrix meets its marks" : "nodrix misses a mark");
  return met ? 0 : 1;
}
