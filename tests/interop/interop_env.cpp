/*
 * Starts the programs at both ends of a test connection, drives them with JSON commands and reads
 * back what they report. A test starts its peers, then Connect configures both, waits until each
 * is ready and has one of them offer; after that the stats, data and echo helpers work on the
 * running pair. Log paths are built from the running test's name, so the log readers find a peer's
 * output by its name alone. Most waiting is polling against a timeout, and a wait that runs out
 * shows in the returned value.
 */
#include "interop_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testbed_env.h"
#include "wait_until.h"

namespace interop {
namespace {

// A far end is ready once its page or program has loaded and made its connection. Chromium's start
// on a loaded two-core machine with a build beside has taken more than 20 s.
constexpr Millis kReadyWait(45000);

// Parameterized tests carry slashes in their names, which would act as directories in a log path:
// "A/B.C/udp" becomes "A_B.C_udp". Outside a running test the name is "interop".
std::string TestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return "interop";
  std::string n = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : n) {
    if (c == '/') c = '_';
  }
  return n;
}

std::unique_ptr<LinePeer> Start(const std::string& name, const std::vector<std::string>& argv) {
  const std::string log = LogPath(name);
  // The path is the same on every run of a test, so an old log would add its lines to what
  // LogLinesWith counts. Two peers of one test need different names for the same reason.
  std::remove(log.c_str());
  auto p = std::make_unique<LinePeer>(name, argv, log);
  return p;
}

}  // namespace

std::string LogDir() {
  const std::string dir = testsupport::BinaryDir() + "/tmp/interop-logs";
  std::filesystem::create_directories(dir);
  return dir;
}

std::string LogPath(const std::string& name) { return LogDir() + "/" + TestName() + "-" + name + ".log"; }

std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Counts lines, not occurrences: a line holding the text twice counts once. A log that can't be
// opened gives 0.
size_t LogLinesWith(const std::string& text, const std::string& name) {
  size_t n = 0;
  for (const auto& l : FileLines(LogPath(name))) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::unique_ptr<LinePeer> StartAiortc(const std::string& name) {
  return Start(name, {KELO_AIORTC_PYTHON, testsupport::SourceDir() + "/testbed/interop/aiortc_peer.py"});
}

std::unique_ptr<LinePeer> StartChromium(const std::string& name) {
  return Start(name, {KELO_NODE, testsupport::SourceDir() + "/testbed/interop/chromium_peer.js", "--chromium",
                      KELO_CHROMIUM, "--log", LogPath(name + "-browser")});
}

// Any kind other than "chromium" starts aiortc.
std::unique_ptr<LinePeer> StartFarEnd(const std::string& kind, const std::string& name) {
  return kind == "chromium" ? StartChromium(name) : StartAiortc(name);
}

std::unique_ptr<LinePeer> StartNodrix(const std::string& name) { return Start(name, {NODRIX_PEER}); }

// Sets *port to 0 when the relay does not report ready within ten seconds; the caller has to check
// it before use.
std::unique_ptr<LinePeer> StartImpairRelay(int target_port, int* port, int seed) {
  auto p = Start("impair",
                 {KELO_AIORTC_PYTHON, testsupport::SourceDir() + "/testbed/interop/udp_impair.py", "--target",
                  "127.0.0.1:" + std::to_string(target_port), "--seed", std::to_string(seed)});
  auto ready = p->WaitType("ready", Millis(10000));
  *port = ready ? ready->value("port", 0) : 0;
  return p;
}

int TurnPort() { return testsupport::TestbedPort("KELO_TURN_PORT"); }
std::string TurnPassword() { return testsupport::TestbedValue("KELO_TURN_PASSWORD"); }

// Null when the testbed has no TURN server. Port 0 means the testbed's own port; another value,
// such as an impairment relay's, goes in front of it. An own_user of 2 appends "-2" to the user
// name, while 0 leaves it as it is.
json TurnServer(int port, const std::string& transport, int own_user) {
  if (TurnPort() == 0) return json();
  std::string user = testsupport::TestbedValue("KELO_TURN_USER");
  if (own_user > 0) user += "-" + std::to_string(own_user);
  return {{"urls", "turn:127.0.0.1:" + std::to_string(port ? port : TurnPort()) + "?transport=" + transport},
          {"username", user},
          {"credential", TurnPassword()}};
}

// The first peer makes the offer, and only once both are ready. On failure *why names the peer
// that did not get ready, or gives both states and the errors collected.
bool Connect(LinePeer& a, const json& config_a, LinePeer& b, const json& config_b, std::string* why,
             Millis timeout) {
  json ca = config_a, cb = config_b;
  ca["cmd"] = "config";
  cb["cmd"] = "config";
  a.Send(ca);
  b.Send(cb);
  for (LinePeer* p : {&a, &b}) {
    if (!p->WaitType("ready", kReadyWait)) {
      *why = p->name() + " did not get ready";
      return false;
    }
  }
  a.Send({{"cmd", "offer"}});
  // Both connected; a peer that reports an error meanwhile (a description it refused) ends the wait.
  std::vector<std::pair<std::string, json>> errors;
  const bool ended = testsupport::WaitUntil(
      [&] {
        // Looked at before the errors, so an error reported by the time both ends are connected
        // does not fail the call.
        if (a.State() == "connected" && b.State() == "connected") return true;
        for (LinePeer* q : {&a, &b}) {
          for (const json& e : q->Errors()) errors.emplace_back(q->name(), e);
        }
        return !errors.empty();
      },
      timeout, Millis(100));
  if (ended && errors.empty()) return true;
  *why = "not connected (" + a.name() + " " + a.State() + ", " + b.name() + " " + b.State() + ")";
  for (const auto& [who, e] : errors) *why += "; " + who + ": " + e.value("what", e.dump());
  return false;
}

// Sends no configuration again, only a reset, and waits for a new "ready" from both before the
// offer. Each end has the timeout to itself, one after the other.
bool Reconnect(LinePeer& a, LinePeer& b, Millis timeout) {
  for (LinePeer* p : {&a, &b}) p->Send({{"cmd", "reset"}});
  for (LinePeer* p : {&a, &b}) {
    if (!p->WaitType("ready", kReadyWait)) return false;
  }
  a.Send({{"cmd", "offer"}});
  return a.WaitState("connected", timeout) && b.WaitState("connected", timeout);
}

json Stats(LinePeer& p) {
  auto s = p.Request({{"cmd", "stats"}}, "stats");
  return s ? *s : json();
}

// Returns the last stats read even when the condition was never met, or null if that request got
// no answer, so callers check the values again.
json WaitStats(LinePeer& p, const std::function<bool(const json&)>& pred, Millis timeout) {
  json last;
  testsupport::WaitUntil(
      [&] {
        last = Stats(p);
        return !last.is_null() && pred(last);
      },
      timeout, Millis(250));
  return last;
}

bool WaitData(LinePeer& p, const std::string& text, Millis timeout) {
  return p
      .Wait([&](const json& m) { return m.value("type", "") == "data" && m.value("text", "") == text; },
            timeout)
      .has_value();
}

// Stats that don't arrive, or a "dtls" that is not a string, count as not ended.
bool AiortcEnded(LinePeer& aiortc) {
  const json s = Stats(aiortc);
  const std::string dtls = s.contains("dtls") && s["dtls"].is_string() ? s["dtls"].get<std::string>() : "";
  return dtls == "closed" || dtls == "failed";
}

long ProcessStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a field from matching a longer name that begins with it. stol skips the
    // blanks and stops at the unit: "VmRSS:   2048 kB" gives 2048.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last one. Skipping ") " lands on field 3; with 100 ticks a second, 250 in
  // field 14 and 50 in field 15 make 3.0 seconds.
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(text.substr(name_end + 2));  // from field 3 (state) on
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A missing or non-numeric value reads as 0, so a wait for at least some count goes on until the
// field appears.
int64_t Int(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number()) return 0;
  return j[key].get<int64_t>();
}

void ExpectEcho(LinePeer& from, LinePeer& to, const std::string& text) {
  from.Send({{"cmd", "send"}, {"label", "chat"}, {"text", text}});
  EXPECT_TRUE(WaitData(to, text)) << to.name() << " did not receive \"" << text << "\"";
  EXPECT_TRUE(WaitData(from, "echo:" + text)) << from.name() << " got no echo of \"" << text << "\"";
}

// Time for the round trip, there and back, or -1 when no echo comes within ten seconds.
Millis EchoTime(LinePeer& from, LinePeer& to, const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  from.Send({{"cmd", "send"}, {"label", "chat"}, {"text", text}});
  if (!WaitData(from, "echo:" + text, Millis(10000))) return Millis(-1);
  const Millis took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
  WaitData(to, text, Millis(0));  // out of the queue
  return took;
}

Millis ShortestEchoTime(LinePeer& from, LinePeer& to, const std::string& text, int rounds) {
  Millis shortest(-1);
  for (int i = 1; i <= rounds; ++i) {
    // The round number makes each text unique, so a late echo of one round can't be taken for that
    // of the next.
    const Millis took = EchoTime(from, to, text + "-" + std::to_string(i));
    if (took.count() < 0) return took;
    if (shortest.count() < 0 || took < shortest) shortest = took;
  }
  return shortest;
}

std::pair<json, json> WaitFramesIn(LinePeer& a, LinePeer& b, int64_t n, Millis timeout) {
  auto enough = [n](const json& s) { return Int(s, "frames_in") >= n; };
  json sa = WaitStats(a, enough, timeout);
  json sb = WaitStats(b, enough, timeout);
  return {sa, sb};
}

// An existing clip of the same size is reused, whatever its length. ffmpeg writes to a temporary
// name that is moved into place only on success, so a broken run leaves nothing to be reused.
// Empty on failure.
std::string MakeClip(const std::string& dir, int width, int height, int seconds) {
  const std::string path = dir + "/clip-" + std::to_string(width) + "x" + std::to_string(height) + ".h264";
  if (std::filesystem::exists(path)) return path;
  const std::string cmd =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
      std::to_string(height) + ":rate=30 -t " + std::to_string(seconds) +
      " -c:v libx264 -profile:v baseline -preset veryfast -tune zerolatency -bf 0 -g 30"
      " -pix_fmt yuv420p -f h264 '" +
      path + ".tmp' && mv '" + path + ".tmp' '" + path + "'";
  return std::system(cmd.c_str()) == 0 ? path : std::string();
}

bool LoopbackOnly(const LinePeer&, const json& msg) {
  if (msg.value("type", "") != "candidate") return true;
  const std::string c = msg.value("candidate", "");
  return c.empty() || c.find(" 127.0.0.1 ") != std::string::npos;
}

}  // namespace interop
