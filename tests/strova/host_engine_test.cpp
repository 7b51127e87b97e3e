// A host program built only against the public headers, driving libstrova.so through its
// exports: settings, engine life cycles from several threads, the log sink, engine events and
// the refusals of a fresh engine's operations.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "IMediaEngine.h"
#include "host_support.h"
#include "strova_api.h"

using hosttest::LogCollector;
using hosttest::RecordingObserver;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

namespace {

// The log level belongs to the library and outlives a test. Setting it before and after keeps a
// test that stops early at another level from silencing the INFO lines that its successors wait
// for.
class StrovaHost : public ::testing::Test {
 protected:
  void SetUp() override { RtcSetLogLevel(2); }
  void TearDown() override { RtcSetLogLevel(2); }
};

// The cases sit on both sides of the limit: a range is accepted when max is at least min + 100, so
// 50100 passes with 50000 and 50099 does not. Equal and reversed bounds are refused as well.
TEST_F(StrovaHost, PortRangeTable) {
  struct Case {
    uint16_t min, max;
    int result;
  } cases[] = {
      {50000, 50100, 0}, {50000, 50099, -1}, {50100, 50000, -1}, {50000, 50000, -1}, {0, 100, 0}, {0, 99, -1},
  };
  // The collector has to exist before the calls, since lines written without a registered callback
  // are lost.
  LogCollector log;
  for (const Case& c : cases) EXPECT_EQ(RtcSetPortRange(c.min, c.max), c.result) << c.min << ".." << c.max;
  // Lines are delivered on the sink's own thread, so the test waits for the text before it takes a
  // copy of the matching lines.
  ASSERT_TRUE(log.waitFor("RtcSetPortRange failed"));
  EXPECT_TRUE(log.waitFor("RtcSetPortRange succ, min_port=50000, max_port=50100"));
  auto refused = log.containing("RtcSetPortRange failed, max_port must > min_port + 100");
  ASSERT_FALSE(refused.empty());
  // The refusal is reported at INFO level; a filter above level 2 would hide it.
  EXPECT_EQ(refused.front().rfind("INFO|", 0), 0u) << refused.front();
}

// The result is the first rate limited to -1..100: -5 gives -1, 101 gives 100 and 50 stays 50. The
// second rate does not influence it, as {50, 20} still returns 50.
TEST_F(StrovaHost, FecRateClampsAndLogsGivenValues) {
  struct Case {
    int up, down, result;
  } cases[] = {{-5, 150, -1}, {50, 20, 50}, {101, -1, 100}, {-1, 100, -1}, {0, 0, 0}};
  LogCollector log;
  for (const Case& c : cases) EXPECT_EQ(RtcSetFecRate(c.up, c.down), c.result);
  // The line shows the values as passed, -5 and 150, not the limited ones.
  EXPECT_TRUE(log.waitFor("RtcSetFecRate up_fec_rate:-5 down_fec_rate:150"));
  // The rates are library settings that outlast this test, so both are put back to -1.
  RtcSetFecRate(-1, -1);
}

// These setters return nothing, so the log is the only evidence that a call arrived. For the
// deprecated ones the notice itself is what gets checked.
TEST_F(StrovaHost, OtherSettersAndDeprecatedOnes) {
  LogCollector log;
  RtcSetDecodeConfig(7);
  RtcSetUsePingTest(true);
  RtcSetUsePingTest(false);
  RtcSetDataChannelDoubleTrans(1);
  RtcSetMediaMultiTrans(1);
  RtcLumoSetTurnMode(1);
  // The level is stored as given, without limiting it to the known ones: 9 reads back as 9.
  RtcSetLogLevel(9);
  EXPECT_EQ(getLogLevel(), 9);
  RtcSetLogLevel(2);
  EXPECT_EQ(getLogLevel(), 2);
  for (const char* text : {"RtcSetDecodeConfig succ, hw_acc=7", "RtcSetUsePingTest, use_ping_test=1",
                           "RtcSetUsePingTest, use_ping_test=0", "RtcSetDataChannelDoubleTrans, deprecated",
                           "RtcSetMediaMultiTrans, deprecated", "RtcLumoSetTurnMode deprecated"}) {
    EXPECT_TRUE(log.waitFor(text)) << text;
  }
  RtcSetDecodeConfig(0);
}

// Creates engines of all three kinds side by side and compares the process's thread count before
// and after, so an engine thread that survives its DestroyStrovaEngine call shows up as a
// difference.
TEST_F(StrovaHost, TwentyEnginesFromFourThreadsLeaveNoThreadBehind) {
  std::thread([] {}).join();  // a sanitizer runtime starts its own helper thread with the first thread
  const int baseline = hosttest::threadCount();
  std::atomic<int> made{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the worker runs; made can
    // be a reference since the workers are joined before it goes out of scope.
    workers.emplace_back([t, &made] {
      std::vector<quvix::IMediaEngine*> engines;
      for (int i = 0; i < 5; ++i) {
        // t * 5 + i numbers the engines 0 to 19 across the threads, so the kinds come up 7, 7 and
        // 6 times and the threads start with different ones.
        switch ((t * 5 + i) % 3) {
          case 0:
            engines.push_back(CreateStrovaEngine(false, 0));
            break;
          case 1:
            engines.push_back(CreateStrovaEngineLumo(true, 1, 2));
            break;
          default:
            engines.push_back(CreateStrovaEngineP2P(1, 0));
            break;
        }
      }
      // A worker holds its five engines alive together before destroying the first, which tests
      // independent instances and not just repeated creation.
      for (auto* engine : engines) {
        // A virtual call that returns the known constant shows a usable object. A null engine is
        // simply not counted and makes the total fall short of 20.
        if (engine != nullptr && engine->GetConstantCode() == 1111) ++made;
      }
      for (auto* engine : engines) DestroyStrovaEngine(engine);
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(made.load(), 20);
  // Compared without waiting: DestroyStrovaEngine must have ended the engine's threads by the time
  // it returns.
  EXPECT_EQ(hosttest::threadCount(), baseline);
}

TEST_F(StrovaHost, DestroyTwiceOrNullIsHarmless) {
  LogCollector log;
  DestroyStrovaEngine(nullptr);
  quvix::IMediaEngine* engine = CreateStrovaEngine(false, 0);
  ASSERT_NE(engine, nullptr);
  DestroyStrovaEngine(engine);
  DestroyStrovaEngine(engine);  // no longer registered: ignored, not touched
  // Three calls give three end lines, including the null and the repeated one. Waiting for the
  // last also makes sure that the counts below see the finished log.
  EXPECT_TRUE(WaitUntil([&] { return log.containing("DestroyStrovaEngine end!").size() == 3; }, 10s));
  // The newline in the search text pins the value to exactly 0, so an address that starts with 0
  // cannot match.
  EXPECT_EQ(log.containing("DestroyStrovaEngine begin! mediaEngine: 0\n").size(), 1u);
  EXPECT_EQ(log.containing("<MediaEngine::~MediaEngine> end!").size(), 1u);  // destroyed once
}

// Host programs may parse these lines, so the test fixes the full shape: level, time, the word
// MEDIA, source file with line number, function in angle brackets, then the message and one
// newline.
TEST_F(StrovaHost, LogLineFormat) {
  LogCollector log;
  // Three different arguments, so the configuration line checked further down (1, 2, 3) would
  // reveal swapped parameters.
  quvix::IMediaEngine* engine = CreateStrovaEngineLumo(true, 2, 3);
  ASSERT_TRUE(log.waitFor("lumo_turn_mode:3"));
  DestroyStrovaEngine(engine);
  ASSERT_TRUE(log.waitFor("DestroyStrovaEngine end!"));

  // The file part admits no slash, backslash, bar or colon, so a path with directories fails. The
  // dot does not match a newline, so a callback that receives two lines at once fails too.
  const std::regex format(
      R"(^(DEBUG|INFO|WARN|ERROR)\|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\|MEDIA\|[^/\\|:]+\.cpp:\d+ <[^>]*> .*\n$)");
  for (const auto& line : log.lines()) EXPECT_TRUE(std::regex_match(line, format)) << line;

  auto version = log.containing("sdkVersion: 1.0.0.0");
  // Fatal because the next check indexes the first element.
  ASSERT_EQ(version.size(), 1u);
  EXPECT_NE(version[0].find(" <CreateStrovaEngineLumo> sdkVersion: 1.0.0.0\n"), std::string::npos)
      << version[0];
  EXPECT_EQ(log.containing("sdkVersion version: strova release2.4.0:db38728 2024/11/04-14:27:43").size(), 1u);
  EXPECT_EQ(
      log.containing("RtcStreamConfig, data_doule_trans:1, multi_trans_mode:2, lumo_turn_mode:3").size(), 1u);
  // Only presence is required for these two, as their number is not part of the expectation.
  EXPECT_FALSE(log.containing("<MediaEngine::initPeerConnection> begin!").empty());
  EXPECT_FALSE(log.containing("<MediaEngine::~MediaEngine> delete m_runLoop begin!").empty());
}

// Every line names the method that logs: a leave's line names Leave or SignalLeave, not the helper
// both share, and a task's lines name the method that queued it followed by "task".
TEST_F(StrovaHost, LinesNameTheMethodThatLogs) {
  LogCollector log;
  quvix::IMediaEngine* engine = CreateStrovaEngine(false, 0);
  ASSERT_NE(engine, nullptr);
  // Nothing listens on port 1: the join task cannot fetch signalling addresses.
  ASSERT_EQ(engine->Join(1400, "room-names", "user-names", "sig", 0, false, "http://127.0.0.1:1"), 0);
  // Join returned 0 because its task was queued; the failure comes later from that task. Waiting
  // for it here keeps the join lines ahead of the leave lines.
  ASSERT_TRUE(log.waitFor("getConfig error"));
  EXPECT_EQ(engine->Leave(), 0);
  EXPECT_EQ(engine->SignalLeave(), 0);
  DestroyStrovaEngine(engine);
  ASSERT_TRUE(log.waitFor("DestroyStrovaEngine end!"));

  // The identifiers are chosen so that the messages can be matched in full. Leave and SignalLeave
  // write the same text, so only the function name tells their lines apart.
  const struct {
    const char* function;
    const char* message;
  } expected[] = {
      {"MediaEngine::Join", "join param sdkAppId:1400 roomId:room-names userId:user-names m_uuid_of_userId:"},
      {"MediaEngine::Join::task", "getConfig error, sdkAppId:1400 roomId:room-names userId:user-names\n"},
      {"MediaEngine::Leave", "leave roomId:room-names userId:user-names\n"},
      {"MediaEngine::SignalLeave", "leave roomId:room-names userId:user-names\n"},
  };
  for (const auto& e : expected) {
    // The closing bracket separates a method from its task: "<MediaEngine::Join> " does not occur
    // in a line of "<MediaEngine::Join::task> ". A count of 1 also rules out a line that is
    // written twice.
    EXPECT_EQ(log.containing(std::string(" <") + e.function + "> " + e.message).size(), 1u) << e.function;
  }
  // The tasks' own lines, wherever this engine writes them, carry the queuing method.
  const struct {
    // The messages begin with the closing bracket, so "> delete local peerconnection " does not
    // pick up the line that reads "> leave delete local peerconnection ".
    const char* message;
    const char* function;
  } taskLines[] = {
      {"> leave delete local peerconnection ", "MediaEngine::Leave::task"},
      {"> leave delete remote peerconnection ", "MediaEngine::Leave::task"},
      {"> delete local peerconnection ", "MediaEngine::~MediaEngine::task"},
  };
  // Lines that do not occur are accepted; the check concerns only the function name of those that
  // do.
  for (const auto& t : taskLines) {
    for (const std::string& line : log.containing(t.message)) {
      EXPECT_NE(line.find(std::string(" <") + t.function + t.message), std::string::npos) << line;
    }
  }
  for (const std::string& line : log.lines()) {
    for (const char* helper : {"announceLeave", "joinTask", "leaveTask", "signalLeaveTask", "teardownTask"}) {
      EXPECT_EQ(line.find(std::string("::") + helper + ">"), std::string::npos) << line;
    }
  }
}

// At level 3 a whole life cycle must stay silent apart from errors, and at level 4 the ERROR line
// still passes while the INFO line is dropped.
TEST_F(StrovaHost, LevelFilter) {
  LogCollector log;
  RtcSetLogLevel(3);
  DestroyStrovaEngine(CreateStrovaEngine(false, 0));
  RtcSetLogLevel(4);
  quvix::IMediaEngine* engine = CreateStrovaEngineP2P(0, 1);
  engine->GetDeviceStreams();        // ERROR line
  engine->UseExternalDecoder(true);  // INFO line
  DestroyStrovaEngine(engine);
  // Lowered before the queued lines are known to be delivered, so filtering has to happen when a
  // line is written, not when it reaches the callback.
  RtcSetLogLevel(2);
  ASSERT_TRUE(log.waitFor("GetDeviceStreams error"));
  // This text reaches the callback without level or time in front. As the last line written it
  // marks the end of the output, after which the absence of other lines can be judged.
  writelogFunc("end-marker\n");
  ASSERT_TRUE(log.waitFor("end-marker"));
  for (const auto& line : log.lines()) {
    EXPECT_TRUE(line.rfind("ERROR|", 0) == 0 || line == "end-marker\n") << line;
  }
  EXPECT_TRUE(log.containing("sdkVersion").empty());
}

// Covers both ends of a registration: what is written outside it is not delivered, and what is
// written within it arrives completely and in order.
TEST_F(StrovaHost, LinesBeforeRegistrationAreLostAndUnregisterDrains) {
  writelogFunc("before registration\n");
  std::vector<std::string> received;
  std::mutex mutex;
  // The callback is a plain function pointer, so the lambda captures nothing and receives its
  // targets through the user pointer. This object lives on the stack and must outlast the
  // registration.
  struct Context {
    std::vector<std::string>* lines;
    std::mutex* mutex;
  } context{&received, &mutex};
  auto callback = [](const char* line, void* user) {
    auto* ctx = static_cast<Context*>(user);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow host logger
    std::lock_guard<std::mutex> lock(*ctx->mutex);
    ctx->lines->emplace_back(line);
  };
  MediaRegisterLogFunc(callback, &context);
  // The temporary string dies at the end of the statement while delivery comes later, so the sink
  // needs its own copy of the text. At 1 ms per line the 50 lines take at least 50 ms, which
  // leaves a backlog for the call that unregisters.
  for (int i = 0; i < 50; ++i) writelogFunc(("line " + std::to_string(i) + "\n").c_str());
  MediaRegisterLogFunc(nullptr, nullptr);  // returns after the queued lines reached the callback
  writelogFunc("after unregistration\n");
  std::lock_guard<std::mutex> lock(mutex);
  // Exactly 50 means that neither the line before registration nor the one after it came through.
  ASSERT_EQ(received.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(received[i], "line " + std::to_string(i) + "\n");
}

// Four threads format timestamps at the same time; a buffer shared between them without protection
// could produce torn time texts, which the pattern would reject.
TEST_F(StrovaHost, ConcurrentLoggingKeepsWholeTimeTexts) {
  LogCollector log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) RtcSetFecRate(i, i);
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads with 50 calls each give 200 lines, so this also shows that none is lost under
  // contention.
  ASSERT_TRUE(WaitUntil([&] { return log.containing("RtcSetFecRate up_fec_rate:").size() == 200; }, 10s));
  const std::regex format(R"(^INFO\|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\|MEDIA\|.*\n$)");
  for (const auto& line : log.containing("RtcSetFecRate"))
    EXPECT_TRUE(std::regex_match(line, format)) << line;
  RtcSetFecRate(-1, -1);
}

// Follows one failed join and a leave through the observer, checking the order of events, their
// exact attributes and the thread they arrive on.
TEST_F(StrovaHost, EventsArriveAsJsonOnTheEngineThread) {
  quvix::IMediaEngine* engine = CreateStrovaEngine(false, 0);
  RecordingObserver observer;
  // Only the address matters: it must come back unchanged as the user data of the callbacks.
  int tag = 0;
  EXPECT_EQ(engine->RegisterMediaObserver(&observer, &tag), 0);
  // Nothing answers at the schedule address: the join reports failure on the loop.
  EXPECT_EQ(engine->Join(1400, "r1", "u1", "sig", 0, false, "http://127.0.0.1:9"), 0);
  // The join's return value says only that it was accepted; its outcome arrives through onJoined.
  ASSERT_TRUE(WaitUntil([&] { return !observer.joined().empty(); }, 10s));
  EXPECT_EQ(observer.joined()[0], "u1:false");
  EXPECT_FALSE(engine->IsJoined());
  EXPECT_EQ(engine->Leave(), 0);
  // Waiting for both events makes the indexes below valid. The join event is reported even though
  // the join failed.
  ASSERT_TRUE(WaitUntil([&] { return observer.events().size() == 2; }, 10s));
  auto events = observer.events();
  // The attributes are compared as text, so key order counts: the keys are sorted, sdkappid is a
  // string, and only the join event carries the url.
  EXPECT_EQ(events[0].event, 200301);
  EXPECT_EQ(events[0].level, 1);
  EXPECT_EQ(events[0].userId, "u1");
  EXPECT_EQ(
      events[0].attr,
      R"({"desc":"EV_SIGNAL_LOCAL_JOIN","roomId":"r1","sdkappid":"1400","url":"http://127.0.0.1:9","userId":"u1"})");
  EXPECT_EQ(events[1].event, 200302);
  EXPECT_EQ(events[1].attr,
            R"({"desc":"EV_SIGNAL_LOCAL_LEAVE","roomId":"r1","sdkappid":"1400","userId":"u1"})");
  EXPECT_EQ(observer.userData(), &tag);
  // Event times are milliseconds since the epoch; the 60000 ms tolerance tells them from seconds
  // or an uptime without depending on a fast machine.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(std::llabs(now - events[0].ts), 60000);
  // All callbacks share one thread that is not the caller's, so an observer must guard data it
  // shares with the host's other threads.
  for (const auto& event : events) {
    EXPECT_NE(event.thread, std::this_thread::get_id());
    EXPECT_EQ(event.thread, observer.joinedThread());
  }
  DestroyStrovaEngine(engine);
}

// No observer is registered and nothing was joined, yet the event text is logged, with an empty
// room and user and "0" as the application id.
TEST_F(StrovaHost, DebugLevelLogsFullEventText) {
  LogCollector log;
  RtcSetLogLevel(1);
  quvix::IMediaEngine* engine = CreateStrovaEngine(false, 0);
  engine->Leave();
  // Follows Leave directly, so the line can appear only if the work queued by Leave is run before
  // the engine goes away.
  DestroyStrovaEngine(engine);
  RtcSetLogLevel(2);
  // The log sink delivers on its own thread: the line may still be on its way.
  ASSERT_TRUE(log.waitFor("onEvent, ev:"));
  auto lines = log.containing("onEvent, ev:");
  ASSERT_EQ(lines.size(), 1u);
  // The log shows the whole event with attr as a nested object, while the observer receives desc
  // inside the attributes.
  const std::regex full(
      R"(.*<MediaEngine::onEvent::task> onEvent, ev:\{"attr":\{"roomId":"","sdkappid":"0","userId":""\},"desc":"EV_SIGNAL_LOCAL_LEAVE","event":200302,"level":1,"msg":"","ts":\d+\}\n$)");
  EXPECT_TRUE(std::regex_match(lines[0], full)) << lines[0];
}

TEST_F(StrovaHost, MonitoringTickReachesTheObserver) {
  quvix::IMediaEngine* engine = CreateStrovaEngine(false, 0);
  RecordingObserver observer;
  engine->RegisterMediaObserver(&observer, nullptr);
  // Two reports are needed to show that the tick repeats; the engine needs no join for it.
  EXPECT_TRUE(WaitUntil([&] { return observer.dataChannelStats() >= 2; }, 15s));
  DestroyStrovaEngine(engine);
  // Read after the destroy call returned, so a report that came in during shutdown is still
  // counted as allowed.
  const int seen = observer.dataChannelStats();
  std::this_thread::sleep_for(2500ms);           // on purpose: more than a tick, in which no report may come
  EXPECT_EQ(observer.dataChannelStats(), seen);  // nothing after DestroyStrovaEngine returned
}

// Replaces the observer from within one of its own callbacks, then checks that the next event goes
// to the new one.
TEST_F(StrovaHost, ObserverRegisteredFromACallbackRunsInline) {
  quvix::IMediaEngine* engine = CreateStrovaEngine(false, 0);
  struct Swapper : RecordingObserver {
    quvix::IMediaEngine* engine = nullptr;
    RecordingObserver* next = nullptr;
    // Starts at a value the call is not expected to return, so 0 can only mean that the
    // registration came back from the callback.
    std::atomic<int> result{-100};
    void onJoined(const char* userId, bool success, void* userData) override {
      RecordingObserver::onJoined(userId, success, userData);
      // This runs on the engine's loop, where waiting for a task queued behind the current one
      // would never end; the registration has to take effect directly.
      result = engine->RegisterMediaObserver(next, nullptr);  // on the loop: must not deadlock
    }
  } swapper;
  // The engine keeps using this object after the swap, so it has to stay alive until
  // DestroyStrovaEngine has returned.
  RecordingObserver next;
  swapper.engine = engine;
  swapper.next = &next;
  engine->RegisterMediaObserver(&swapper, nullptr);
  engine->Join(1, "r", "u", "s", 0, false, "http://127.0.0.1:9");
  ASSERT_TRUE(WaitUntil([&] { return swapper.result.load() == 0; }, 10s));
  engine->Leave();
  ASSERT_TRUE(WaitUntil([&] { return !next.events().empty(); }, 10s));
  EXPECT_EQ(next.events().back().event, 200302);
  DestroyStrovaEngine(engine);
}

// Every operation of a fresh engine, called with empty arguments, is refused with its result code and log
// line.
TEST_F(StrovaHost, FreshEngineRefusesEmptyArguments) {
  // The three kinds get the same calls and differ only in Connect2Peer and DisconnectPeer, which
  // the peer-to-peer engine accepts.
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    quvix::IMediaEngine* engine = kind == 0   ? CreateStrovaEngine(false, 0)
                                  : kind == 1 ? CreateStrovaEngineLumo(false, 0, 0)
                                              : CreateStrovaEngineP2P(0, 0);
    const bool p2p = kind == 2;
    // Created after the engine and once per kind, so lines of an earlier pass cannot satisfy the
    // expectations of this one.
    LogCollector log;
    RecordingObserver observer;
    EXPECT_EQ(engine->RegisterMediaObserver(&observer, nullptr), 0);
    EXPECT_EQ(engine->UseExtBitrate(1), 0);
    EXPECT_EQ(engine->UseExtBitrate(2), 0);
    engine->SetSignalUrls(nullptr);
    engine->SetLumoData(nullptr);
    // Five calls, each with a single bad argument: id 0, empty room, null user, empty signature,
    // null address. Null and empty texts are refused alike.
    EXPECT_EQ(engine->Join(0, "r", "u", "s", 0, false, "http://h"), -1);
    EXPECT_EQ(engine->Join(1, "", "u", "s", 0, false, "http://h"), -1);
    EXPECT_EQ(engine->Join(1, "r", nullptr, "s", 0, false, "http://h"), -1);
    EXPECT_EQ(engine->Join(1, "r", "u", "", 0, false, "http://h"), -1);
    EXPECT_EQ(engine->Join(1, "r", "u", "s", 0, false, nullptr), -1);
    EXPECT_FALSE(engine->IsJoined());
    EXPECT_EQ(engine->Connect2Peer("peer"), p2p ? 0 : -1);
    EXPECT_EQ(engine->DisconnectPeer(), p2p ? 0 : -1);
    // The first address has no colon, so no scheme is found; the second has one in capitals, which
    // is refused because the comparison is case-sensitive.
    const IceServerConfig bad[] = {{"nocolon", nullptr, nullptr}};
    const IceServerConfig upper[] = {{"TURN:h:1", "u", "c"}};
    EXPECT_EQ(engine->SetIceServers(bad, 1), -1);
    EXPECT_EQ(engine->SetIceServers(upper, 1), -1);
    EXPECT_EQ(engine->SetIceServers(nullptr, 0), 1);
    PushParam push{};
    EXPECT_EQ(engine->SetPushParam("", push), -1);
    // Every engine has its sending stream from the start (its channel operations are queued to it).
    EXPECT_EQ(engine->SetPushParam("c", push), 0);
    EXPECT_EQ(engine->CreateLocalMediaChannel(nullptr, kMediaChannelAudio, false, 0), -1);
    EXPECT_EQ(engine->CreateLocalMediaChannel("track_audio0", kMediaChannelAudio, false, 0), 0);
    EXPECT_EQ(engine->DestroyLocalMediaChannel(""), -1);
    EXPECT_EQ(engine->DestroyLocalMediaChannel("c"), 0);
    EXPECT_EQ(engine->Publish(""), -1);
    EXPECT_EQ(engine->Publish("c"), -2);  // not joined, also in peer-to-peer mode
    EXPECT_EQ(engine->Unpublish(""), -1);
    EXPECT_EQ(engine->Unpublish("c"), 0);
    EXPECT_EQ(engine->SetLocalBitrate("c", 500), 0);
    EXPECT_EQ(engine->Subscribe("", "c"), -1);
    EXPECT_EQ(engine->Subscribe("u", nullptr), -1);
    // With valid names the argument check passes and the missing join is reported as -2; -1 is
    // kept for bad arguments.
    EXPECT_EQ(engine->Subscribe("u", "c"), -2);
    EXPECT_EQ(engine->Unsubscribe(nullptr, "c"), -1);
    // Returns 0 because the request was queued; that no such stream exists is reported later
    // through the observer.
    EXPECT_EQ(engine->Unsubscribe("u2", "c2"), 0);
    VideoFrame frame{};
    AudioFrame audio{};
    MediaPacket packet{};
    engine->SendExternalVideo(frame, "");
    engine->SendExternalAudio(audio, nullptr);
    engine->SendExternalVideoPacket(packet, "");
    engine->SendExternalAudioPacket(packet, "");
    engine->StartLocalPreview("", nullptr);
    engine->StopLocalPreview(nullptr);
    engine->StartRemotePreview("", "c", nullptr);
    engine->StopRemotePreview("u", "");
    engine->StopAllRemotePreview();
    engine->SetSendSideBitrateEstimateType(1);
    engine->MuteLocalMedia("", true);
    engine->MuteRemoteMedia("", "c", true);
    engine->MuteAllRemoteMedia(true, false);
    const uint8_t data[] = {'h', 'i'};
    const uint8_t zeroFirst[] = {0, 'x'};
    // Null data with length 2 and valid data with length 0 are both refused, and the log tells
    // them apart by the length.
    EXPECT_EQ(engine->SendCustomDataViaDataChannel("u", nullptr, 2, nullptr), -1);
    EXPECT_EQ(engine->SendCustomDataViaDataChannel("u", data, 0, nullptr), -1);
    EXPECT_EQ(engine->SendCustomDataViaDataChannel("", data, 2, nullptr), -1);
    EXPECT_FALSE(engine->SendCustomDataViaSignal(data, 2, "u"));  // not joined
    EXPECT_FALSE(engine->SendCustomDataViaSignal(zeroFirst, 2, "u"));
    RenderParam render{};
    engine->SetLocalRenderParam("", render);
    engine->SetRemoteRenderParam("u", "", render);
    const int mode = 1;
    engine->SetReceiveMode("", mode);
    EXPECT_EQ(engine->GetDeviceStreams(), -1);
    EXPECT_EQ(engine->GetConstantCode(), 1111);
    engine->AddTransAddr(1, 2, "127.0.0.1");
    engine->SetExternalCandidateAddr(nullptr, 0);
    engine->SetDataChannelParam(DataChannelParam{});
    engine->UseExternalDecoder(false);
    // Calling twice checks that the engine hands out one stable pointer and not a new object per
    // call; two null results would pass as well.
    EXPECT_EQ(engine->GetVideoDeviceManager(), engine->GetVideoDeviceManager());
    EXPECT_EQ(engine->GetDesktopManager(), engine->GetDesktopManager());
    EXPECT_EQ(engine->GetMicManager(), engine->GetMicManager());
    EXPECT_EQ(engine->GetPlayoutManager(), engine->GetPlayoutManager());

    // The result of the queued Unsubscribe has to arrive before the observer's first entry can be
    // read.
    ASSERT_TRUE(WaitUntil([&] { return !observer.unsubscribe().empty(); }, 10s));
    EXPECT_EQ(observer.unsubscribe()[0], "|c2|2|-1005");
    EXPECT_TRUE(
        log.waitFor("Unsubscribe failed, can't find remote stream, userId=u2, channelId=c2, roomId="));
    writelogFunc("marker\n");  // lines of one thread arrive in order: everything above is in
    ASSERT_TRUE(log.waitFor("marker"));
    // Fragments searched for anywhere in a line. Most come from the calls above, in roughly the
    // same order; a missing value shows up as empty text after its label.
    const char* expected[] = {
        "signalUrls is nullptr",
        "lumoData is nullptr",
        "param error sdkAppId:0 roomId:r userId:u schedueurl:http://h",
        "param error sdkAppId:1 roomId:r userId:u schedueurl:empty",
        "MediaEngine::SetIceServers error, schema not found, index=0, url=nocolon",
        "MediaEngine::SetIceServers error, schema invalid, index=0, url=TURN:h:1",
        "param error channelId empty",
        "not joined",
        "local stream empty, channelId=c",
        "Subscribe failed, userId or channelId is empty, userId=, channelId=c, roomId=",
        "Subscribe failed, signal not joined, userId=u, channelId=c, roomId=",
        "Unsubscribe failed, userId or channelId is empty, userId=, channelId=c, roomId=",
        "SendExternalVideo, param error, channelId empty, roomId=",
        "SendExternalAudio, param error, channelId empty, roomId=",
        "SendExternalVideoPacket, param error, channelId empty, roomId=",
        "SendExternalAudioPacket, param error channelId empty, roomId=",
        "StartLocalPreview, param error, channelId empty, roomId=",
        "StopLocalPreview, param error, channelId empty, roomId=",
        "StartRemotePreview failed, userId or channelId is empty, roomId=",
        "StopRemotePreview failed, userId or channelId is empty, roomId=",
        "MuteLocalMedia failed, channelId empty, roomId=",
        "MuteRemoteMedia, param error channelId empty, roomId=",
        "MuteAllRemoteMedia isvideo=1, mute=0, roomId=",
        "param error len:2",
        "param error len:0",
        "SendCustomDataViaSignal, m_sigalling is null, roomId=",
        "SetLocalRenderParam failed, param error, channelId empty",
        "SetRemoteRenderParam failed, param error, channelId empty, roomId=",
        "param error userId empty",
        "GetDeviceStreams error",
        "MediaEngine::SetExternalCandidateAddr, ip=, port=0",
        "reliable:1 max_retrans_times:-1 max_expired_ms:-1",
        "use external decode:0",
    };
    for (const char* text : expected) {
      // This one text is expected to be absent: the sending stream exists from the start, so
      // SetLocalBitrate and its neighbours must not report it missing.
      const bool streamLine = std::string(text) == "local stream empty, channelId=c";
      EXPECT_EQ(log.containing(text).empty(), streamLine) << text;
    }
    // Written by a queued task on another thread, so the marker above says nothing about it and it
    // needs a wait of its own.
    EXPECT_TRUE(log.waitFor("cannot find channelId:c"));  // the sending stream's removal task
    // Ends the callbacks while observer and log still exist; both are destroyed when this pass of
    // the loop ends.
    DestroyStrovaEngine(engine);
  }
}

}  // namespace
