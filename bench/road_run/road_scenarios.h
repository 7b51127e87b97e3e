#pragma once
// The road an operator console travels through the exports, in one mode, against a private
// testbed: connect two windows, switch the frame format at run time, the gateway killed and
// started again at once, the room server and the broker restarted, the media connection dropped,
// one window of four disconnected and connected again by the application, then eight windows for
// the soak with the process sampled. Each scenario prints one line as it ends; Run prints the
// soak's figures and returns the process's exit code.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "process_samples.h"
#include "road_app.h"
#include "road_testbed.h"

namespace road {

struct Options {
  bool p2p = false;
  double soak_minutes = 10;
  int sample_seconds = 5;
  int kill_rounds = 3;
  // The soak fails when the heap grows faster than heap_limit_mb per 10 minutes, the trend taken
  // after warmup_seconds of it (a quarter of the soak, at most two minutes, when negative).
  double heap_limit_mb = 1.0;
  double warmup_seconds = -1;
  // A window stalls in the soak when it shows no new frame for this long (at least 5 s and a
  // sample period when 0).
  int stall_seconds = 0;
  // > 0: instead of the road, four 1920x1080 cameras of the gateway on four windows, their frame
  // rates measured for that many seconds beside a bare decode of the same streams.
  double hd_seconds = 0;
  // > 0: instead of the road, that many sessions one after the other (initialise, two windows
  // streaming for cycle_seconds, destroy), the process's memory after each destroy; they fail when
  // resident memory grows by more than cycle_limit_mb from the end of the first third of them to
  // the last. trim: malloc_trim after each destroy, its effect on resident memory printed.
  int cycles = 0;
  double cycle_seconds = 10;
  double cycle_limit_mb = 5;
  bool trim = false;
  // The application's reconnects of one window of four: how many, the longest gap allowed in the
  // frames of the other three, and the longest time from a KELO_connect to the window's first
  // picture (0: 1 s in server mode, 2 s in peer-to-peer mode, where each connect makes a new
  // connection after the old one has closed and the gateway's video starts in the middle of a GOP).
  int reconnect_rounds = 30;
  int64_t reconnect_gap_ms = 200;
  int64_t reconnect_back_ms = 0;
  // How long the window shows pictures between a connect and the next disconnect.
  double reconnect_show_s = 1;
  // > 0: the gateway's frames carry capture times this far back (ms) from the reconnects on, and
  // the latency figures after each connect are set against it.
  int capture_delay_ms = 0;
  // Whether a "kelo_current_latency < 0" line in the reconnects fails them (a loaded machine may hold
  // an offset message up long enough for one).
  bool negative_latency_fails = true;
  // Scenario names left out ("formats", "kill", "room", "broker", "drop", "reconnect", "cut", "soak").
  std::set<std::string> skip;
};

// Seconds since `from`; a value as text with that many digits after the point.
double Seconds(Clock::time_point from);
std::string Fixed(double value, int digits = 1);

// The gateway as the testbed's simulator plays it in each mode: its id, and the settings the
// launcher starts it with (eight video channels and audio, or eight peer-to-peer streams).
std::string GatewayId(bool p2p);
std::map<std::string, std::string> GatewaySettings(bool p2p);

class Road {
 public:
  Road(const Options& options, const Testbed& testbed, App& app);
  int Run();

 private:
  struct Result {
    std::string name;
    bool ok = false;
    double back_s = -1;  // from the scenario's start until every window had new frames; -1: never
    int64_t gap_ms = 0;  // the longest time between two frames of one window in the scenario
    std::string states;  // what the state callbacks said, per window
    std::string note;
    const char* back_label = "frames back";
  };

  bool Init();
  void Connect(const std::vector<int>& windows);
  void Formats();
  void KillGateway(int round);
  void RestartPeer(const std::string& peer, const std::string& name);
  void Broker();
  void DropMedia();
  void Reconnects();  // road_reconnect.cpp
  void Cuts();        // road_cuts.cpp
  // True once the window reported state after the from-th state report (within limit).
  bool WaitForState(int window, int state, size_t from, std::chrono::seconds limit);
  void Soak();
  void HdCameras();  // road_hd_cameras.cpp
  bool Cycles();     // road_cycles.cpp
  void Teardown();
  // What is left after KELO_destroy: the process's figures, its threads and descriptors by name,
  // and the samples' CSV file.
  void PrintLeftovers();

  // The scenario's start: the samples' phase named, state index, gaps reset, the clock.
  struct Mark {
    size_t states;
    Clock::time_point at;
  };
  Mark Begin(const std::string& phase);
  // Seconds from mark.at until every active window has `more` frames beyond base (count per
  // window), -1 after limit.
  double WaitFrames(const Mark& mark, const std::vector<int64_t>& base, int64_t more,
                    std::chrono::seconds limit, int format = -1);
  std::vector<int64_t> Counts(int format = -1) const;
  // True once every active window's last state is 2 (within limit).
  bool EndsConnected(std::chrono::seconds limit);
  // The longest gap is that of gap_windows (every active window when empty).
  Result Finish(const std::string& name, const Mark& mark, double back_s, bool ok, const std::string& note,
                const char* back_label = "frames back", const std::vector<int>& gap_windows = {});
  void Print(const Result& r);
  bool SendControl(const std::string& tag);

  Options options_;
  const Testbed& testbed_;
  App& app_;
  std::string device_, gwid_;
  std::vector<int> windows_;  // the windows connected now (window w shows stream w)
  Sampler sampler_;
  std::vector<Result> results_;
  int format_ = 0;
  int control_sent_ = 0;
};

}  // namespace road
