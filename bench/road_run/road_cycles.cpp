// Sessions one after the other, as an application that opens and closes the library for each
// operator shift: KELO_initJson, two windows streaming, KELO_disconnectAll and KELO_destroy, then
// what the process holds once the session's threads are gone. Memory a session leaves behind shows
// as resident memory that keeps growing from one destroy to the next while the heap in use stays put.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "kelo_remote.h"
#include "road_scenarios.h"

namespace road {
namespace {

using namespace std::chrono_literals;

double Mb(size_t bytes) { return static_cast<double>(bytes) / 1e6; }

struct AfterDestroy {
  Sample sample;
  MallocFigures malloc;
};

AfterDestroy Measure() { return AfterDestroy{TakeSample(), ReadMalloc()}; }

std::string Describe(const AfterDestroy& a) {
  return "resident " + Fixed(Mb(a.sample.rss)) + " MB (anonymous " + Fixed(Mb(a.malloc.rss_anon)) +
         ", files " + Fixed(Mb(a.malloc.rss_file)) + "), heap in use " + Fixed(Mb(a.sample.heap)) + " MB, " +
         std::to_string(a.malloc.arenas) + " arenas holding " + Fixed(Mb(a.malloc.arena_bytes)) + " MB (" +
         Fixed(Mb(a.malloc.free_bytes)) + " MB free), " + std::to_string(a.sample.threads) + " threads, " +
         std::to_string(a.sample.fds) + " descriptors";
}

}  // namespace

bool Road::Cycles() {
  const std::vector<int> first{0, 1};
  std::vector<AfterDestroy> after;
  bool all_ok = true;
  for (int cycle = 1; cycle <= options_.cycles; ++cycle) {
    const std::string name = "cycle " + std::to_string(cycle);
    sampler_.SetPhase(name);
    if (!Init()) {
      std::printf("  %s: initialisation failed\n", name.c_str());
      return false;
    }
    Connect(first);
    all_ok = all_ok && results_.back().ok;
    std::this_thread::sleep_for(std::chrono::duration<double>(options_.cycle_seconds));
    const size_t from = app_.StateCount();
    KELO_disconnectAll();
    const auto started = Clock::now();
    while (Clock::now() < started + 20s) {
      size_t gone = 0;
      for (const StateEvent& s : app_.StatesSince(from)) gone += s.state == 0 ? 1 : 0;
      if (gone >= windows_.size()) break;
      std::this_thread::sleep_for(20ms);
    }
    const auto destroy_start = Clock::now();
    KELO_destroy();
    const double destroy_s = Seconds(destroy_start);
    windows_.clear();
    std::this_thread::sleep_for(1s);  // threads that were told to end have ended
    after.push_back(Measure());
    std::printf("  %s after destroy (%s s): %s\n", name.c_str(), Fixed(destroy_s, 2).c_str(),
                Describe(after.back()).c_str());
    if (options_.trim) {
      const int released = malloc_trim(0);
      const AfterDestroy trimmed = Measure();
      std::printf("    malloc_trim %s: resident %s MB (%s MB), %s MB free in the arenas\n",
                  released ? "released memory" : "released nothing", Fixed(Mb(trimmed.sample.rss)).c_str(),
                  Fixed(Mb(trimmed.sample.rss) - Mb(after.back().sample.rss), 1).c_str(),
                  Fixed(Mb(trimmed.malloc.free_bytes)).c_str());
    }
    std::fflush(stdout);
  }
  // Resident memory from the end of the first third of the cycles (a warm-up: libraries and
  // registries loaded once, arenas made for the threads one session has at once) to the last.
  const size_t reference = std::max<size_t>(1, after.size() / 3) - 1;
  const double growth = Mb(after.back().sample.rss) - Mb(after[reference].sample.rss);
  const bool level = growth <= options_.cycle_limit_mb;
  size_t highest = reference;  // the cycle after which resident memory was highest since then
  for (size_t i = reference; i < after.size(); ++i)
    if (after[i].sample.rss > after[highest].sample.rss) highest = i;
  std::printf("  after destroy, cycle: resident MB / heap in use MB / arenas / arena MB\n");
  for (size_t i = 0; i < after.size(); ++i) {
    const size_t cycle = i + 1;
    if (cycle != 1 && cycle % 5 != 0 && cycle != after.size()) continue;
    std::printf("    %3zu: %7s / %6s / %3zu / %6s\n", cycle, Fixed(Mb(after[i].sample.rss)).c_str(),
                Fixed(Mb(after[i].sample.heap)).c_str(), after[i].malloc.arenas,
                Fixed(Mb(after[i].malloc.arena_bytes)).c_str());
  }
  std::printf(
      "  resident memory from cycle %zu to cycle %zu: %s%s MB (highest %s MB, after cycle %zu), limit %s MB: %s\n",
      reference + 1, after.size(), growth >= 0 ? "+" : "", Fixed(growth).c_str(),
      Fixed(Mb(after[highest].sample.rss)).c_str(), highest + 1, Fixed(options_.cycle_limit_mb).c_str(),
      level ? "levels off" : "GROWS");
  std::printf("  %s mode: %s\n", options_.p2p ? "peer-to-peer" : "server",
              all_ok && level ? "every cycle passed" : "SOME CYCLES FAILED");
  std::fflush(stdout);
  return all_ok && level;
}

}  // namespace road
