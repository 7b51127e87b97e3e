// How much of a room an engine takes in when the room server lists or announces more than any real
// room holds: a join answer of 100,000 users and 10,000 "trackPublish" events of distinct users. The
// engine keeps at most its documented number of remote users and tracks, refuses the rest with
// warning lines, stays small, and is destroyed at once.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "IMediaEngine.h"
#include "heap_usage.h"
#include "host_support.h"
#include "room_control.h"
#include "room_observer.h"
#include "room_server_test.h"
#include "sanitizer.h"
#include "session.h"
#include "strova_api.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

using hosttest::LogCollector;
using roomtest::RoomObserver;
using siotest::json;
using siotest::Unique;
using testsupport::WaitUntil;

constexpr int kUserLimit = 1000;  // as README's "Limits and what the library trusts" says
constexpr int kTrackLimit = 4000;

// The resident size of this process in MB.
double residentMb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class RoomLimits : public roomtest::RoomServerTest {
 protected:
  void SetUp() override {
    RoomServerTest::SetUp();
    room_ = Unique("crowd");
    me_ = Unique("me");
  }
  // Joins with the room server's join answer listing `users` users ("u0", "u1", ...), each with
  // `tracks` video tracks.
  quvix::IMediaEngine* joinListing(int users, int tracks) {
    scriptJoinAnswer(users, tracks);
    return join();
  }
  void scriptJoinAnswer(int users, int tracks) {
    json list = json::array();
    for (int i = 0; i < users; ++i) {
      json own = json::array();
      for (int t = 0; t < tracks; ++t)
        own.push_back({{"trackId", "t" + std::to_string(t)}, {"mediaType", "video"}});
      list.push_back({{"userId", "u" + std::to_string(i)}, {"sessionId", "s"}, {"tracks", own}});
    }
    ctl_->Script(
        {{"acks",
          {{"join@" + room_,
            {{"code", 0},
             {"data",
              {{"mediaServer", "127.0.0.1"}, {"iceServers", json::array()}, {"userList", list}}}}}}}});
  }
  quvix::IMediaEngine* join() {
    quvix::IMediaEngine* engine = CreateStrovaEngine(false, 0);
    engine->RegisterMediaObserver(&observer_, nullptr);
    engine->SetSignalUrls(url_.c_str());
    EXPECT_EQ(engine->Join(1400, room_.c_str(), me_.c_str(), "sig", 0, false, nullptr), 0);
    EXPECT_TRUE(observer_.waitLine("joined " + me_ + " 1"));
    return engine;
  }
  size_t count(const std::string& prefix) { return observer_.linesWith(prefix).size(); }
  // Waits (up to 60 s, scaled) until `expected` lines with prefix have come, then until their count
  // stops growing for a quiet second (scaled), so that lines beyond `expected` are counted too; returns
  // it. A quiet second alone does not end the wait early: on a loaded machine the engine may pause for
  // longer than that halfway through a large answer.
  size_t settled(const std::string& prefix, size_t expected) {
    WaitUntil([&] { return count(prefix) >= expected; }, 60s);
    size_t last = count(prefix);
    const auto step = testsupport::Scaled(100ms);
    for (int quiet = 0; quiet < 10;) {
      // On purpose: a quiet second ends the wait
      std::this_thread::sleep_for(step);
      const size_t now = count(prefix);
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    return last;
  }
  double destroyMs(quvix::IMediaEngine* engine) {
    const auto start = std::chrono::steady_clock::now();
    DestroyStrovaEngine(engine);
    return msSince(start);
  }

  std::string room_, me_;
  RoomObserver observer_;
};

// At the limits every user and track is taken; one more of each is refused with a warning line.
TEST_F(RoomLimits, JoinAnswerIsTakenUpToTheLimits) {
  struct Case {
    int users, tracks;
    size_t joined, added;
  };
  const Case cases[] = {
      {kUserLimit, 4, kUserLimit, kTrackLimit},
      {kUserLimit + 1, 4, kUserLimit, kTrackLimit},
      {1, kTrackLimit, 1, kTrackLimit},
      {1, kTrackLimit + 1, 1, kTrackLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.users) + " users of " + std::to_string(c.tracks) + " tracks");
    LogCollector log;
    room_ = Unique("crowd");
    observer_.clear();
    quvix::IMediaEngine* engine = joinListing(c.users, c.tracks);
    EXPECT_EQ(settled("added ", c.added), c.added);
    EXPECT_EQ(count("joined u"), c.joined);
    const bool beyond = c.users * c.tracks > kTrackLimit || c.users > kUserLimit;
    EXPECT_EQ(!log.containing("beyond the limit").empty(), beyond);
    const double ms = destroyMs(engine);
    std::cout << c.users << " users x " << c.tracks << " tracks: destroyed in " << ms << " ms" << std::endl;
    // A bound for a machine running the plain build; sanitizers slow the teardown many times over.
    if (!testsupport::UnderSanitizer()) {
      EXPECT_LT(ms, 5000);
    }
  }
}

// A join answer of 100,000 users: the engine takes what its limits allow, and its destruction stays quick.
TEST_F(RoomLimits, CrowdedJoinAnswerIsCut) {
  LogCollector log;
  scriptJoinAnswer(100000, 0);
  const double before = residentMb();
  const double heapBefore = testsupport::HeapInUseBytes() / 1e6;
  const auto start = std::chrono::steady_clock::now();
  quvix::IMediaEngine* engine = join();
  const size_t joined = settled("joined u", kUserLimit);
  std::cout << "join answer of 100,000 users: " << joined << " reported in " << msSince(start)
            << " ms, resident " << residentMb() - before << " MB more, heap in use "
            << testsupport::HeapInUseBytes() / 1e6 - heapBefore << " MB more" << std::endl;
  EXPECT_EQ(joined, static_cast<size_t>(kUserLimit));
  EXPECT_FALSE(log.containing("beyond the limit").empty());
  const double ms = destroyMs(engine);
  std::cout << "destroyed in " << ms << " ms" << std::endl;
  if (!testsupport::UnderSanitizer()) {  // see JoinAnswerIsTakenUpToTheLimits
    EXPECT_LT(ms, 5000);
  }
}

// 10,000 "trackPublish" events of distinct users: one remote user each, up to the limit.
TEST_F(RoomLimits, FloodOfPublishedTracksIsCut) {
  LogCollector log;
  quvix::IMediaEngine* engine = joinListing(0, 0);
  const double before = residentMb();
  const double heapBefore = testsupport::HeapInUseBytes() / 1e6;
  const auto start = std::chrono::steady_clock::now();
  const json sent = ctl_->Post(
      "/send",
      {{"event", "trackPublish"},
       {"user", me_},
       {"repeat", 10000},
       {"args",
        json::array(
            {{{"srcUserId", "p{i}"}, {"trackId", "v{i}"}, {"mediaType", "video"}, {"sessionId", "s"}}})}});
  ASSERT_EQ(sent.value("sent", 0), 10000);
  const size_t added = settled("added p", kUserLimit);
  std::cout << "10,000 trackPublish events: " << added << " tracks added in " << msSince(start)
            << " ms, resident " << residentMb() - before << " MB more, heap in use "
            << testsupport::HeapInUseBytes() / 1e6 - heapBefore << " MB more" << std::endl;
  EXPECT_EQ(added, static_cast<size_t>(kUserLimit));
  EXPECT_FALSE(log.containing("beyond the limit").empty());
  const double ms = destroyMs(engine);
  std::cout << "destroyed in " << ms << " ms" << std::endl;
  if (!testsupport::UnderSanitizer()) {  // see JoinAnswerIsTakenUpToTheLimits
    EXPECT_LT(ms, 5000);
  }
}

}  // namespace
