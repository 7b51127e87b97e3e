// The example console run as the demo runs it, against the testbed's broker, service simulator and
// room server, with the gateway simulator as its gateway: it connects, snapshots the video as a
// PNG that ffprobe reads at the clip's size, prints latency figures, gets the gateway's report to
// its control data, disconnects and exits 0; without the gateway it exits non-zero with the reason.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "child_process.h"
#include "gateway_process.h"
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

struct Console {
  std::unique_ptr<testsupport::ChildProcess> process;
  int status = -1;
  Console(const std::string& gateway, const std::string& dir) {
    const std::string device = siotest::Unique("console");
    process = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        "env", "KELO_MQTT_HOST=127.0.0.1", "KELO_MQTT_PORT=" + testsupport::TestbedValue("KELO_MQTT_PORT"),
        "KELO_ROOM_PORT=" + testsupport::TestbedValue("KELO_ROOM_PORT"), "KELO_CONSOLE_GATEWAY=" + gateway,
        "KELO_CONSOLE_DEVICE_ID=" + device, "KELO_CONSOLE_SNAPSHOT_DIR=" + dir, "KELO_CONSOLE_SECONDS=3",
        KELO_CONSOLE});
  }
  // Waits for the last line and the exit status.
  int Finish() {
    process->WaitForLine([](const std::string& l) { return l == "console: done" || l == "console: failed"; }, 60s);
    const int raw = process->KillAndWait(0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  bool Saw(const std::string& text) const {
    for (const auto& l : process->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST(ConsoleDemo, ShowsTheGatewaysVideoLatencyAndReportAndExitsZero) {
  testsupport::TempDir dir;
  const std::string gateway = siotest::Unique("gwc");
  ASSERT_TRUE(gwtest::MakeTestClip(dir.path() + "/clip.mkv", 4));
  gwtest::GatewayProcess sim("http://127.0.0.1:" + testsupport::TestbedValue("KELO_ROOM_PORT"), gateway, gateway,
                             dir.path() + "/clip.mkv", dir.path(),
                             {"--mqtt-port", testsupport::TestbedValue("KELO_MQTT_PORT")});
  ASSERT_TRUE(sim.WaitJoined());
  Console console(gateway, dir.path());
  EXPECT_EQ(console.Finish(), 0);
  EXPECT_TRUE(console.Saw("console: KELO_connect(" + gateway + ") returned 0x1"));
  EXPECT_TRUE(console.Saw("console: window 0 frames "));
  EXPECT_TRUE(console.Saw("console: report from " + gateway + ": console control data"));
  EXPECT_TRUE(console.Saw("console: KELO_disconnect returned 0x1"));
  EXPECT_EQ(Output("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + dir.path() + "/window0.png"),
            "1280,720\n");
  EXPECT_TRUE(sim.SanitizerReports().empty());
}

TEST(ConsoleDemo, AGatewayThatNeverSendsVideoFailsWithTheReason) {
  testsupport::TempDir dir;
  Console console(siotest::Unique("absent-gw"), dir.path());
  EXPECT_EQ(console.Finish(), 3);
  EXPECT_TRUE(console.Saw("no video from"));
}

}  // namespace
