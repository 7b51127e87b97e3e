// The example console as the main job runs it: scripts/demo.sh on this build starts a testbed of its
// own (broker, service simulator, room server, and the gateway simulator with two cameras and its
// peer-to-peer side) and runs the console in server mode, then in peer-to-peer mode, on an X server of
// its own (no test sees a display). Each run connects two streams into two X11 windows, writes a
// screenshot of each window (what the server shows in it: the clip's colour bars) as a PNG, prints
// latency figures, gets the gateway's report to its control data, disconnects and exits 0. A run
// that cannot finish a step exits non-zero with the reason.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>

#include "child_process.h"
#include "session.h"
#include "temp_dir.h"
#include "testbed_env.h"

namespace {

using namespace std::chrono_literals;

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// A command's whole standard output, binary included.
std::string Bytes(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

int ExitStatus(testsupport::ChildProcess& process) {
  const int raw = process.KillAndWait(0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The console's lines of one run of the demo: from its "demo: <name> run" line to the next "demo:" line.
std::vector<std::string> RunLines(const std::vector<std::string>& lines, const std::string& name) {
  std::vector<std::string> out;
  bool inside = false;
  for (const auto& l : lines) {
    if (l.rfind("demo: ", 0) == 0)
      inside = l == "demo: " + name + " run";
    else if (inside && l.rfind("console: ", 0) == 0)
      out.push_back(l);
  }
  return out;
}

// The library's log files the demo's console runs wrote (the README sends a newcomer there).
std::string DemoLogs(const std::string& folder) {
  std::string text;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("RunInfo_", 0) == 0) text += testsupport::ReadWholeFile(folder + "/" + name);
    }
    closedir(d);
  }
  return text;
}

TEST(ConsoleDemo, TheDemoRunsBothModesWithTwoStreamsAndExitsZero) {
  testsupport::TempDir dir;
  const std::string logs = testsupport::BinaryDir() + "/demo-run/logs";
  std::system(("rm -rf '" + logs + "'").c_str());
  testsupport::ChildProcess demo({"env", "KELO_DEMO_BUILD_DIR=" + testsupport::BinaryDir(),
                                  "KELO_CONSOLE_SNAPSHOT_DIR=" + dir.path(), "bash",
                                  testsupport::SourceDir() + "/scripts/demo.sh"});
  ASSERT_GE(demo.WaitForText("demo: server-mode run exit status", 150s), 0) << "the demo did not finish";
  const std::vector<std::string> lines = demo.Lines();
  EXPECT_EQ(ExitStatus(demo), 0) << ::testing::PrintToString(lines);
  EXPECT_TRUE(Contains(lines, "demo: server-mode run exit status 0, peer-to-peer run exit status 0"));
  EXPECT_TRUE(Contains(lines, "demo: no display, the console's windows are on Xvfb :"));
  // Why the gateway list does not name the gateway the console connects to, in one line.
  EXPECT_TRUE(Contains(lines,
                       "demo: the console's gateway list is the service simulator's fixed list of registered "
                       "gateways (gw_sim_1, gw_sim_2); the console connects to the gateway simulator"));
  // The library's logs of both runs are where the README says.
  const std::string log_text = DemoLogs(logs);
  EXPECT_NE(log_text.find("sdkmode=server"), std::string::npos) << "no server-mode run in " << logs;
  EXPECT_NE(log_text.find("sdkmode=p2p"), std::string::npos) << "no peer-to-peer run in " << logs;
  EXPECT_NE(log_text.find("[CALL]KELO_setWindows"), std::string::npos) << logs;

  struct Run {
    std::string name, gateway, snapshot_prefix;
  };
  for (const Run& run :
       {Run{"server-mode", "gateway", "window"}, Run{"peer-to-peer", "gateway-p2p", "p2p-window"}}) {
    SCOPED_TRACE(run.name);
    const std::vector<std::string> console = RunLines(lines, run.name);
    EXPECT_TRUE(Contains(console, "console: KELO_connect(" + run.gateway + ") returned 0x1"));
    // Peer-to-peer engines get a local default relay: no connection waits on DNS.
    EXPECT_EQ(Contains(console, "console: default relay 127.0.0.1:9922"), run.name == "peer-to-peer");
    for (int w = 0; w < 2; ++w) {
      const std::string path = dir.path() + "/" + run.snapshot_prefix + std::to_string(w) + ".png";
      EXPECT_TRUE(Contains(console, "console: window " + std::to_string(w) + " (stream " + std::to_string(w) +
                                        ") screenshot of the X11 window 640x360 written to " + path));
      EXPECT_EQ(Output("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + path + "'"),
                "640,360\n")
          << path;
      // The clip's first colour bars (red, green, yellow, blue), scaled to the window, above its
      // moving diagonal.
      const std::string rgb = Bytes("ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt rgb24 -");
      ASSERT_EQ(rgb.size(), 640u * 360 * 3) << path;
      const struct {
        int x;
        int r, g, b;
      } bars[] = {{50, 255, 0, 0}, {160, 0, 255, 0}, {266, 255, 255, 0}, {373, 0, 0, 255}};
      for (const auto& bar : bars) {
        const size_t at = (100u * 640 + static_cast<size_t>(bar.x)) * 3;
        const int r = static_cast<uint8_t>(rgb[at]), g = static_cast<uint8_t>(rgb[at + 1]),
                  b = static_cast<uint8_t>(rgb[at + 2]);
        EXPECT_TRUE(std::abs(r - bar.r) < 60 && std::abs(g - bar.g) < 60 && std::abs(b - bar.b) < 60)
            << path << " at x " << bar.x << ": " << r << "," << g << "," << b;
      }
      // A figures line each second, and a measured latency among them.
      const std::regex figures("console: window " + std::to_string(w) +
                               " frames ([0-9]+) latency (-?[0-9]+) ms.*");
      int count = 0;
      bool measured = false;
      for (const auto& l : console) {
        std::smatch m;
        if (!std::regex_match(l, m, figures)) continue;
        ++count;
        measured = measured || std::stoll(m[2]) >= 0;
      }
      EXPECT_EQ(count, 3) << "window " << w;
      EXPECT_TRUE(measured) << "window " << w;
    }
    EXPECT_TRUE(Contains(console, "console: report from " + run.gateway + ": console control data"));
    EXPECT_TRUE(Contains(console, "console: KELO_disconnect returned 0x1"));
    EXPECT_TRUE(Contains(console, "console: done"));
  }
}

// Runs that cannot finish exit with the failed step's status and say why (all at once: the gateways
// that never send video take the console's 20 s wait).
TEST(ConsoleDemo, AFailedStepExitsNonZeroWithTheReason) {
  struct Case {
    std::vector<std::string> args;
    std::string streams;
    int status;
    std::string reason;
  };
  const std::string absent = siotest::Unique("absent-gw");
  const std::vector<Case> cases = {
      {{"--server"}, "0,1", 3, "console: no video from " + absent + " (stream 0) in window 0 within 20 s"},
      {{"--p2p"}, "0,1", 3, "console: no video from " + absent + " (stream 0) in window 0 within 20 s"},
      {{"--bogus"}, "0,1", 8, "console: unknown option --bogus"},
      {{"--window"}, "0,1", 9, "console: --window, but no display can be opened"},  // no test sees a display
      {{}, "0", 8, "KELO_CONSOLE_STREAMS must name 2 stream ids"},
  };
  testsupport::TempDir dir;
  std::vector<std::unique_ptr<testsupport::ChildProcess>> consoles;
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"env",
                                     "KELO_MQTT_HOST=127.0.0.1",
                                     "KELO_MQTT_PORT=" + testsupport::TestbedValue("KELO_MQTT_PORT"),
                                     "KELO_ROOM_PORT=" + testsupport::TestbedValue("KELO_ROOM_PORT"),
                                     "KELO_CONSOLE_GATEWAY=" + absent,
                                     "KELO_CONSOLE_DEVICE_ID=" + siotest::Unique("console"),
                                     "KELO_CONSOLE_SNAPSHOT_DIR=" + dir.path(),
                                     "KELO_CONSOLE_STREAMS=" + c.streams,
                                     KELO_CONSOLE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    consoles.push_back(std::make_unique<testsupport::ChildProcess>(argv));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    testsupport::ChildProcess& console = *consoles[i];
    SCOPED_TRACE(cases[i].reason);
    console.WaitForLine([](const std::string& l) { return l == "console: failed"; }, 60s);
    EXPECT_EQ(ExitStatus(console), cases[i].status);
    EXPECT_TRUE(Contains(console.Lines(), cases[i].reason));
  }
}

}  // namespace
