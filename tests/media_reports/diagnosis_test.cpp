// Diagnosis with the simulator playing the gateway: the test reads the request's "time" from what
// the simulator received and answers through its control endpoint (or stays silent). The runs take
// 11 to 25 seconds each, so every case runs at once on its own manager and device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "time_scale.h"
#include "wait_until.h"
#include "registered_init.h"
#include "registered_client.h"
#include "api/kelo_hidden_api.h"
#include "common/kelo_thread.h"
#include "common/sdk_logger.h"
#include "kelo_remote.h"
#include "manager/core/diagnosis_report.h"
#include "report_test_manager.h"
#include "signal/kelo_signal_client.h"
#include "sim_control.h"
#include "testbed_env.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The pattern has its top bit set, so the cast gives a negative int32: 0xf9ffffff becomes
// -100663297. kFailed is one lower, -100663298, which is the decimal text the KELO_destroy test
// looks for in the log, and kRunning is one higher, -100663296.
constexpr int32_t kNoReply = static_cast<int32_t>(0xf9ffffff);
constexpr int32_t kFailed = static_cast<int32_t>(0xf9fffffe);
constexpr int32_t kRunning = static_cast<int32_t>(0xfa000000);

// What the diagnosis callback received.
struct Report {
  // Predicate of ReportSink::Wait. While it is false the other members hold their defaults, so a
  // test asserts done before it reads the result or parses the text.
  bool done = false;
  bool on_callback_thread = false;
  std::string gwid;
  int32_t result = 0;
  std::string text;
};

// Hands the diagnosis callback's report to the waiting test thread. report_ is written and read
// only under mutex_, and one slot is kept, so a second callback would overwrite the first report.
// The callback gets the sink as a raw pointer, so the sink has to live until no callback can come
// any more.
class ReportSink {
 public:
  // The tests that go through the KELO_ functions have no manager object at hand and pass null.
  // The thread check is then skipped and on_callback_thread is simply true.
  explicit ReportSink(KeloManagerInterface* manager) : manager_(manager) {}
  // Copies gwid and report into strings under the lock, so the test can read them after the
  // callback has returned and does not depend on how long the caller's buffers live.
  static void Callback(void* user, const char* gwid, int32_t result, const char* report) {
    auto* self = static_cast<ReportSink*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->report_.done = true;
    self->report_.on_callback_thread = !self->manager_ || self->manager_->callback_thread().IsWorkerThread();
    self->report_.gwid = gwid;
    self->report_.result = result;
    self->report_.text = report;
    self->cond_.notify_all();
  }
  // Returns a copy, also when the time runs out; done is then still false. The predicate is tested
  // before any sleep, so a report that came before the call is not lost, and Wait(0s) asks whether
  // it is already there.
  Report Wait(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait_for(lock, testsupport::Scaled(timeout), [this] { return report_.done; });
    return report_;
  }

 private:
  KeloManagerInterface* manager_;
  std::mutex mutex_;
  std::condition_variable cond_;
  Report report_;
};

// A gateway's part for one stream, with arrays of different lengths: FieldPart(25) gives three fps
// values of 25, but two for lost and one for rtt. A test can thus see that the report keeps the
// reply's lengths. This json type sorts its keys, so the member order a report shows cannot come
// from here.
json FieldPart(int fps) {
  return {{"field_mode", "server"}, {"signal_connect", "ok"},
          {"media_connect", "ok"},  {"video_transfer", "ok"},
          {"video_encode", "ok"},   {"video_capture", "ok"},
          {"lost", {0, 1}},         {"fps", {fps, fps, fps}},
          {"bps", {900, 901}},      {"rtt", {5}}};
}

// One device's manager with a real signal client on the testbed.
struct Operator {
  std::string device = UniqueDevice("dg");
  std::shared_ptr<KeloThread> thread = std::make_shared<KeloThread>("kelo_globle");
  std::shared_ptr<KeloSignalClient> client;
  std::shared_ptr<ReportTestManager> manager = std::make_shared<ReportTestManager>();
  // Declared after manager because its initializer reads manager.get(); members are initialized in
  // the order of their declaration.
  ReportSink sink{manager.get()};

  // Returns void because the ASSERT_ macros need it. The manager is initialized before it gets a
  // client, and the report callback is in place before the test can send a request.
  void Start() {
    const std::string server = "127.0.0.1:" + std::to_string(testsupport::TestbedPort("KELO_MQTT_PORT"));
    InitConfig config;
    config.device_id = device;
    config.device_name = "console";
    config.max_streams = 4;
    config.rtc_server_ip = "127.0.0.1";
    config.rtc_server_port = 8080;
    ASSERT_EQ(manager->InitJson(device.c_str(), config), 1);
    ASSERT_EQ(testsupport::StartRegisteredClient(
                  client,
                  [&] {
                    auto made = std::make_shared<KeloSignalClient>(thread, std::vector<std::string>{server},
                                                                   4, device.c_str(), "console", 0, nullptr,
                                                                   nullptr, nullptr, 0);
                    // Set inside the factory, so the callback is there before the helper receives
                    // the client. The client is handed only a weak pointer, which does not keep
                    // the manager alive.
                    made->SetCallback(std::weak_ptr<KeloSignalClientCallback>(manager));
                    return made;
                  }),
              0);
    manager->SetSignalClient(client);
    manager->diag_report_cb = {&sink, &ReportSink::Callback};
  }
  // The body runs before any member is destroyed, so sink still exists if the manager reports
  // while it shuts down. client is null when Start ended before it was made, hence the check.
  ~Operator() {
    if (client) client->Stop();
    manager->Destroy();
  }
};

// The "time" of the diagnosis request this device sent to gwid (waits for it).
int64_t RequestTime(const testsupport::SimControl& sim, const std::string& device, const std::string& gwid) {
  testsupport::SimRecord record;
  // The envelope's type 6 is not enough, the message inside must have type 3 as well. Parsing with
  // exceptions off turns malformed text into a value that is no object, so such a record is passed
  // over instead of ending the test.
  const bool seen = sim.WaitForRecord(
      [&](const testsupport::SimRecord& r) {
        if (r.source != device || r.type != 6 || r.topic != "kelo/" + gwid) return false;
        json body = json::parse(r.msg, nullptr, false);
        return body.is_object() && body.value("type", 0) == 3;
      },
      10s, &record);
  // -1 stands for no request within the wait. Callers assert a time above 0 before they build a
  // reply from it.
  if (!seen) return -1;
  return json::parse(record.msg)["time"].get<int64_t>();
}

// source is a parameter of its own and need not match the device_id inside msg, so a test can
// answer as another gateway or name a wrong one. True only says that the simulator took the
// command, not that the manager accepted the reply.
bool Reply(testsupport::SimControl& sim, const std::string& device, const std::string& gwid,
           const json& msg) {
  json send = {{"target", device}, {"source", gwid}, {"type", 6}, {"msg", msg}};
  return sim.Send(send.dump());
}

// Takes ordered_json because it keeps the members in the order of the parsed text. The plain json
// type would sort them, and the comparisons of member order would check nothing.
std::vector<std::string> Keys(const ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Collects the SDK's log lines, which may come from several threads, so every access takes the
// mutex. Has takes no lock itself: it calls Count, and locking this mutex twice on one thread is
// not allowed.
struct LogLines {
  static void Callback(void* user, const char* text, int) {
    auto* self = static_cast<LogLines*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.push_back(text);
  }
  bool Has(const std::string& part) { return Count(part) > 0; }
  size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    // Counts lines, not occurrences: a line that contains part twice adds one.
    for (const std::string& line : lines) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// The MQTT wrapper holds one connection per process: each case runs in its own test process (ctest
// runs them side by side), with one signal client.
class DiagnosisRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(sim_.port(), 0);
    SdkLogger::Instance().SetLogCallback(&log_, &LogLines::Callback);
  }
  // The logger holds a raw pointer to log_, so it is cleared before the fixture is destroyed. An
  // Operator local to a test body is gone by then, and its shutdown lines are still collected.
  void TearDown() override { SdkLogger::Instance().SetLogCallback(nullptr, nullptr); }

  testsupport::SimControl sim_;
  LogLines log_;
  const std::string gw_ = "gw_sim_1";
};

TEST_F(DiagnosisRun, EchoedReplyJoinsBothSidesOfEveryWindow) {
  Operator op;
  op.Start();
  // Windows 0 and 1 connected and receiving, window 3 connected without bit rate.
  op.manager->ShowStream(gw_, 0, 10, "sess_gw_sim_1_10");
  op.manager->ShowStream(gw_, 1, 11, "sess_gw_sim_1_11");
  op.manager->ShowStream(gw_, 3, 13, "sess_gw_sim_1_13");
  // After the window come the frame rate, the bit rate and, as the fourth argument, the round trip
  // time: window 1's 14 comes back below as five rtt samples of 14. The figures do not change
  // during the run, so all samples of an array are equal. The latency of 40 expected below is not
  // set here.
  op.manager->SetFigures(0, 25, 2000, 12, 1);
  op.manager->SetFigures(1, 30, 3000, 14, 2);
  op.manager->SetFigures(3, 0, 0, 0, 0);
  // A gateway this manager talks to, but not the one diagnosed.
  op.manager->RegisterGateway("gw_sim_2");
  ASSERT_EQ(op.manager->SendDiagRequest(gw_), 1);
  // The first run has only begun and is still going through its rounds, so the second call is
  // turned away at once.
  EXPECT_EQ(op.manager->SendDiagRequest(gw_), kRunning);
  const int64_t t = RequestTime(sim_, op.device, gw_);
  ASSERT_GT(t, 0);
  // A reply from another gateway is dropped; the right one follows.
  ASSERT_TRUE(Reply(
      sim_, op.device, "gw_sim_2",
      {{"type", 3}, {"time", t}, {"device_id", "gw_sim_2"}, {"mqtt_connect", "bad"}, {"diag_error", "x"}}));
  // Stream 10 belongs to window 0 and stream 11 to window 1. Stream 99 belongs to no window, so it
  // must end in a log line and not in the report. Stream 13 of window 3 is left out on purpose, to
  // get an entry without a field part.
  json reply = {{"type", 3},
                {"time", t},
                {"device_id", gw_},
                {"mqtt_connect", "ok"},
                {"diag_error", "ok"},
                {"field_pid", "4242"},
                {"result",
                 {{{"stream_id", 10}, {"field", FieldPart(25)}},
                  {{"stream_id", 11}, {"field", FieldPart(30)}},
                  {{"stream_id", 99}, {"field", FieldPart(1)}}}}};
  ASSERT_TRUE(Reply(sim_, op.device, gw_, reply));

  // Result 1, members in order, our pid, the field parts, five samples per remote array.
  const Report ok = op.sink.Wait(30s);
  ASSERT_TRUE(ok.done);
  EXPECT_TRUE(ok.on_callback_thread);
  EXPECT_EQ(ok.gwid, gw_);
  EXPECT_EQ(ok.result, 1);
  const ordered_json report = ordered_json::parse(ok.text);
  EXPECT_EQ(Keys(report),
            (std::vector<std::string>{"remote_pid", "remote_mqtt_connect", "diag_error", "device_id",
                                      "field_mqtt_connect", "field_pid", "result"}));
  EXPECT_EQ(report["remote_pid"], std::to_string(getpid()));
  EXPECT_EQ(report["device_id"], gw_);
  EXPECT_EQ(report["field_pid"], "4242");
  EXPECT_EQ(report["diag_error"], "ok");
  // One entry for each of the windows 0, 1 and 3, in that order and without a gap for window 2.
  // The index is therefore not the window: result[2] has connfd 3.
  ASSERT_EQ(report["result"].size(), 3u);
  const ordered_json& w0 = report["result"][0];
  ASSERT_TRUE(w0.contains("field") && w0.contains("remote"));
  EXPECT_EQ(Keys(w0), (std::vector<std::string>{"stream_id", "connfd", "field", "remote"}));
  EXPECT_EQ(w0["stream_id"], 10);
  EXPECT_EQ(w0["connfd"], 0);
  EXPECT_EQ(Keys(w0["field"]),
            (std::vector<std::string>{"field_mode", "signal_connect", "media_connect", "video_transfer",
                                      "video_encode", "video_capture", "lost", "fps", "bps", "rtt"}));
  EXPECT_EQ(w0["field"]["fps"], ordered_json({25, 25, 25}));
  EXPECT_EQ(w0["field"]["rtt"], ordered_json({5}));
  EXPECT_EQ(Keys(w0["remote"]),
            (std::vector<std::string>{"remote_mode", "signal_connect", "media_connect", "video_transfer",
                                      "video_decode", "lag_k100", "lag_k150", "latency", "lost", "fps", "bps",
                                      "rtt"}));
  EXPECT_EQ(w0["remote"]["remote_mode"], "test");
  EXPECT_EQ(w0["remote"]["video_transfer"], "ok");
  EXPECT_EQ(w0["remote"]["fps"], ordered_json({25, 25, 25, 25, 25}));
  EXPECT_EQ(w0["remote"]["bps"], ordered_json({2000, 2000, 2000, 2000, 2000}));
  EXPECT_EQ(w0["remote"]["latency"], ordered_json({40, 40, 40, 40, 40}));
  EXPECT_EQ(report["result"][1]["remote"]["rtt"], ordered_json({14, 14, 14, 14, 14}));
  EXPECT_EQ(report["result"][1]["field"]["fps"], ordered_json({30, 30, 30}));
  // Window 3: no bit rate; the reply names no stream of it, so it has no field part.
  const ordered_json& w3 = report["result"][2];
  EXPECT_EQ(w3["connfd"], 3);
  // 0 and not the 13 given to ShowStream: the reply named no stream of this window, and the report
  // does not fall back on the window's own number.
  EXPECT_EQ(w3["stream_id"], 0);
  EXPECT_FALSE(w3.contains("field"));
  EXPECT_EQ(w3["remote"]["video_transfer"], "transfer fail");
  EXPECT_EQ(w3["remote"]["video_decode"], "no frames");
  EXPECT_TRUE(log_.Has("CheckDiagnosis, can not find streamid=99,msg="));
  EXPECT_TRUE(log_.Has("diagnosis reply from gw_sim_2 dropped"));
}

TEST_F(DiagnosisRun, WrongTimeFailsWithTheRequestedGateway) {
  Operator op;
  op.Start();
  op.manager->ShowStream(gw_, 0, 10, "sess_gw_sim_1_10");
  ASSERT_EQ(op.manager->SendDiagRequest(gw_), 1);
  // The request's user-operation event has no attributes: its attribute text is empty.
  size_t operations = 0;
  // The message is compared whole, including its trailing space. The count afterwards makes sure
  // that the loop really met the event, since without one the check of Attr would never run.
  for (const EventInfo& e : op.manager->PendingEvents()) {
    if (e.Id != 108000 || e.Msg != "SendDiagRequest ") continue;
    ++operations;
    EXPECT_EQ(e.Attr, "");
  }
  EXPECT_EQ(operations, 1u);
  const int64_t t = RequestTime(sim_, op.device, gw_);
  ASSERT_GT(t, 0);
  // Well formed apart from the time, so only the comparison with t can fail. The false device_id
  // shows that the report names the gateway that was asked, although CheckDiagnosis alone puts the
  // reply's id into the summary in this case.
  ASSERT_TRUE(Reply(sim_, op.device, gw_,
                    {{"type", 3},
                     {"time", t + 1},
                     {"device_id", "gw_other"},
                     {"mqtt_connect", "ok"},
                     {"diag_error", "ok"}}));
  const Report wrong = op.sink.Wait(30s);
  ASSERT_TRUE(wrong.done);
  EXPECT_EQ(wrong.result, kFailed);
  const ordered_json report = ordered_json::parse(wrong.text);
  EXPECT_EQ(report["diag_error"], "field message parse fail.");
  EXPECT_EQ(report["device_id"], gw_);
  EXPECT_FALSE(report.contains("field_mqtt_connect"));
}

TEST_F(DiagnosisRun, SilenceEndsAfterTheWaitAndOnlyOneOfTwoConcurrentRequestsRuns) {
  Operator op;
  op.Start();
  op.manager->ShowStream(gw_, 0, 10, "sess_gw_sim_1_10");
  std::atomic<int> running{0}, started{0};
  // Taken before the threads exist, so the measured time covers the whole run. The run lasts about
  // 1 + 5 * 2 + 14 = 25 s; the lower bound of 24 s leaves one second for inexact timers.
  const auto requested = std::chrono::steady_clock::now();
  {
    std::promise<void> go;
    // A starting gate: both threads block on the shared future until set_value, so their calls
    // fall close together. The threads capture locals by reference and are joined before this
    // block ends.
    std::shared_future<void> ready = go.get_future().share();
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
      callers.emplace_back([&] {
        ready.wait();
        const int32_t r = op.manager->SendDiagRequest(gw_);
        if (r == kRunning) ++running;
        if (r == 1) ++started;
      });
    }
    go.set_value();
    for (auto& t : callers) t.join();
  }
  // Both counts are needed: a call that returned some other code would add to neither, and one sum
  // could hide that.
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(running.load(), 1);
  const Report quiet = op.sink.Wait(40s);
  const auto took = std::chrono::steady_clock::now() - requested;
  ASSERT_TRUE(quiet.done);
  EXPECT_EQ(quiet.result, kNoReply);
  EXPECT_EQ(ordered_json::parse(quiet.text)["diag_error"], "field device mqtt abnormal");
  // 1 s, five rounds of 2 s, then 14 s of waiting for the reply.
  EXPECT_GE(took, 24s);
  EXPECT_LT(took, 32s);
}

TEST_F(DiagnosisRun, LibraryManagersWithoutWindowsReportNoDevices) {
  const std::string device = UniqueDevice("dglib");
  const std::string config = "{\"device_id\":\"" + device +
                             "\",\"device_name\":\"test console\",\"cloud_mode\":\"private\",\"server_ip\":"
                             "\"127.0.0.1\",\"server_port\":" +
                             std::to_string(testsupport::TestbedPort("KELO_MQTT_PORT")) +
                             ",\"rtc_server_ip\":\"127.0.0.1\",\"rtc_server_port\":8080,\"max_streams\":4}";
  ASSERT_EQ(testsupport::InitRegistered(config), 1);
  ReportSink sink(nullptr);
  KELO_registerOnDiagReport(&sink, &ReportSink::Callback);
  EXPECT_EQ(KELO_diagRequest("gw_sim_2"), 1);
  const int64_t t = RequestTime(sim_, device, "gw_sim_2");
  ASSERT_GT(t, 0);
  // This reply would pass the check, with the right time and both texts "ok". The run still ends
  // with kFailed, because without windows there is nothing to report on, and the reply's "ok"
  // gives way to that error text.
  ASSERT_TRUE(Reply(
      sim_, device, "gw_sim_2",
      {{"type", 3}, {"time", t}, {"device_id", "gw_sim_2"}, {"mqtt_connect", "ok"}, {"diag_error", "ok"}}));
  const Report report = sink.Wait(30s);
  ASSERT_TRUE(report.done);
  EXPECT_EQ(report.result, kFailed);
  EXPECT_EQ(ordered_json::parse(report.text)["diag_error"],
            "The remote device is not connected to any devices");
  // The member is present as an empty array and not left out, so a reader of the report can go
  // through it without a special case.
  EXPECT_EQ(ordered_json::parse(report.text)["result"], ordered_json::array());
  EXPECT_TRUE(log_.Has("[CALL]KELO_DiagRequest, gwid=gw_sim_2, ret=1"));
  KELO_destroy();
}

// KELO_destroy while a diagnosis of a gateway that never answers runs, in either mode: in its
// rounds (the evaluation sleeps between them) or while it waits for the reply. Left alone the run
// would go on for up to 1 + 10 + 14 s; ended, it lets KELO_destroy return at once and reports why.
struct DestroyCase {
  // Also used as the test's name, so it has to be unique and made of letters, digits and
  // underscores only.
  const char* name;
  const char* mode;
  size_t rounds_before;  // "Checking Diagnosis ..." lines before KELO_destroy: 5 = all rounds done
};

// googletest finds this through the argument's namespace and prints the name; without it the
// struct would be shown as raw bytes.
void PrintTo(const DestroyCase& c, std::ostream* os) { *os << c.name; }

class DiagnosisDestroy : public DiagnosisRun, public ::testing::WithParamInterface<DestroyCase> {};

TEST_P(DiagnosisDestroy, EndsTheRunAtOnceAndReportsTheEnd) {
  const DestroyCase& c = GetParam();
  const std::string device = UniqueDevice("dgend");
  const std::string config =
      "{\"device_id\":\"" + device + "\",\"device_name\":\"test console\",\"cloud_mode\":\"private\"," +
      "\"sdk_mode\":\"" + c.mode + "\",\"server_ip\":\"127.0.0.1\",\"server_port\":" +
      std::to_string(testsupport::TestbedPort("KELO_MQTT_PORT")) +
      ",\"rtc_server_ip\":\"127.0.0.1\",\"rtc_server_port\":" +
      std::to_string(testsupport::TestbedPort("KELO_ROOM_PORT")) + ",\"max_streams\":2}";
  ASSERT_EQ(testsupport::InitRegistered(config), 1);
  ReportSink sink(nullptr);
  KELO_registerOnDiagReport(&sink, &ReportSink::Callback);
  // The process id keeps the name apart from those of other test processes on the same broker, so
  // that no one answers for this gateway.
  const std::string silent = "gw-silent-" + std::to_string(getpid());
  ASSERT_EQ(KELO_diagRequest(silent.c_str()), 1);
  const std::string round_line = "Checking Diagnosis ...";
  // Picks the moment of the destroy: after one line the run is still in its rounds, after five it
  // is waiting for the reply. The comparison is "at least" because polling may miss the exact
  // count.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return log_.Count(round_line) >= c.rounds_before; }, 30s));

  // Read again instead of using rounds_before, since more rounds may have begun since the wait
  // ended. The count after the destroy must equal this one.
  const size_t rounds_at_destroy = log_.Count(round_line);
  const auto started = std::chrono::steady_clock::now();
  KELO_destroy();
  const auto took = std::chrono::steady_clock::now() - started;
  std::cout << c.name << ": KELO_destroy returned in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
  // Without the run around, KELO_destroy takes well under a second; the run's rest is at least
  // 14 s (the wait for the reply), so the bound stays below it however slow the machine.
  EXPECT_LT(took, std::min<std::chrono::milliseconds>(testsupport::Scaled(5s), 12s));

  // A timeout of zero looks once and does not sleep, so a report that came only after KELO_destroy
  // had returned would fail here.
  const Report ended = sink.Wait(0s);
  ASSERT_TRUE(ended.done) << "the report must come before KELO_destroy returns";
  EXPECT_EQ(ended.gwid, silent);
  EXPECT_EQ(ended.result, kFailed);
  const ordered_json report = ordered_json::parse(ended.text);
  EXPECT_EQ(report["diag_error"], "diagnosis ended by KELO_destroy");
  EXPECT_EQ(report["device_id"], silent);
  EXPECT_TRUE(log_.Has("Check Diagnosis Finished, result=-100663298,error=diagnosis ended by KELO_destroy"));
  // No round runs after the end.
  EXPECT_EQ(log_.Count(round_line), rounds_at_destroy);
}

// Both modes are ended at both points, because the run waits differently in its rounds and for the
// reply, and each wait has to be woken.
INSTANTIATE_TEST_SUITE_P(Cases, DiagnosisDestroy,
                         ::testing::Values(DestroyCase{"server_in_rounds", "server", 1},
                                           DestroyCase{"server_waiting_for_reply", "server", 5},
                                           DestroyCase{"p2p_in_rounds", "p2p", 1},
                                           DestroyCase{"p2p_waiting_for_reply", "p2p", 5}),
                         [](const ::testing::TestParamInfo<DestroyCase>& info) { return info.param.name; });

// The reply's check, case by case: what each failure writes into the summary.
TEST(Diagnosis, ReplyCheckCases) {
  // Pairs of window and stream id. Stream 8 belongs to window 3, which is why its entry is found
  // under items.at(3) further down.
  const std::vector<std::pair<int32_t, int32_t>> entries = {{2, 7}, {3, 8}};
  struct Case {
    const char* name;
    std::string reply;
    int32_t result;
    const char* diag_error;
    const char* device_id;
  };
  // Members without the enclosing braces, so that each case can put its own "time" in front or
  // leave it out.
  const std::string base = R"("device_id":"gw_r","mqtt_connect":"ok","diag_error":"fine")";
  // The device_id column shows how far the check came. It stays "req" while members are missing or
  // have the wrong type and becomes "gw_r" once these checks pass, even if the time then differs.
  // The texts are not to be taken literally: a missing mqtt_connect gives the message about
  // [time], while one that is not text gives "check fail". A time of 1e300 is a number and counts
  // as a different time, not as a missing one.
  const Case cases[] = {
      {"empty", "", kFailed, "field message is empty.", "req"},
      {"not json", "{oops", kFailed, "field message parse fail.", "req"},
      {"no time", "{" + base + "}", kFailed, "field message can not find [time] key.", "req"},
      {"time as text", R"({"time":"5",)" + base + "}", kFailed, "field message can not find [time] key.",
       "req"},
      {"no mqtt", R"({"time":5,"device_id":"gw_r","diag_error":"x"})", kFailed,
       "field message can not find [time] key.", "req"},
      {"mqtt not text", R"({"time":5,"device_id":"gw_r","mqtt_connect":1,"diag_error":"x"})", kFailed,
       "field message check fail.", "req"},
      {"no diag_error", R"({"time":5,"device_id":"gw_r","mqtt_connect":"ok"})", kFailed,
       "field message check fail.", "req"},
      {"other time", R"({"time":6,)" + base + "}", kFailed, "field message parse fail.", "gw_r"},
      {"huge time", R"({"time":1e300,)" + base + "}", kFailed, "field message parse fail.", "gw_r"},
      {"accepted", R"({"time":5,)" + base + "}", 1, "fine", "gw_r"},
      // Beyond 2^31 ms (about 24.8 days of uptime) the time still compares exactly.
      {"large time", R"({"time":3000000000123,)" + base + "}", kFailed, "field message parse fail.", "gw_r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosisSummary summary;
    // Set beforehand to the requested id, so that each case shows whether the check replaced it.
    summary.device_id = "req";
    EXPECT_EQ(KeloManagerInterface::CheckDiagnosis(c.reply, 5, entries, summary), c.result);
    EXPECT_EQ(summary.diag_error, c.diag_error);
    EXPECT_EQ(summary.device_id, c.device_id);
  }
  // The accepted counterpart of the "large time" row: the same value matches when it is also the
  // expected one.
  DiagnosisSummary large;
  EXPECT_EQ(KeloManagerInterface::CheckDiagnosis(R"({"time":3000000000123,)" + base + "}", 3000000000123,
                                                 entries, large),
            1);

  // Stream entries: bad ones are skipped, arrays take the reply's length, non-numbers count as 0.
  const json field = {{"field_mode", "m"},     {"signal_connect", "s"}, {"media_connect", "c"},
                      {"video_transfer", "t"}, {"video_encode", "e"},   {"video_capture", "p"},
                      {"lost", {1, "x", 3}},   {"fps", json::array()},  {"bps", {7}},
                      {"rtt", {1.9, -4}}};
  // Both variants spoil one member only. The entry must be skipped as a whole and not stored with
  // the members that were fine.
  json missing = field;
  missing.erase("video_capture");
  json wrong_type = field;
  wrong_type["fps"] = "25";
  // Of the five entries only the first is stored. The second gives its stream id as text, the
  // third lacks video_capture, the fourth has fps as text, and stream 9 is in no pair. The bad
  // entries do not fail the reply: the check still returns 1.
  const json reply = {{"time", 5},
                      {"device_id", "gw_r"},
                      {"mqtt_connect", "ok"},
                      {"diag_error", "ok"},
                      {"field_pid", 17},
                      {"result",
                       {{{"stream_id", 8}, {"field", field}},
                        {{"stream_id", "7"}, {"field", field}},
                        {{"stream_id", 7}, {"field", missing}},
                        {{"stream_id", 7}, {"field", wrong_type}},
                        {{"stream_id", 9}, {"field", field}}}}};
  DiagnosisSummary summary;
  ASSERT_EQ(KeloManagerInterface::CheckDiagnosis(reply.dump(), 5, entries, summary), 1);
  // The reply gave 17 as a number and not as text, so it is ignored. The report built below then
  // has no field_pid member at all.
  EXPECT_EQ(summary.field_pid, "");
  ASSERT_EQ(summary.items.size(), 1u);
  const DiagnosisItem& item = summary.items.at(3);
  EXPECT_TRUE(item.has_field);
  EXPECT_FALSE(item.has_remote);
  EXPECT_EQ(item.stream_id, 8);
  EXPECT_EQ(item.video_capture, "p");
  // The text "x" becomes 0 in its place, so the later samples do not move up. In rtt, 1.9 is cut
  // to 1 and -4 is kept.
  EXPECT_EQ(item.field_lost, (std::vector<int32_t>{1, 0, 3}));
  EXPECT_TRUE(item.field_fps.empty());
  EXPECT_EQ(item.field_rtt, (std::vector<int32_t>{1, -4}));
  const ordered_json built = ordered_json::parse(BuildDiagReport(summary, "123", "req", true));
  EXPECT_EQ(Keys(built), (std::vector<std::string>{"remote_pid", "remote_mqtt_connect", "diag_error",
                                                   "device_id", "field_mqtt_connect", "result"}));
  // No "remote" member, because only the reply filled this item and has_remote is false.
  EXPECT_EQ(Keys(built["result"][0]), (std::vector<std::string>{"stream_id", "connfd", "field"}));
}

}  // namespace
