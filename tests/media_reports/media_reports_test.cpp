// Media reports against the service simulator: the states report after report_interval /
// monitor_interval samples, the first decoder and render events of a stream, the media-state
// callbacks, the stutter figures and the close report.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/kelo_thread.h"
#include "common/sdk_logger.h"
#include "registered_client.h"
#include "report_test_manager.h"
#include "signal/kelo_signal_client.h"
#include "signal/kelo_signal_client_interface.h"
#include "sim_control.h"
#include "strova_types.h"
#include "testbed_env.h"
#include "wait_until.h"

// Flattens the record into plain arrays with C linkage. As the callback test reads them, out[0] to
// out[8] are fps, bps, rtt, decode cost, jitter, lost, frame count, stun and elapsed time;
// rates[0] is the stutter rate above 100 ms and rates[1] the other rate. Callers must pass arrays
// of exactly these sizes or larger.
extern "C" void ReadMediaStateInfoFromC(const MediaStateInfo* info, long long out[9], double rates[2]);

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

InitConfig ReportConfig(const std::string& device) {
  InitConfig config;
  config.device_id = device;
  config.device_name = "console";
  config.cloud_mode = "private";
  config.rtc_server_ip = "127.0.0.1";
  config.rtc_server_port = 8080;
  // Sets the valid window range to 0..3. The tests lean on this bound: windows 4 and 9 count as
  // outside, and the stutter test needs a second manager for its fifth case.
  config.max_streams = 4;
  config.audio_receive = 1;
  config.config_json = "{}";
  return config;
}

// A statistics entry as the engine hands it over: its texts live on the heap and are freed as soon
// as the report has been copied, as the engine's are after its callback.
MediaReport EngineReport(int32_t fps, int32_t bitrate, int32_t jitter, int32_t nack,
                         int32_t decoder_state = 0, int8_t decoder_hardware = 0, int32_t render_state = 0) {
  // Value-initialised, so each field not set below is zero or null instead of indeterminate.
  RTCTrackStats stats{};
  char* user = strdup("gw_user");
  char* decoder = strdup("h264dec");
  char* decoder_platform = strdup("linux");
  char* render = strdup("sink");
  char* render_platform = strdup("nodrix");
  stats.streamUserId = user;
  stats.userId = user;
  stats.fps = fps;
  stats.bitrate = bitrate;
  // This and the other fixed figures come back in the expectations, for example rtt 12, decode
  // cost 5, lost 3 and 300 frames in the callback test. Changing one here means changing it there.
  stats.rtt = 12;
  stats.jitter = jitter;
  stats.frameCount = 300;
  stats.lostRate = 3;
  stats.keyFrameCount = 2;
  stats.decodeCost = 5;
  stats.totalDelay = 70;
  stats.renderCost = 1;
  stats.nackCount = nack;
  stats.videoDecoderName = decoder;
  stats.videoDecoderPlatform = decoder_platform;
  stats.videoDecoderState = decoder_state;
  stats.hardwareVideoDecoder = decoder_hardware;
  stats.videoRenderName = render;
  stats.videoRenderPlatform = render_platform;
  stats.videoRenderState = render_state;
  // Must be built before the texts are freed on the next line. A report that kept the pointers
  // instead of copying the texts would read freed memory in the tests that check decoder and
  // render names.
  MediaReport report(stats);
  for (char* text : {user, decoder, decoder_platform, render, render_platform}) std::free(text);
  return report;
}

// A manager wired to a real signal client on the testbed, registered with the given intervals.
class MediaReportsTest : public ::testing::Test {
 protected:
  // The two intervals fix how many samples make one states report: report_interval /
  // monitor_interval, so (4, 2) gives 2 and (60, 2) gives 30. Tests that must not be disturbed by
  // a periodic report use 60. Returns void because the ASSERT macros need that.
  void Start(int report_interval, int monitor_interval) {
    ASSERT_GT(sim_.port(), 0);
    // A device id of its own for each test lets MediaInfos and the record predicates pick out this
    // test's reports by source.
    device_ = UniqueDevice("mr");
    // The script has to be in place before the client registers, because the intervals reach the
    // client in the registration answer.
    ASSERT_TRUE(
        sim_.ScriptFor(device_, "{\"registration\":{\"report_interval\":" + std::to_string(report_interval) +
                                    ",\"monitor_interval\":" + std::to_string(monitor_interval) + "}}"));
    SdkLogger::Instance().set_report_upload(true);
    const std::string server = "127.0.0.1:" + std::to_string(testsupport::TestbedPort("KELO_MQTT_PORT"));
    ASSERT_EQ(testsupport::StartRegisteredClient(client_,
                                                 [&] {
                                                   return std::make_shared<KeloSignalClient>(
                                                       thread_, std::vector<std::string>{server}, 4,
                                                       device_.c_str(), "console", 0, nullptr, nullptr,
                                                       nullptr, 0);
                                                 }),
              0);
    manager_ = std::make_shared<ReportTestManager>();
    ASSERT_EQ(manager_->InitJson(device_.c_str(), ReportConfig(device_)), 1);
    manager_->SetSignalClient(client_);
  }
  // Runs after a failed Start too, so manager and client may still be null. The manager goes first
  // because it holds the client and sends through it. The upload flag sits in a process-wide
  // logger and has to be put back for the tests that follow.
  void TearDown() override {
    if (manager_) manager_->Destroy();
    manager_.reset();
    if (client_) client_->Stop();
    client_.reset();
    sim_.ResetFor(device_);
    SdkLogger::Instance().set_report_upload(false);
  }
  // The "MediaInfo" objects of the type-9 reports this device sent.
  std::vector<json> MediaInfos() const {
    std::vector<json> out;
    for (const auto& r : sim_.Records(0, 9)) {
      if (r.source != device_) continue;
      // With exceptions switched off, a malformed body yields a discarded value, which is_object()
      // turns down, so one bad record is skipped instead of ending the test.
      json body = json::parse(r.msg, nullptr, false);
      if (body.is_object() && body.contains("MediaInfo")) out.push_back(body["MediaInfo"]);
    }
    return out;
  }
  // Polls every 50 ms and returns the last result whether or not the count was reached. The size
  // can be smaller after a timeout or larger than asked, so callers assert the exact size
  // themselves.
  std::vector<json> WaitMediaInfos(size_t count, std::chrono::milliseconds timeout) const {
    std::vector<json> got;
    testsupport::WaitUntil([&] { return (got = MediaInfos()).size() >= count; }, timeout, 50ms);
    return got;
  }

  testsupport::SimControl sim_;
  std::string device_;
  // Declared before client_, which is built with it; members are destroyed in reverse order, so
  // the fixture lets go of the thread last.
  std::shared_ptr<KeloThread> thread_ = std::make_shared<KeloThread>("kelo_globle");
  std::shared_ptr<KeloSignalClient> client_;
  std::shared_ptr<ReportTestManager> manager_;
};

TEST_F(MediaReportsTest, SecondReportSendsOneStatesReportWithTwoSamples) {
  Start(4, 2);
  manager_->ShowStream("gw_mr", 1, 1, "sess_gw_mr_1");
  manager_->OnMediaReport("gw_mr", 1, 1, EngineReport(25, 2000000, 30, 3));
  // One of the two samples that 4 / 2 asks for, so the period is still open.
  EXPECT_EQ(manager_->SamplesOf(1), 1);
  manager_->OnMediaReport("gw_mr", 1, 1, EngineReport(24, 1500000, 60, 4));
  const auto infos = WaitMediaInfos(1, 10s);
  ASSERT_EQ(infos.size(), 1u);
  const json& info = infos[0];
  EXPECT_EQ(info["RoomId"], "gw_mr");
  EXPECT_EQ(info["SessionId"], "sess_gw_mr_1");
  EXPECT_EQ(info["Type"], 2);
  EXPECT_EQ(info["width"], 1280);
  EXPECT_EQ(info["interval"], 4);
  // These keys hold one array element per sample, in the order the reports came in, while keys
  // such as width and interval hold a single value for the whole report.
  for (const char* key :
       {"total_delay", "decode_cost", "render_cost", "fps", "bps", "latency", "rtt", "lost", "stun",
        "frame_delta", "max_frame_delta", "lag100_duration", "lag150_duration", "jitter", "nack"}) {
    ASSERT_TRUE(info[key].is_array()) << key;
    EXPECT_EQ(info[key].size(), 2u) << key;
  }
  EXPECT_EQ(info["fps"], json({25, 24}));
  EXPECT_EQ(info["bps"], json({2000000, 1500000}));
  // The two engine reports differ in fps, bitrate, jitter and nack alone, so the latency is the
  // same for both samples.
  EXPECT_EQ(info["latency"], json({41, 41}));
  EXPECT_EQ(info["jitter"], json({30, 60}));
  EXPECT_EQ(info["nack"], json({3, 4}));
  EXPECT_EQ(info["audio_receive"], 1);
  // Sending the states report empties the window's samples, so the next report counts from 1
  // again.
  EXPECT_EQ(manager_->SamplesOf(1), 0);
  // One more report starts a new period: nothing is sent until its second sample.
  manager_->OnMediaReport("gw_mr", 1, 1, EngineReport(20, 1000000, 10, 1));
  EXPECT_EQ(manager_->SamplesOf(1), 1);
  std::this_thread::sleep_for(300ms);  // on purpose: time for a report that must not be sent
  EXPECT_EQ(MediaInfos().size(), 1u);
}

TEST_F(MediaReportsTest, ReportsWithoutAShownWindowChangeNothing) {
  Start(4, 2);
  // Static so that the lambda below can count without a capture; the user pointer stays null.
  static std::atomic<int> calls{0};
  manager_->media_state_cb = {nullptr, [](void*, int32_t, int32_t, int32_t, int32_t, int64_t, int32_t,
                                          int64_t, int64_t, int32_t) { ++calls; }};
  // Window -1 (no window for the stream), a window out of range, a window whose video has not started.
  for (int32_t w : {-1, 4, 2}) manager_->OnMediaReport("gw_mr", w, 0, EngineReport(25, 1000, 1, 1));
  EXPECT_EQ(manager_->SamplesOf(2), 0);
  // An empty task used as a barrier: once get() returns, callbacks posted earlier have run.
  // Without it the zero below could just mean that a callback was still queued.
  manager_->callback_thread().Post([] { return 0; }).get();
  EXPECT_EQ(calls.load(), 0);
  // Other events may be pending from the setup, so the check looks for the decoder event's id and
  // not for an empty list.
  for (const EventInfo& event : manager_->PendingEvents()) EXPECT_NE(event.Id, 104001);
}

TEST_F(MediaReportsTest, DecoderAndRenderEventsOncePerStreamId) {
  Start(60, 2);
  manager_->ShowStream("gw_ev", 0, 0, "sess_gw_ev_0");
  manager_->ShowStream("gw_ev", 1, 2, "sess_gw_ev_2");
  // Setup and ShowStream may already have queued events. The test counts from this baseline and
  // later cuts that many off the front.
  const size_t before = manager_->PendingEvents().size();
  manager_->OnMediaReport("gw_ev", 0, 0, EngineReport(25, 1000, 1, 1));
  // The repeat is the point of the test: four reports on two streams must give two events per
  // stream, four in all, not eight.
  manager_->OnMediaReport("gw_ev", 0, 0, EngineReport(25, 1000, 1, 1));
  // Stream 2 sits in window 1, which shows that the events follow the stream id and not the window
  // index. A state of -1 stands for failure, for the decoder and the renderer alike, and the
  // hardware flag is 1.
  manager_->OnMediaReport("gw_ev", 1, 2, EngineReport(25, 1000, 1, 1, -1, 1, -1));
  manager_->OnMediaReport("gw_ev", 1, 2, EngineReport(25, 1000, 1, 1, -1, 1, -1));
  // A stream id beyond the window count has no flag: no events, no crash.
  manager_->OnMediaReport("gw_ev", 1, 77, EngineReport(25, 1000, 1, 1));
  auto events = manager_->PendingEvents();
  ASSERT_EQ(events.size(), before + 4);
  events.erase(events.begin(), events.begin() + static_cast<long>(before));
  struct Expected {
    int32_t id;
    int32_t level;
    int32_t stream;
    const char* name;
    const char* msg;
  };
  // Listed in the order they are queued: stream by stream, the decoder event before the render
  // event. Success has level 2, failure level 4. The texts are compared whole, so a change of
  // wording in the manager shows up here.
  const Expected expected[] = {
      {104001, 2, 0, "decode_create", "video decode success decoder: h264decplatform: linuxhardware: 0"},
      {103001, 2, 0, "name unknow", "video render success render: sinkplatform: nodrix"},
      {104002, 4, 2, "decode_failed", "video decode failed decoder: h264decplatform: linuxhardware: 1"},
      {103002, 4, 2, "render_failed", "video render failed render: sinkplatform: nodrix"},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].Id, expected[i].id);
    EXPECT_EQ(events[i].EventLevel, expected[i].level);
    EXPECT_EQ(events[i].streamId, expected[i].stream);
    EXPECT_EQ(events[i].EventName, expected[i].name);
    EXPECT_EQ(events[i].Msg, expected[i].msg);
    EXPECT_EQ(events[i].Code, 0);
    EXPECT_EQ(events[i].Gwid, "gw_ev");
    EXPECT_EQ(events[i].Stime, -1);
  }
  EXPECT_EQ(events[0].SessionId, "sess_gw_ev_0");
  // Attr is itself JSON text. Parsing it before comparing makes the order of the keys irrelevant.
  // The hardware flag travels as the string "1", and render events carry no such key.
  EXPECT_EQ(json::parse(events[2].Attr),
            json({{"desc", "video_decoder_failed"}, {"hardware", "1"}, {"platform", "linux"}}));
  EXPECT_EQ(json::parse(events[1].Attr), json({{"desc", "video_render_success"}, {"platform", "nodrix"}}));

  // A failure event sends the batch: the simulator receives the four with their levels.
  EventInfo failure;
  failure.Id = 105400;
  failure.Code = 1;
  failure.EventName = "engine_error";
  failure.AttrToJson();
  manager_->UpdateEventInfo(failure);
  std::vector<json> sent;
  // The predicate collects while it searches. It returns true at the first record holding one of
  // the four ids, so everything in sent comes from that one record, and a size of 4 proves the
  // events travelled in a single batch.
  ASSERT_TRUE(sim_.WaitForRecord(
      [&](const testsupport::SimRecord& r) {
        if (r.source != device_ || r.type != 9) return false;
        json body = json::parse(r.msg, nullptr, false);
        if (!body.is_object() || !body.contains("EventInfo")) return false;
        for (const json& e : body["EventInfo"]["Events"])
          if (e["Id"] == 104002 || e["Id"] == 104001 || e["Id"] == 103001 || e["Id"] == 103002)
            sent.push_back(e);
        return !sent.empty();
      },
      10s));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2]["Id"], 104002);
  // Level 4 goes out as text. Attr stays a string inside the sent JSON, hence the second parse on
  // the next line.
  EXPECT_EQ(sent[2]["EventLevel"], "Error");
  EXPECT_EQ(json::parse(sent[2]["Attr"].get<std::string>())["hardware"], "1");
}

// Filled on the callback thread and read by the test thread, so the vectors are guarded by the
// mutex. Lambdas reach it through the user pointer.
struct CallbackSeen {
  KeloManagerInterface* manager = nullptr;
  std::mutex mutex;
  std::vector<bool> threads;  // ran on the manager's "callback_thread"
  std::vector<std::vector<long long>> video;
  // Kept apart from video because that one holds integers and would cut off the fraction.
  std::vector<double> video_k100;
  std::vector<std::vector<long long>> audio;
  std::vector<int32_t> audio_index;
  std::vector<std::vector<long long>> plain;
};

TEST_F(MediaReportsTest, MediaStateCallbacksRunOnCallbackThreadWithTheRecord) {
  Start(60, 2);
  CallbackSeen seen;
  seen.manager = manager_.get();
  manager_->media_state_cb = {
      &seen, [](void* user, int32_t w, int32_t fps, int32_t bps, int32_t rtt, int64_t decode, int32_t jitter,
                int64_t lost, int64_t frames, int32_t stun) {
        auto* s = static_cast<CallbackSeen*>(user);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->threads.push_back(s->manager->callback_thread().IsWorkerThread());
        s->plain.push_back({w, fps, bps, rtt, decode, jitter, lost, frames, stun});
      }};
  manager_->media_state_info_cb = {
      &seen, [](void* user, int32_t w, const MediaStateInfo* info) {
        auto* s = static_cast<CallbackSeen*>(user);
        long long v[9];
        double rates[2];
        // The record is read inside the callback and just the numbers are kept, so the test does
        // not depend on how long info stays valid.
        ReadMediaStateInfoFromC(info, v, rates);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->threads.push_back(s->manager->callback_thread().IsWorkerThread());
        // The window index goes in front, which shifts the record by one: v[8], the elapsed time,
        // ends up at index 9.
        s->video.push_back({w, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]});
        s->video_k100.push_back(rates[0]);
      }};
  manager_->audio_media_state_info_cb = {
      &seen, [](void* user, int32_t index, const MediaStateInfo* info) {
        auto* s = static_cast<CallbackSeen*>(user);
        long long v[9];
        double rates[2];
        ReadMediaStateInfoFromC(info, v, rates);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->threads.push_back(s->manager->callback_thread().IsWorkerThread());
        s->audio_index.push_back(index);
        // Picks fps, bps, lost, elapsed time and both stutter rates. The last three are expected
        // to be 0 for audio, even though a video window has stutter figures by then.
        s->audio.push_back(
            {v[0], v[1], v[5], v[8], static_cast<long long>(rates[0]), static_cast<long long>(rates[1])});
      }};
  manager_->ShowStream("gw_cb", 3, 0, "sess_gw_cb_0");
  // A 200 ms gap after the measurement starts: 100 ms of stutter over 200 ms measured, 50 %.
  manager_->CalculateLagRate("gw_cb", 3, 0, 5000);
  manager_->CalculateLagRate("gw_cb", 3, 0, 5040);
  manager_->CalculateLagRate("gw_cb", 3, 0, 5240);
  manager_->OnMediaReport("gw_cb", 3, 0, EngineReport(30, 800000, 9, 2));
  manager_->OnAudioReport("ignored", EngineReport(50, 64000, 4, 0));
  manager_->LagOf(3);
  // Waits until the posted callbacks have run. This must come before the lock below: the callbacks
  // take the same mutex, so waiting while holding it would deadlock.
  manager_->callback_thread().Post([] { return 0; }).get();
  std::lock_guard<std::mutex> lock(seen.mutex);
  // One video report feeds both video callbacks and one audio report feeds the audio callback,
  // which makes three calls.
  ASSERT_EQ(seen.threads.size(), 3u);
  for (bool on_callback_thread : seen.threads) EXPECT_TRUE(on_callback_thread);
  ASSERT_EQ(seen.plain.size(), 1u);
  EXPECT_EQ(seen.plain[0], (std::vector<long long>{3, 30, 800000, 12, 5, 9, 3, 300, 0}));
  ASSERT_EQ(seen.video.size(), 1u);
  // fps, bps, rtt, decodeCost, jitter, lost (the window's), frameCount, stun; elapsed since 5040.
  EXPECT_EQ(std::vector<long long>(seen.video[0].begin(), seen.video[0].begin() + 9),
            (std::vector<long long>{3, 30, 800000, 12, 5, 9, 3, 300, 0}));
  // The elapsed time is checked by sign alone and left out of the exact comparison above.
  EXPECT_GT(seen.video[0][9], 0);
  EXPECT_DOUBLE_EQ(seen.video_k100[0], 50.0);
  ASSERT_EQ(seen.audio.size(), 1u);
  EXPECT_EQ(seen.audio_index[0], 0);
  EXPECT_EQ(seen.audio[0], (std::vector<long long>{50, 64000, 3, 0, 0, 0}));
}

TEST_F(MediaReportsTest, StutterFiguresFollowTheFrameGaps) {
  Start(60, 2);
  // Totals are the milliseconds by which gaps exceed 100 or 150, counts the number of such gaps,
  // and rates the totals as a percentage of the time since lag_start. max_gap also takes in the
  // gap before the measurement starts, as the second case shows with 40.
  struct Case {
    std::vector<int64_t> frames;
    int64_t lag_start, total100, total150;
    int32_t count100, count150;
    double rate100, rate150;
    int64_t max_gap;
  };
  const Case cases[] = {
      // The first frame only stores its time; the second starts the measurement; 120 ms counts above 100
      // only.
      {{1000}, 0, 0, 0, 0, 0, 0.0, 0.0, 0},
      {{1000, 1040}, 1040, 0, 0, 0, 0, 0.0, 0.0, 40},
      {{1000, 1040, 1160, 1200}, 1040, 20, 0, 1, 0, 12.5, 0.0, 120},
      // 170 ms counts in both: 70 above 100, 20 above 150; rates over 40 + 170 - 40 = 170 ms.
      {{1000, 1040, 1210}, 1040, 70, 20, 1, 1, 41.17, 11.76, 170},
      // Exactly 100 ms is no stutter, 150 ms only above 100: 50 over 150 ms measured.
      {{1000, 1100, 1250}, 1100, 50, 0, 1, 0, 33.33, 0.0, 150},
  };
  int32_t w = 0;
  for (const Case& c : cases) {
    // Takes the value before the reset below, so a failure in the fifth case is traced as 4
    // although it runs on window 0.
    SCOPED_TRACE(w);
    // Each case on a fresh window; windows beyond the four come from a new manager.
    if (w == 4) {
      manager_->Destroy();
      // Gets no signal client, and no stream is shown in this test: the stutter figures depend on
      // neither.
      manager_ = std::make_shared<ReportTestManager>();
      ASSERT_EQ(manager_->InitJson(device_.c_str(), ReportConfig(device_)), 1);
      w = 0;
    }
    for (int64_t t : c.frames) manager_->CalculateLagRate("gw_lag", w, 0, t);
    const auto lag = manager_->LagOf(w);
    EXPECT_EQ(lag.last_frame_ms, c.frames.back());
    EXPECT_EQ(lag.lag_start_ms, c.lag_start);
    EXPECT_EQ(lag.lag100_total_ms, c.total100);
    EXPECT_EQ(lag.lag150_total_ms, c.total150);
    EXPECT_EQ(lag.lag100_count, c.count100);
    EXPECT_EQ(lag.lag150_count, c.count150);
    EXPECT_DOUBLE_EQ(lag.lag100_rate, c.rate100);
    EXPECT_DOUBLE_EQ(lag.lag150_rate, c.rate150);
    EXPECT_EQ(lag.max_frame_interval, c.max_gap);
    ++w;
  }
  // A window index outside the range is ignored.
  manager_->CalculateLagRate("gw_lag", -1, 0, 1000);
  manager_->CalculateLagRate("gw_lag", 4, 0, 1000);
  manager_->LagOf(0);
}

TEST_F(MediaReportsTest, CloseReportSendsWhatIsLeftAndNothingForAnEmptyWindow) {
  Start(60, 2);
  manager_->ShowStream("gw_close", 0, 0, "sess_gw_close_0");
  manager_->ShowStream("gw_close", 1, 1, "sess_gw_close_1");
  // One sample is far short of the 60 / 2 = 30 that a periodic report needs, so whatever arrives
  // was sent by the close call.
  manager_->OnMediaReport("gw_close", 0, 0, EngineReport(25, 1000000, 7, 2));
  manager_->OnCloseMediaReport("gw_close", 0);
  manager_->OnCloseMediaReport("gw_close", 1);  // no samples: nothing
  manager_->OnCloseMediaReport("gw_close", 9);  // outside the windows: ignored
  const auto infos = WaitMediaInfos(1, 10s);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]["SessionId"], "sess_gw_close_0");
  EXPECT_EQ(infos[0]["RoomId"], "gw_close");
  EXPECT_EQ(infos[0]["fps"], json({25}));
  EXPECT_EQ(infos[0]["jitter"], json({7}));
  // Closing empties the window too, so the sample cannot be sent a second time.
  EXPECT_EQ(manager_->SamplesOf(0), 0);
  std::this_thread::sleep_for(300ms);  // on purpose: time for reports that must not be sent
  EXPECT_EQ(MediaInfos().size(), 1u);
}

// A signal client whose intervals the test sets (the real client never hands out a monitor
// interval of 0 or less; a manager must not divide by it all the same).
class IntervalClient : public KeloSignalClientInterface {
 public:
  IntervalClient(int report, int monitor) : report_(report), monitor_(monitor) {}
  void SetCallback(std::weak_ptr<KeloSignalClientCallback>&&) override {}
  int StartSync() override { return 0; }
  int SendMessage(const char*, int, const char*, const char*, int) override { return 0; }
  std::string GetGwList() override { return ""; }
  std::string GetLocalGwList() override { return ""; }
  std::string GetGwInfo(const std::string&) override { return ""; }
  std::string GetGwVersion(const std::string&) override { return ""; }
  void ReportStatus(const char*) override {}
  void UpdateConnected(const std::string&, const std::string&, int64_t, int, int,
                       const std::string&) override {}
  void UpdateDisconnect(const std::string&, const std::string&, int, int, const std::string&) override {}
  // The one override that records anything: it keeps the sample count of each states report, which
  // shows where the manager closed a period. The lock lets the manager call this from a thread
  // other than the test's.
  void UpdateStates(const std::string&, MediaInfo info, JitterNackSamples, int, int, const std::string&,
                    const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_samples_.push_back(info.samples);
  }
  void UpdateEvent(std::list<EventInfo>&, const std::string&) override {}
  // Both intervals are handed over untouched, so a zero or negative monitor interval reaches the
  // manager's division.
  int GetReportInterval() override { return report_; }
  int GetMonitorInterval() override { return monitor_; }
  int Stop() override { return 0; }
  // Returns a copy made under the lock, so the caller can compare it while reports still come in.
  std::vector<int32_t> StatesSamples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_samples_;
  }

 private:
  int report_, monitor_;
  std::mutex mutex_;
  std::vector<int32_t> states_samples_;
};

TEST(MediaReportsIntervals, MonitorIntervalOfZeroOrLessCountsAsTwoWithOneWarning) {
  struct Warnings {
    std::mutex mutex;
    std::vector<std::string> lines;
  } warnings;
  // The logger is shared by the whole process and passes on other lines too, hence the filter on
  // the text.
  SdkLogger::Instance().SetLogCallback(&warnings, [](void* user, const char* text, int) {
    auto* w = static_cast<Warnings*>(user);
    std::lock_guard<std::mutex> lock(w->mutex);
    if (std::strstr(text, "monitor interval")) w->lines.push_back(text);
  });
  for (int monitor : {0, -5}) {
    SCOPED_TRACE(monitor);
    auto client = std::make_shared<IntervalClient>(4, monitor);
    auto manager = std::make_shared<ReportTestManager>();
    ASSERT_EQ(manager->InitJson("op-intervals", ReportConfig("op-intervals")), 1);
    manager->SetSignalClient(client);
    manager->ShowStream("gw_zero", 0, 0, "sess_gw_zero_0");
    // With the interval taken as 2, a report needs 4 / 2 = 2 samples. Five reports therefore send
    // after the second and the fourth and leave one sample over.
    for (int i = 0; i < 5; ++i) manager->OnMediaReport("gw_zero", 0, 0, EngineReport(25, 1000, 1, 1));
    EXPECT_EQ(manager->SamplesOf(0), 1);
    EXPECT_EQ(client->StatesSamples(), (std::vector<int32_t>{2, 2}));
    manager->Destroy();
  }
  // The callback points at the local warnings object, so it has to be unset before that object
  // goes out of scope.
  SdkLogger::Instance().SetLogCallback(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(warnings.mutex);
  // Each manager takes five reports but warns once, so 0 and -5 give two lines together.
  EXPECT_EQ(warnings.lines.size(), 2u);  // one per manager
}

}  // namespace
