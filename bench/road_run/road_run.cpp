// The road run: libkelo_remote.so driven only through its exports, as an operator console drives it,
// against a private local test service (mosquitto, the service simulator, the room server and the
// gateway simulator), in server mode and in peer-to-peer mode. Each mode runs in a child process
// of its own against a testbed of its own, so a crash or a hang is reported with what it hit and
// the testbed is stopped whatever happened:
//
//   road_run [--mode server|p2p|both] [--soak-minutes M (10)] [--sample-seconds S (5)]
//            [--kill-rounds N (3)] [--reconnect-rounds N (30)] [--reconnect-every S (1)] [--capture-delay-ms
//            MS]
//            [--skip formats,kill,room,broker,drop,reconnect,soak] [--dir D] [--keep]
//            [--heap-limit MB (1)] [--warmup-seconds S] [--hd-cameras SECONDS] [--smoke]
//            [--cycles N [--cycle-seconds S (10)] [--cycle-limit MB (5)] [--trim]] [--mmap-threshold BYTES]
//
// The soak fails when the heap's least-squares trend after the warm-up (a quarter of the soak, at
// most two minutes, unless --warmup-seconds) exceeds --heap-limit MB per 10 minutes.
// --hd-cameras: instead of the road, four 1920x1080 30 fps cameras of the gateway on four windows,
// each window's frame rate over that many seconds beside a bare decode of the same streams.
// --reconnect-rounds: the application's KELO_disconnect and KELO_connect of one window of four; it
// fails when another window goes without a frame for more than 200 ms or hears a state, or when the
// window's first picture comes later than 1 s after a KELO_connect (2 s in peer-to-peer mode), or
// when the library logs "kelo_current_latency < 0". --reconnect-every: how long the window shows
// pictures after each connect before the next disconnect (60 for a reconnect every minute).
// --capture-delay-ms: the gateway's frames carry capture times that far back from the reconnects
// on; the reconnected window's latency figures over each round are set against it (printed, and a
// round's median more than 50 ms off it fails).
// The network cuts (10 s, then 40 s) take the gateway's media through coturn and a relay that drops
// everything for the cut's length; they fail when the frames are not back within 60 s of its end,
// or when window 0, shown also in an X11 window on an Xvfb of the road run's own, is not drawn there
// again within 1 s of its first frame after the cut.
// --smoke: both modes with one kill round, two reconnects, no cuts and a 20 s soak sampled every
// second, under loose limits, in which a window stalls only when it shows no frame at all and a
// "kelo_current_latency < 0" line is counted but fails nothing (a check that the road holds, as a
// test runs it).
// --cycles: instead of the road, N sessions one after the other (KELO_initJson, two windows for
// --cycle-seconds after their first frames, KELO_destroy), resident memory, heap in use and malloc's
// arenas after each destroy; it fails when resident memory grows by more than --cycle-limit MB from
// the end of the first third of the cycles to the last. --trim: malloc_trim after each destroy, and
// what it gave back. --mmap-threshold: the application's own choice of malloc's mmap threshold
// (mallopt at its start), which keeps malloc from raising it to the largest block freed. The testbed folders
// (the library's log lines in road-<mode>.log and its own files under logs/, the peers' logs under logs/ too)
// are removed after a mode that passed unless --keep; the path is printed otherwise. Exit status 0 when every
// scenario of every mode passed.
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "road_scenarios.h"
#include "xvfb_server.h"

namespace {

struct Settings {
  road::Options options;
  std::string modes = "both";
  std::string dir;  // base folder of the testbeds; a fresh one under $TMPDIR when empty
  bool keep = false;
  int mmap_threshold = 0;  // bytes; 0: malloc's own, which it raises to the largest block freed
  std::string child_mode;  // "server" or "p2p": this process is the child that drives the library
  std::string child_testbed;
};

void Usage(FILE* out) {
  std::fprintf(
      out,
      "usage: road_run [--mode server|p2p|both] [--soak-minutes M] [--sample-seconds S] [--kill-rounds N]\n"
      "                [--reconnect-rounds N] [--reconnect-every S] [--capture-delay-ms MS]\n"
      "                [--skip formats,kill,room,broker,drop,reconnect,cut,soak]\n"
      "                [--dir D] [--keep]\n"
      "                [--heap-limit MB] [--warmup-seconds S] [--hd-cameras SECONDS] [--smoke]\n"
      "                [--cycles N [--cycle-seconds S] [--cycle-limit MB] [--trim]] [--mmap-threshold BYTES]\n");
}

bool Parse(int argc, char** argv, Settings* s) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--smoke") {
      s->options.soak_minutes = 20.0 / 60.0;
      s->options.kill_rounds = 1;
      s->options.sample_seconds = 1;
      // A lost buffer of several kilobytes per frame, not the decoders' queues filling up while a
      // loaded machine falls behind (eight queues of up to three seconds of video).
      s->options.heap_limit_mb = 1000;
      // The road holds when every window still shows frames: a loaded machine (the test phase
      // beside it, two cores) has left windows without a frame for 12 s of the 20.
      s->options.stall_seconds = 20;
      s->options.reconnect_rounds = 2;
      s->options.reconnect_gap_ms = 20000;
      s->options.reconnect_back_ms = 10000;
      s->options.negative_latency_fails = false;
      s->options.skip.insert("cut");  // a minute of waiting in each mode
    } else if (arg == "--keep") {
      s->keep = true;
    } else if (arg == "--mode" && value(&s->modes)) {
      if (s->modes != "server" && s->modes != "p2p" && s->modes != "both") return false;
    } else if (arg == "--soak-minutes" && value(&v)) {
      s->options.soak_minutes = std::atof(v.c_str());
      if (s->options.soak_minutes <= 0) return false;
    } else if (arg == "--sample-seconds" && value(&v)) {
      s->options.sample_seconds = std::atoi(v.c_str());
      if (s->options.sample_seconds <= 0) return false;
    } else if (arg == "--kill-rounds" && value(&v)) {
      s->options.kill_rounds = std::atoi(v.c_str());
      if (s->options.kill_rounds < 0) return false;
    } else if (arg == "--reconnect-rounds" && value(&v)) {
      s->options.reconnect_rounds = std::atoi(v.c_str());
      if (s->options.reconnect_rounds <= 0) return false;
    } else if (arg == "--reconnect-every" && value(&v)) {
      s->options.reconnect_show_s = std::atof(v.c_str());
      if (s->options.reconnect_show_s <= 0) return false;
    } else if (arg == "--capture-delay-ms" && value(&v)) {
      s->options.capture_delay_ms = std::atoi(v.c_str());
      if (s->options.capture_delay_ms < 0) return false;
    } else if (arg == "--heap-limit" && value(&v)) {
      s->options.heap_limit_mb = std::atof(v.c_str());
    } else if (arg == "--hd-cameras" && value(&v)) {
      s->options.hd_seconds = std::atof(v.c_str());
      if (s->options.hd_seconds <= 0) return false;
    } else if (arg == "--cycles" && value(&v)) {
      s->options.cycles = std::atoi(v.c_str());
      if (s->options.cycles <= 0) return false;
    } else if (arg == "--cycle-seconds" && value(&v)) {
      s->options.cycle_seconds = std::atof(v.c_str());
      if (s->options.cycle_seconds < 0) return false;
    } else if (arg == "--cycle-limit" && value(&v)) {
      s->options.cycle_limit_mb = std::atof(v.c_str());
    } else if (arg == "--mmap-threshold" && value(&v)) {
      s->mmap_threshold = std::atoi(v.c_str());
      if (s->mmap_threshold <= 0) return false;
    } else if (arg == "--trim") {
      s->options.trim = true;
    } else if (arg == "--warmup-seconds" && value(&v)) {
      s->options.warmup_seconds = std::atof(v.c_str());
    } else if (arg == "--skip" && value(&v)) {
      std::stringstream list(v);
      for (std::string name; std::getline(list, name, ',');) s->options.skip.insert(name);
    } else if (arg == "--dir" && value(&s->dir)) {
    } else if (arg == "--child" && value(&s->child_mode) && value(&s->child_testbed)) {
    } else {
      return false;
    }
  }
  return true;
}

// Waits for the child; kills it after limit. The text says how it ended.
std::string WaitChild(pid_t child, std::chrono::seconds limit, int* status_out) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (std::chrono::steady_clock::now() > end) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      *status_out = -1;
      return "HUNG: killed after " + std::to_string(limit.count()) + " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  *status_out = status;
  if (WIFSIGNALED(status)) return std::string("CRASHED: ") + strsignal(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// One mode in a child process against a testbed of its own; true when it passed.
bool RunMode(const Settings& settings, bool p2p, const std::string& base, int argc, char** argv) {
  road::Options options = settings.options;
  options.p2p = p2p;
  const std::string dir = base + (p2p ? "/p2p" : "/server");
  const int soak_s = static_cast<int>(options.soak_minutes * 60);
  const int limit_s = soak_s + static_cast<int>(options.hd_seconds) + 120 * (options.kill_rounds + 6) + 300 +
                      static_cast<int>((15 + options.reconnect_show_s) * options.reconnect_rounds) + 300 +
                      options.cycles * (static_cast<int>(options.cycle_seconds) + 120);
  // coturn for the network cuts, which take the gateway's media through it.
  const bool cuts = options.hd_seconds <= 0 && options.cycles <= 0 && !options.skip.count("cut");
  road::Testbed testbed(dir, cuts ? "mosquitto,sim,room,gateway,turn" : "mosquitto,sim,room,gateway",
                        road::GatewaySettings(p2p), limit_s + 600);
  if (!testbed.ok()) {
    std::printf("%s mode: the testbed did not start (see %s/commands.log)\n", p2p ? "peer-to-peer" : "server",
                dir.c_str());
    return false;
  }
  // The child is this program started afresh: the library's threads of a process that loaded it
  // are not copied by a fork.
  // An X server for the X11 window the cuts time the redraw in; DISPLAY names it to the child.
  std::unique_ptr<testsupport::XvfbServer> xvfb;
  if (cuts) xvfb = std::make_unique<testsupport::XvfbServer>("640x480x24");
  if (xvfb && xvfb->ok()) setenv("DISPLAY", xvfb->display().c_str(), 1);
  std::vector<std::string> args(argv, argv + argc);
  args.insert(args.end(), {"--child", p2p ? "p2p" : "server", dir});
  std::vector<char*> child_argv;
  for (std::string& a : args) child_argv.push_back(a.data());
  child_argv.push_back(nullptr);
  std::fflush(stdout);
  pid_t child = -1;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, child_argv.data(), environ) != 0) child = -1;
  int status = 0;
  const std::string how =
      child < 0 ? "not started" : WaitChild(child, std::chrono::seconds(limit_s), &status);
  if (xvfb) unsetenv("DISPLAY");
  const bool passed = child > 0 && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("  %s mode run: %s%s\n", p2p ? "peer-to-peer" : "server", how.c_str(),
              passed ? "" : ("; logs in " + dir).c_str());
  std::fflush(stdout);
  return passed;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!Parse(argc, argv, &settings)) {
    Usage(stderr);
    return 2;
  }
  if (!settings.child_mode.empty()) {
    // Before the library is loaded into use: set once, as an application sets it at its start.
    if (settings.mmap_threshold > 0 && mallopt(M_MMAP_THRESHOLD, settings.mmap_threshold) != 1)
      std::fprintf(stderr, "road_run: mallopt(M_MMAP_THRESHOLD) refused\n");
    road::Options options = settings.options;
    options.p2p = settings.child_mode == "p2p";
    road::Testbed testbed(settings.child_testbed);
    // The library's own log files (RunInfo.txt under logs/) land in the testbed folder.
    if (chdir(settings.child_testbed.c_str()) != 0) std::perror("road_run: chdir");
    road::App app;
    road::Road run(options, testbed, app);
    return run.Run();
  }
  std::string base = settings.dir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/road_run.XXXXXX";
    if (!mkdtemp(templ.data())) {
      std::perror("road_run: mkdtemp");
      return 2;
    }
    base = templ;
  }
  bool all = true;
  bool keep = settings.keep;
  for (bool p2p : {false, true}) {
    if (settings.modes != "both" && settings.modes != (p2p ? "p2p" : "server")) continue;
    const bool passed = RunMode(settings, p2p, base, argc, argv);
    keep = keep || !passed;
    all = all && passed;
  }
  if (!keep && settings.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  std::printf("road run: %s\n", all ? "passed" : "FAILED");
  return all ? 0 : 1;
}
