// In-process tests of the engine's internals: task queue, timers, identifiers, the transform
// object, event texts, the peer-connection log adapter and the engine's construction values.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <set>
#include <thread>
#include <vector>

#include "base/RepeatingTimer.h"
#include "base/RunLoop.h"
#include "base/random_helpers.h"
#include "engine/EngineEvent.h"
#include "engine/EngineRegistry.h"
#include "engine/MediaEngine.h"
#include "log/LogSink.h"
#include "log/engine_log.h"
#include "engine/EngineSettings.h"
#include "sanitizer.h"
#include "stream/BaseStream.h"
#include "strova_api.h"
#include "wait_until.h"

using namespace strova;
using namespace std::chrono_literals;
using testsupport::WaitUntil;

namespace {

// Collects the lines handed to a callback registered through MediaRegisterLogFunc. The sink keeps
// a raw pointer to the object as user data, so a test that registers a local Lines has to register
// nullptr again before that local goes out of scope.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  // Static, so that it fits a plain function pointer; the object comes back through user. The text
  // is copied into a string, so nothing depends on how long the sink keeps its buffer.
  static void onLine(const char* line, void* user) {
    auto* self = static_cast<Lines*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.emplace_back(line);
  }
  // Returns a copy, so callers can walk the lines without holding the mutex while more arrive.
  // count() goes through it instead of locking itself, because a std::mutex must not be locked
  // twice by one thread.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  // Counts lines that contain text, not occurrences: the comparison adds 0 or 1 for each line, so
  // a line holding the text twice still counts once.
  size_t count(const std::string& text) {
    size_t n = 0;
    for (const auto& line : snapshot()) n += line.find(text) != std::string::npos;
    return n;
  }
};

// --- RunLoop --------------------------------------------------------------------------------

TEST(RunLoop, PostOnWorkerRunsInlineEnqueueDefers) {
  RunLoop* loop = RunLoop::create();
  std::vector<std::string> order;  // touched only on the worker
  std::promise<void> done;
  // This task already runs on the worker, so the post inside it executes on the spot, before
  // "after-post", while enqueue and postTask both go to the queue and wait until this task
  // returns.
  loop->post([&] {
    loop->enqueue([&] { order.push_back("enqueued"); });
    loop->postTask([&] { order.push_back("postTask"); });
    loop->post([&] { order.push_back("post-inline"); });
    order.push_back("after-post");
    // Queued behind the two deferred tasks, so once the promise is set all four entries are in
    // place and the test thread can read order without a lock.
    loop->enqueue([&] { done.set_value(); });
  });
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"post-inline", "after-post", "enqueued", "postTask"}));
  RunLoop::destroy(loop);
}

TEST(RunLoop, InvokeBlocksUntilRunAndNestsInline) {
  RunLoop* loop = RunLoop::create();
  std::atomic<bool> ran{false};
  std::thread::id inner;
  std::thread::id outer;
  EXPECT_TRUE(loop->invoke([&] {
    std::this_thread::sleep_for(20ms);  // on purpose: the caller must wait out a task that takes a while
    outer = std::this_thread::get_id();
    loop->invoke([&] { inner = std::this_thread::get_id(); });  // on the worker: inline, no deadlock
    ran = true;
  }));
  // The flag is set last in the task, after the sleep and the nested call, so an invoke that
  // returned early would still find it false here.
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(inner, outer);
  EXPECT_NE(outer, std::this_thread::get_id());
  RunLoop::destroy(loop);
}

TEST(RunLoop, OrderFromOneThreadAndDestroyRunsQueuedTasks) {
  RunLoop* loop = RunLoop::create();
  std::vector<int> seen;  // written on the worker, read after destroy joined it
  loop->post([] { std::this_thread::sleep_for(30ms); });  // on purpose: holds the worker, the posts queue up
  // The index is captured by value because the loop has moved on by the time a task runs. The
  // vector is captured by reference, which holds only because destroy joins the worker before seen
  // is read.
  for (int i = 0; i < 100; ++i) loop->post([&seen, i] { seen.push_back(i); });
  RunLoop::destroy(loop);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(RunLoop, TasksAppendedAfterTheLastSwapAreDropped) {
  RunLoop* loop = RunLoop::create();
  std::atomic<int> ran{0};
  std::promise<void> running;
  // The first task holds the worker until destroy() has begun; the task queued behind it is
  // taken in the final batch, and what it appends lands after the last swap.
  loop->post([&] {
    // Signals that the worker is already inside this first task. Only then does the test post the
    // second one, so the second cannot land in the same batch and must wait for the batch taken
    // after stopping() turns true.
    running.set_value();
    EXPECT_TRUE(WaitUntil([&] { return loop->stopping(); }, 30s, 1ms));
  });
  running.get_future().wait();
  loop->post([&] {
    ++ran;
    // It has to be enqueue, since post would run inline on the worker. Adding 100 keeps the
    // outcomes apart: 1 means the appended task was dropped, 101 that it ran, and 0 that even the
    // queued task was lost.
    loop->enqueue([&] { ran += 100; });
  });
  RunLoop::destroy(loop);
  EXPECT_EQ(ran.load(), 1);
}

TEST(RunLoop, ATaskThatThrowsDoesNotEndTheWorker) {
  Lines lines;
  MediaRegisterLogFunc(&Lines::onLine, &lines);
  RunLoop* loop = RunLoop::create();
  loop->post([] { throw std::runtime_error("boom"); });
  std::atomic<bool> after{false};
  // Tasks from one thread run in order, so this invoke returns only after the throwing task is
  // over. That it returns true and sets the flag shows the same worker is still serving the queue.
  EXPECT_TRUE(loop->invoke([&] { after = true; }));
  EXPECT_TRUE(after.load());
  RunLoop::destroy(loop);
  MediaRegisterLogFunc(nullptr, nullptr);
  EXPECT_EQ(lines.count("task failed: boom"), 1u);
}

TEST(RunLoop, DestroyFromItsOwnWorkerIsRefused) {
  RunLoop* loop = RunLoop::create();
  loop->invoke([loop] { RunLoop::destroy(loop); });  // refused with a log line, no deadlock
  std::atomic<bool> alive{false};
  // A second invoke can complete only if the worker survived the refused call. The destroy that
  // follows comes from the test thread and is the one that really ends the loop.
  loop->invoke([&] { alive = true; });
  EXPECT_TRUE(alive.load());
  RunLoop::destroy(loop);
}

// --- RepeatingTimer -------------------------------------------------------------------------

TEST(RepeatingTimer, StopWaitsForARunningCallbackAndNoneFollows) {
  RepeatingTimer timer;
  timer.stop();  // never started: returns at once
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapAfterStop{false};
  // The period is far shorter than the 30 ms callback, so the timer spends nearly all its time
  // inside it and the stop() below reliably arrives during a call.
  ASSERT_TRUE(timer.start(1, [&] {
    inside = true;
    std::this_thread::sleep_for(30ms);  // on purpose: a callback long enough for stop() to meet it
    // Counted before inside is cleared: once stop() has returned with inside false, the number
    // read into atStop already includes the last call.
    ++calls;
    inside = false;
  }));
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }, 10s));
  timer.stop();
  // Read straight after stop(), before any other step, because a callback still running could
  // finish in the meantime and hide the overlap.
  overlapAfterStop = inside.load();
  const int atStop = calls.load();
  std::this_thread::sleep_for(60ms);  // on purpose: time for a call that must not come
  EXPECT_FALSE(overlapAfterStop.load());
  EXPECT_EQ(calls.load(), atStop);
  EXPECT_GE(atStop, 1);
  timer.stop();  // second stop returns at once
}

TEST(RepeatingTimer, PeriodZeroRepeatsWithoutWaiting) {
  RepeatingTimer timer;
  std::atomic<int> calls{0};
  timer.start(0, [&] { ++calls; });
  // More than 100 calls show that a zero period means repeating back to back, not once or never.
  // The 10 s limit only keeps a failing run from hanging.
  EXPECT_TRUE(WaitUntil([&] { return calls.load() > 100; }, 10s));
  timer.stop();
}

TEST(RepeatingTimer, PeriodIsKept) {
  KELO_SKIP_TIMING_UNDER_SANITIZER();
  RepeatingTimer timer;
  std::atomic<int> calls{0};
  timer.start(100, [&] { ++calls; });
  std::this_thread::sleep_for(1050ms);  // on purpose: ten periods are counted
  timer.stop();
  // At 100 ms a period, 1050 ms holds ten calls, or eleven if the first came at once. The lower
  // bound of seven leaves room for late wake-ups on a busy machine, while the upper one catches a
  // timer that runs too fast.
  EXPECT_GE(calls.load(), 7);
  EXPECT_LE(calls.load(), 11);
}

// --- identifiers ----------------------------------------------------------------------------

TEST(RandomIds, UuidLayout) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    // The caller owns the returned text and releases it with std::free, as done at the end of each
    // round. The null check must come before the string is built, since constructing a std::string
    // from null is undefined.
    char* text = RtcCreateRandomUuid();
    ASSERT_NE(text, nullptr);
    std::string uuid(text);
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(text[36], '\0');
    for (int pos : {8, 13, 18, 23}) EXPECT_EQ(uuid[pos], '-') << uuid;
    // In a version 4 UUID the character at index 14 is the version digit, and the one at index 19
    // carries the variant in its top two bits, which leaves only 8, 9, a or b. The size assertion
    // above makes these fixed indexes valid.
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    for (size_t pos = 0; pos < uuid.size(); ++pos) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) continue;
      EXPECT_NE(std::string("0123456789abcdef").find(uuid[pos]), std::string::npos) << uuid;
    }
    seen.insert(uuid);
    std::free(text);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(createRandomUuidString().size(), 36u);
}

TEST(RandomIds, RandomStringAlphabets) {
  std::string out = "stale";
  // An alphabet of 62 characters is refused, and the output is emptied rather than left at
  // "stale", so a caller that ignores the result does not go on with old text. The 16 hex digits
  // below are accepted.
  EXPECT_FALSE(createRandomString(16, std::string(62, 'a'), &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(createRandomString(32, "0123456789abcdef", &out));
  EXPECT_EQ(out.size(), 32u);
  EXPECT_EQ(out.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string base64 = createRandomString(64);
  EXPECT_EQ(base64.size(), 64u);
  EXPECT_EQ(base64.find_first_not_of(kRandomAlphabet64), std::string::npos);
  std::string data;
  EXPECT_TRUE(createRandomData(10, &data));
  EXPECT_EQ(data.size(), 10u);
  std::set<uint32_t> ints;
  for (int i = 0; i < 50; ++i) ints.insert(createRandomInt());
  // Random 32-bit values may repeat by chance, so up to four repeats among the 50 draws are
  // tolerated, while a constant or barely changing source still fails.
  EXPECT_GT(ints.size(), 45u);
  EXPECT_TRUE(initRandom(5));
}

// --- transform ------------------------------------------------------------------------------

TEST(Transform, PlaceholderAnswersAndDoubleDestroy) {
  quvix::NvTransformInterface* transform = RtcCreateNvTransform();
  ASSERT_NE(transform, nullptr);
  // Open fails here, so the Process calls answer -1 both before and after Close. Close itself is
  // allowed although nothing was opened.
  EXPECT_EQ(transform->Open(), -3);
  EXPECT_EQ(transform->Process1(), -1);
  EXPECT_EQ(transform->Process2(), -1);
  EXPECT_EQ(transform->Process3(), -1);
  transform->Close();
  EXPECT_EQ(transform->Process1(), -1);
  EXPECT_EQ(transform->Process3(), -1);
  RtcDestoryNvTransform(transform);
  RtcDestoryNvTransform(transform);  // unknown now: ignored
  RtcDestoryNvTransform(nullptr);
}

// --- events ---------------------------------------------------------------------------------

TEST(EngineEvents, JsonTexts) {
  EngineEvent bare(200001);
  EXPECT_EQ(bare.attributeJson(), R"({"desc":"EV_STROVA_INIT"})");
  // The full text takes its keys in alphabetical order and leaves "attr" out while no attribute is
  // set. Level 1 and an empty msg are the defaults; ts differs from run to run, so it is read back
  // from the event.
  EXPECT_EQ(bare.fullJson(), R"({"desc":"EV_STROVA_INIT","event":200001,"level":1,"msg":"","ts":)" +
                                 std::to_string(bare.ts()) + "}");

  // With an attribute set, the two texts differ in shape: attributeJson puts userId beside desc,
  // while fullJson nests it under "attr" and keeps desc at the top level.
  EngineEvent reconnect(200204);
  reconnect.setLevel(3);
  reconnect.setAttr("userId", "u1");
  EXPECT_EQ(reconnect.attributeJson(), R"({"desc":"EV_MEDIA_AUTO_RECONNECT","userId":"u1"})");
  EXPECT_EQ(
      reconnect.fullJson(),
      R"({"attr":{"userId":"u1"},"desc":"EV_MEDIA_AUTO_RECONNECT","event":200204,"level":3,"msg":"","ts":)" +
          std::to_string(reconnect.ts()) + "}");

  // Keys are ordered by byte value, so "Name" comes before "a" because capitals precede small
  // letters. The number 7 turns into the string "7", and an attribute called desc loses to the
  // event's own description.
  EngineEvent sorted(200315);
  sorted.setAttr("zone", "z");
  sorted.setAttr("a", 7);
  sorted.setAttr("desc", "overwritten");
  sorted.setAttr("Name", "\xc3\xa9\"q\\");  // non-ASCII kept as is, JSON escapes for " and backslash
  EXPECT_EQ(
      sorted.attributeJson(),
      "{\"Name\":\"\xc3\xa9\\\"q\\\\\",\"a\":\"7\",\"desc\":\"EV_SIGNAL_AUTO_RECONNECT\",\"zone\":\"z\"}");

  // Codes without a description still give a valid object: desc is present but empty, and the
  // attributes are kept.
  for (int code : {200316, 200317, 200311}) {
    EngineEvent unknown(code);
    unknown.setLevel(4);
    unknown.setAttr("err_msg", "DNS Error");
    EXPECT_EQ(unknown.attributeJson(), R"({"desc":"","err_msg":"DNS Error"})") << code;
  }

  EngineEvent broken(200301);
  // The explicit length takes in all three bytes. The letter r survives and each of the two
  // invalid bytes becomes its own U+FFFD, which is why the expected text holds the sequence ef bf
  // bd twice.
  broken.setAttr("roomId", std::string("r\xff\xfe", 3));  // not UTF-8: replaced, never thrown
  EXPECT_EQ(broken.attributeJson(),
            "{\"desc\":\"EV_SIGNAL_LOCAL_JOIN\",\"roomId\":\"r\xef\xbf\xbd\xef\xbf\xbd\"}");
  EXPECT_NE(broken.fullJson().find("\"roomId\":\"r\xef\xbf\xbd"), std::string::npos);
}

// Records each event's attribute text and the thread that delivered it. Events arrive on the
// engine's loop while the test thread polls size(), so both vectors are touched only under the
// mutex.
struct EventObserver : IMediaObserver {
  std::mutex mutex;
  std::vector<std::string> attrs;
  std::vector<std::thread::id> threads;
  void onEvent(const char*, int, int, int64_t, const char* attr, void*) override {
    std::lock_guard<std::mutex> lock(mutex);
    attrs.emplace_back(attr);
    threads.push_back(std::this_thread::get_id());
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return attrs.size();
  }
};

TEST(EngineEvents, InvalidUtf8DoesNotKillTheLoopAndLateEventsAreDropped) {
  auto* engine = static_cast<MediaEngine*>(CreateStrovaEngine(false, 0));
  EventObserver observer;
  engine->RegisterMediaObserver(&observer, nullptr);
  EngineEvent broken(200317);
  broken.setAttr("data", std::string("\xc3", 1));
  // The thread is joined before the second event is raised, which fixes the order: the event with
  // the broken byte must be attrs[0] and the plain one attrs[1].
  std::thread raiser([&] { engine->onEvent(broken); });  // raised on another thread
  raiser.join();
  engine->onEvent(EngineEvent(200316));
  ASSERT_TRUE(WaitUntil([&] { return observer.size() == 2; }, 10s));
  std::thread::id loopThread;
  engine->getRunLoop()->invoke([&] { loopThread = std::this_thread::get_id(); });
  {
    // The lock lives in its own block because size() takes the same mutex later, and because
    // teardown should not find the observer locked. Inside the block the vectors are read directly
    // for the same reason.
    std::lock_guard<std::mutex> lock(observer.mutex);
    EXPECT_EQ(observer.attrs[0], "{\"data\":\"\xef\xbf\xbd\",\"desc\":\"\"}");
    EXPECT_EQ(observer.attrs[1], R"({"desc":""})");
    for (auto id : observer.threads) EXPECT_EQ(id, loopThread);
  }
  // The observer is registered by address, so it has to outlive the engine. The unchanged count
  // afterwards shows that teardown delivered nothing more to it.
  DestroyStrovaEngine(engine);
  EXPECT_EQ(observer.size(), 2u);
}

// --- log sink and the peer-connection adapter -------------------------------------------------

TEST(LogSink, FunctionNamesAndFileField) {
  // The input is the full signature a compiler gives for a function. Return type, strova
  // namespace, parameter list and trailing const are dropped, and a lambda inside a method becomes
  // "::task" after the method's name.
  EXPECT_EQ(logFunctionName("virtual int strova::MediaEngine::Join(int, const char*)"), "MediaEngine::Join");
  EXPECT_EQ(logFunctionName("strova::MediaEngine::~MediaEngine()"), "MediaEngine::~MediaEngine");
  EXPECT_EQ(logFunctionName("bool strova::MediaEngine::isLeaved() const"), "MediaEngine::isLeaved");
  EXPECT_EQ(logFunctionName("strova::MediaEngine::onEvent(const strova::EngineEvent&)::<lambda()>"),
            "MediaEngine::onEvent::task");
  EXPECT_EQ(logFunctionName("void CreateStrovaEngine(bool, int)"), "CreateStrovaEngine");
  EXPECT_STREQ(sourceBaseName("C:\\src\\engine\\MediaEngine.cpp"), "MediaEngine.cpp");
  EXPECT_STREQ(sourceBaseName("/work/src/engine/MediaEngine.cpp"), "MediaEngine.cpp");
}

TEST(LogSink, NodrixLinesAndTheirFilter) {
  Lines lines;
  MediaRegisterLogFunc(&Lines::onLine, &lines);
  int object = 0;
  // Each row gives the global level, the level name of a line and whether it gets through. Debug,
  // Info, Warning pass up to global levels 1, 2 and 3. Event behaves like Info, passing at 2 but
  // not at 3. Xtra and Verbose are dropped even at 1, while W passes at 5.
  struct Case {
    int globalLevel;
    const char* level;
    bool delivered;
  } cases[] = {
      {2, "Info", true},   {2, "Debug", false},  {1, "Debug", true},    {4, "Warning", false},
      {4, "Error", true},  {4, "Fatal", true},   {2, "Event", true},    {1, "Event", true},
      {3, "Event", false}, {1, "Xtra", false},   {1, "Verbose", false}, {5, "W", true},
      {5, "", true},       {3, "Warning", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    RtcSetLogLevel(c.globalLevel);
    const std::string message = "case" + std::to_string(n++);
    nodrixLogAdapter(c.level, "pc.cpp", 12, "Connect", nullptr, message.c_str());
  }
  // The last row left the global level at 3, where an Info line would be dropped, so it is lowered
  // before the line with an object is logged.
  RtcSetLogLevel(2);
  nodrixLogAdapter("Info", "pc.cpp", 34, "Close", &object, "with object");
  MediaRegisterLogFunc(nullptr, nullptr);
  n = 0;
  for (const Case& c : cases) {
    // The number ties a line to its row. Matching the end of the line including the newline keeps
    // "case1" from also matching "case10" to "case13", and the size test stops the subtraction
    // from wrapping on a shorter line.
    const std::string message = "case" + std::to_string(n++) + "\n";
    size_t found = 0;
    for (const auto& line : lines.snapshot())
      found += line.size() >= message.size() &&
               line.compare(line.size() - message.size(), message.size(), message) == 0;
    EXPECT_EQ(found, c.delivered ? 1u : 0u) << c.level << " at level " << c.globalLevel;
  }
  const std::regex plain(R"(^Info\|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\|RTC\|pc\.cpp:12 <Connect> case0\n$)");
  EXPECT_TRUE(std::regex_match(lines.snapshot().front(), plain)) << lines.snapshot().front();
  // The address is formatted through a stream to get the platform's own spelling of a pointer. A
  // line logged with a null object has no bracketed part at all, as the pattern above requires.
  std::ostringstream pointer;
  pointer << static_cast<void*>(&object);
  EXPECT_EQ(lines.count("|RTC|pc.cpp:34 <Close> [" + pointer.str() + "] with object\n"), 1u);
}

// Messages quote room events, HTTP replies and peers' texts: whatever they hold, the engine's
// lines and the peer-connection library's lines each stay one line, with control codes escaped
// and broken UTF-8 replaced.
TEST(LogSink, MessagesNeverBreakTheLine) {
  Lines lines;
  MediaRegisterLogFunc(&Lines::onLine, &lines);
  struct Case {
    std::string message;
    std::string logged;
  } cases[] = {
      {"evil\n[9999 9999 17:00:00.000] Module[Init] : FORGED LINE",
       R"(evil\n[9999 9999 17:00:00.000] Module[Init] : FORGED LINE)"},
      {"\r\x1b[2J\x7f", R"(\r\x1b[2J\x7f)"},
      {"bad\xff(", "bad\xef\xbf\xbd("},
      {"Z\xc3\xbcrich {\"a\":1}", "Z\xc3\xbcrich {\"a\":1}"},
  };
  for (const Case& c : cases) {
    // Each message takes both routes, the engine's own macro and the adapter for the
    // peer-connection library, so two lines per case are awaited below.
    STROVA_LOG_AS(kLogInfo, "SignallingClient::onCustomData", "content:" << c.message);
    nodrixLogAdapter("Info", "pc.cpp", 7, "SetRemoteDescription", nullptr, c.message.c_str());
  }
  ASSERT_TRUE(WaitUntil([&] { return lines.snapshot().size() == 2 * std::size(cases); }, 10s));
  MediaRegisterLogFunc(nullptr, nullptr);
  for (const Case& c : cases) {
    EXPECT_EQ(lines.count(" <SignallingClient::onCustomData> content:" + c.logged + "\n"), 1u) << c.logged;
    EXPECT_EQ(lines.count("|RTC|pc.cpp:7 <SetRemoteDescription> " + c.logged + "\n"), 1u) << c.logged;
  }
  for (const std::string& line : lines.snapshot()) {
    // The only newline permitted is the closing one. If a message's own newline got through, find
    // would stop at it earlier and the positions would differ.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find_first_of("\r\x1b\x7f\xff"), std::string::npos) << line;
  }
}

// However long a message is and whatever it holds, a line of either library stays within 4 KiB and
// a short "… (N bytes)" (N the length of the message), with room to spare for the prefix the
// session library's sink gives it; C1 codes and separators are escaped and secrets masked.
TEST(LogSink, LongMessagesStayWithinTheLineLimit) {
  Lines lines;
  MediaRegisterLogFunc(&Lines::onLine, &lines);
  std::string separators;
  // Each round adds U+0085 in two bytes and U+2028 in three, so the text reaches 10000 bytes.
  for (int i = 0; i < 2000; ++i) separators += "\xc2\x85\xe2\x80\xa8";
  // The first message is only 2048 bytes, but a control byte written as \x01 takes four
  // characters, which makes 8192. It therefore exceeds the limit only after escaping, so measuring
  // the raw length would not be enough.
  const std::string messages[] = {
      std::string(2048, '\x01'),
      std::string(65536, 't'),
      separators,
      "get signlling url:https://sched.example/?token=URLSECRET&gwid=" + std::string(16384, 'g'),
  };
  for (const std::string& message : messages) {
    STROVA_LOG_AS(kLogInfo, "SignallingClientConfig::request", message);
    nodrixLogAdapter("Info", "pc.cpp", 7, "SetRemoteDescription", nullptr, message.c_str());
  }
  ASSERT_TRUE(WaitUntil([&] { return lines.snapshot().size() == 2 * std::size(messages); }, 10s));
  MediaRegisterLogFunc(nullptr, nullptr);
  const std::vector<std::string> got = lines.snapshot();
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string& line = got[i];
    SCOPED_TRACE(i);
    EXPECT_LE(line.size(), 4096u) << line.substr(0, 80);
    EXPECT_NE(line.find(" (" + std::to_string(messages[i / 2].size()) + " bytes)\n"), std::string::npos);
    // Only the final bytes of the two separators are searched for. The ellipsis in the cut mark is
    // e2 80 a6 and shares its first two bytes with U+2028, so looking for those would fail on a
    // correct line.
    EXPECT_EQ(line.find_first_of("\x01\x85\xa8"), std::string::npos);
    EXPECT_EQ(line.find("URLSECRET"), std::string::npos);
  }
}

TEST(LogSink, LineLoggedFromTheCallbackIsDeliveredNested) {
  struct Nested {
    std::vector<std::string> lines;  // only touched on the sink thread
    std::atomic<int> delivered{0};
    static void onLine(const char* line, void* user) {
      auto* self = static_cast<Nested*>(user);
      self->lines.emplace_back(line);
      // Only the first line logs another one; without this condition every delivery would cause
      // the next and the test would never settle.
      if (self->lines.size() == 1) writelogFunc("nested\n");
      // Raised after the vector has been changed and the nested line written, so when the test
      // thread sees 2, both calls are done with lines and it can be compared without a lock.
      ++self->delivered;
    }
  } nested;
  MediaRegisterLogFunc(&Nested::onLine, &nested);
  writelogFunc("outer\n");
  ASSERT_TRUE(WaitUntil([&] { return nested.delivered.load() == 2; }, 10s));
  MediaRegisterLogFunc(nullptr, nullptr);
  EXPECT_EQ(nested.lines, (std::vector<std::string>{"outer\n", "nested\n"}));
}

// --- engine object --------------------------------------------------------------------------

TEST(Engine, SettingsAreCopiedAtConstruction) {
  Lines lines;
  MediaRegisterLogFunc(&Lines::onLine, &lines);
  ASSERT_EQ(RtcSetPortRange(40000, 40200), 0);
  RtcSetDecodeConfig(1);
  RtcSetUsePingTest(true);
  // Created between two rounds of process-wide setters. The values are changed again before the
  // second engine is made, so an engine that read the globals later, instead of keeping its own
  // copy, would show 41000 here.
  auto* first = static_cast<MediaEngine*>(CreateStrovaEngineLumo(true, 2, 3));
  ASSERT_EQ(RtcSetPortRange(41000, 41100), 0);
  RtcSetDecodeConfig(0);
  RtcSetUsePingTest(false);
  auto* second = static_cast<MediaEngine*>(CreateStrovaEngineP2P(1, 0));
  auto* third = static_cast<MediaEngine*>(CreateStrovaEngineP2P(0, 5));

  const EngineConfig& a = first->config();
  EXPECT_FALSE(a.p2p);
  EXPECT_EQ(a.min_port, 40000);
  EXPECT_EQ(a.max_port, 40200);
  EXPECT_EQ(a.hw_acc, 1);
  EXPECT_TRUE(a.use_ping_test);
  EXPECT_EQ(a.mode, 1);
  EXPECT_TRUE(a.data_double_trans);
  EXPECT_EQ(a.multi_trans_mode, 2);
  EXPECT_EQ(a.turn_mode, 3);

  const EngineConfig& b = second->config();
  EXPECT_TRUE(b.p2p);
  EXPECT_EQ(b.min_port, 41000);
  EXPECT_EQ(b.max_port, 41100);
  EXPECT_EQ(b.hw_acc, 0);
  EXPECT_FALSE(b.use_ping_test);
  EXPECT_EQ(b.mode, 1);
  EXPECT_FALSE(b.data_double_trans);
  EXPECT_EQ(third->config().mode, 0);
  EXPECT_TRUE(third->config().data_double_trans);

  EXPECT_TRUE(first->isLeaved());
  EXPECT_EQ(first->getMediaObserver(), nullptr);
  const DataChannelParam param = first->dataChannelParam();
  EXPECT_TRUE(param.reliable && param.allow_double_trans);

  // The sending stream gets the engine's settings, but never hardware decoding (the engine's
  // choice is for its remote streams), and the engine's data-channel parameters.
  for (MediaEngine* engine : {first, second, third}) {
    const EngineConfig& e = engine->config();
    SCOPED_TRACE(e.p2p ? "peer-to-peer engine" : "server-mode engine");
    const StreamConfig& local = engine->getLocalStream()->streamConfig();
    EXPECT_EQ(local.hw_acc, 0);
    EXPECT_EQ(local.min_port, e.min_port);
    EXPECT_EQ(local.max_port, e.max_port);
    EXPECT_EQ(local.use_ping_test, e.use_ping_test ? 1 : 0);
    EXPECT_EQ(local.mode, e.mode);
    EXPECT_EQ(local.data_doule_trans, e.data_double_trans ? 1 : 0);
    EXPECT_EQ(local.multi_trans_mode, e.multi_trans_mode);
    EXPECT_EQ(local.lumo_turn_mode, e.turn_mode);
  }
  // Each construction hands the parameters over between createLocalStream's first and last line.
  ASSERT_TRUE(WaitUntil([&] { return lines.count("<MediaEngine::createLocalStream> end!") == 3; }, 10s));
  std::vector<std::string> made;
  // Keeps just the three texts of interest, in the order they were logged. Comparing with three
  // repeats of begin, parameters, end checks the order inside each construction as well as the
  // counts.
  for (const std::string& line : lines.snapshot()) {
    for (const char* text :
         {"<MediaEngine::createLocalStream> begin!", "<MediaEngine::createLocalStream> end!",
          "<BaseStream::setDataChannelParam> userId: reliable:1 max_retrans_times:-1 "
          "max_expired_ms:-1"}) {
      if (line.find(text) != std::string::npos) made.push_back(text);
    }
  }
  const std::vector<std::string> once = {
      "<MediaEngine::createLocalStream> begin!",
      "<BaseStream::setDataChannelParam> userId: reliable:1 max_retrans_times:-1 "
      "max_expired_ms:-1",
      "<MediaEngine::createLocalStream> end!"};
  std::vector<std::string> thrice;
  for (int i = 0; i < 3; ++i) thrice.insert(thrice.end(), once.begin(), once.end());
  EXPECT_EQ(made, thrice);
  MediaRegisterLogFunc(nullptr, nullptr);
  // The registry is process-wide, so the count of 3 also depends on earlier tests having destroyed
  // their engines.
  EXPECT_EQ(EngineRegistry::instance().size(), 3u);
  for (auto* engine : {first, second, third}) DestroyStrovaEngine(engine);
  EXPECT_EQ(EngineRegistry::instance().size(), 0u);
}

TEST(Engine, RetiredSocketIoClientsAreDeletedOnePerTick) {
  Lines lines;
  MediaRegisterLogFunc(&Lines::onLine, &lines);
  auto* engine = static_cast<MediaEngine*>(CreateStrovaEngine(false, 0));
  // Static, so the deleter can use it without a capture and stay convertible to a plain function
  // pointer. Being static it also survives a repeated run, hence the reset on the next line.
  static std::atomic<int> deleted{0};
  deleted = 0;
  auto deleter = [](void* client) {
    delete static_cast<int*>(client);
    ++deleted;
  };
  for (int i = 0; i < 3; ++i) engine->queueSocketIoForDeletion(new int(i), deleter);
  engine->queueSocketIoForDeletion(nullptr, deleter);  // ignored
  EXPECT_EQ(engine->socketIoDeletionQueueSize(), 3u);
  ASSERT_TRUE(WaitUntil([&] { return deleted.load() == 3; }, 15s));
  MediaRegisterLogFunc(nullptr, nullptr);
  std::vector<std::string> sizes;
  for (const auto& line : lines.snapshot()) {
    auto at = line.find("delete socketio begin! size:");
    // The offset 28 is the length of the text searched for, leaving the number and the newline.
    // The logged size is what remains after a client is taken out, so three clients give 2, 1, 0.
    if (at != std::string::npos) sizes.push_back(line.substr(at + 28));
  }
  EXPECT_EQ(sizes, (std::vector<std::string>{"2\n", "1\n", "0\n"}));
  EXPECT_EQ(lines.count("delete socketio end!"), 3u);

  // Clients still queued at teardown are deleted with the engine.
  engine->queueSocketIoForDeletion(new int(7), deleter);
  DestroyStrovaEngine(engine);
  // Three from the ticks plus the one queued just before teardown. The count is read without
  // waiting, so the deletion has to be finished when DestroyStrovaEngine returns.
  EXPECT_EQ(deleted.load(), 4);
}

TEST(Engine, IceServerUrlsAndLaterListsAreKeptOut) {
  auto* engine = static_cast<MediaEngine*>(CreateStrovaEngineP2P(0, 0));
  const IceServerConfig list[] = {
      {"turn:relay.example:3480?transport=tcp", "user", "pass"},
      {"stuns:stun.example", "ignored", "ignored"},
      {"turn:t.example?foo=1", "a", "b"},
  };
  EXPECT_EQ(engine->SetIceServers(list, 3), 1);
  std::vector<IceServerInfo> stored;
  // Read on the engine's loop through invoke, which blocks until the copy is made, so stored can
  // be used on the test thread afterwards.
  engine->getRunLoop()->invoke([&] { stored = engine->iceServers(); });
  // The peer-to-peer stream takes the first list; a later one is skipped.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].host, "relay.example");
  const IceServerConfig later[] = {{"stun:other.example", "", ""}};
  // The call still answers 1 although the list is not taken over, so the result does not tell
  // whether the servers are in use. The stored size of 3 does.
  EXPECT_EQ(engine->SetIceServers(later, 1), 1);
  engine->getRunLoop()->invoke([&] { stored = engine->iceServers(); });
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2].host, "t.example");
  engine->AddTransAddr(1, 2, "10.0.0.1");
  engine->AddTransAddr(3, 4, "10.0.0.2");
  std::vector<TransAddr> addrs;
  engine->getRunLoop()->invoke([&] { addrs = engine->getTransAddrList(); });
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[1].ip, "10.0.0.2");
  EXPECT_EQ(addrs[1].second, 4);
  // A port of 0 or a null address leaves that half as it was: the first call sets only the
  // address, the second only the port, and both values are there afterwards.
  engine->SetExternalCandidateAddr("1.2.3.4", 0);
  engine->SetExternalCandidateAddr(nullptr, 5000);
  EXPECT_EQ(engine->extCandidateAddr().ip, "1.2.3.4");
  EXPECT_EQ(engine->extCandidateAddr().port, 5000);
  DestroyStrovaEngine(engine);
}

TEST(Engine, ParsedIceServersAreLogged) {
  Lines lines;
  MediaRegisterLogFunc(&Lines::onLine, &lines);
  auto* engine = CreateStrovaEngineP2P(0, 0);
  const IceServerConfig list[] = {
      {"turn:relay.example:3480?transport=tcp", "user", "pass"},
      {"stuns:stun.example", "ignored", "ignored"},
      {"turn:t.example?foo=1", "a", "b"},
  };
  EXPECT_EQ(engine->SetIceServers(list, 3), 1);
  DestroyStrovaEngine(engine);
  MediaRegisterLogFunc(nullptr, nullptr);
  // The three lines cover explicit and default values: 3480 and tcp are taken from the first URL,
  // stuns without a port gets 5349, and turn gets 3478. Where no transport is named, as with the
  // unrelated query foo=1, the protocol is udp.
  EXPECT_EQ(
      lines.count(
          "index=0, url=turn:relay.example:3480?transport=tcp, schema=turn, host=relay.example, port=3480, protocol=tcp"),
      1u);
  EXPECT_EQ(lines.count(
                "index=1, url=stuns:stun.example, schema=stuns, host=stun.example, port=5349, protocol=udp"),
            1u);
  EXPECT_EQ(
      lines.count("index=2, url=turn:t.example?foo=1, schema=turn, host=t.example, port=3478, protocol=udp"),
      1u);
  EXPECT_EQ(lines.count("pass"), 0u);  // credentials never reach the log
}

TEST(Engine, DefaultRelaySettings) {
  // A copy of the process-wide settings, taken before anything changes, for the restoring calls at
  // the end. The checks between are all EXPECT, which lets the test run on to those calls even
  // after a failure; an ASSERT would return early and skip them.
  const RelaySettings initial = relaySettings();
  RelaySettings relay = initial;
  EXPECT_EQ(relay.p2pTurnPort, 9922);
  EXPECT_EQ(relay.p2pTurnUsername, "fpup93");
  EXPECT_EQ(relay.p2pTurnCredential, "kiwi77");
  EXPECT_FALSE(relay.p2pTurnHost.empty());
  EXPECT_FALSE(relay.lumoTurnHost.empty());
  Lines lines;
  MediaRegisterLogFunc(&Lines::onLine, &lines);
  RtcSetDefaultTurnRelay("turn.test", 3478, "user1", "secret1");
  RtcSetLumoTurnHost("lumo.test");
  RtcSetDefaultTurnRelay(nullptr, 1, "a", "b");  // refused
  MediaRegisterLogFunc(nullptr, nullptr);
  // Read after the refused call, so finding turn.test and lumo.test also shows that a null host
  // changes nothing.
  relay = relaySettings();
  EXPECT_EQ(relay.p2pTurnHost, "turn.test");
  EXPECT_EQ(relay.p2pTurnCredential, "secret1");
  EXPECT_EQ(relay.lumoTurnHost, "lumo.test");
  EXPECT_EQ(lines.count("secret1"), 0u);
  EXPECT_EQ(lines.count("RtcSetDefaultTurnRelay failed, param error"), 1u);
  // The process-wide defaults as they were, for the tests after this one (and a repeated run).
  RtcSetDefaultTurnRelay(initial.p2pTurnHost.c_str(), initial.p2pTurnPort, initial.p2pTurnUsername.c_str(),
                         initial.p2pTurnCredential.c_str());
  RtcSetLumoTurnHost(initial.lumoTurnHost.c_str());
}

}  // namespace
