#pragma once
// A server-mode manager for the gateway-message tests: initialised as an application would
// (repeating tasks running), its adapter 0 replaced by one that records every send, a signal
// client that records what the manager hands it, and a steady clock the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sdk_logger.h"
#include "manager/server/kelo_manager_server.h"
#include "manager/shared/window_figures.h"
#include "signal/kelo_signal_client_interface.h"

namespace rig {

// The steady clock of every rig manager: real time unless a test sets it.
inline std::atomic<int64_t>& FixedNow() {
  static std::atomic<int64_t> now{0};
  return now;
}
inline int64_t TestNow() {
  const int64_t fixed = FixedNow().load();
  return fixed != 0 ? fixed : GetSteadyTimeMs();
}

struct Sent {
  int carrier;  // 0 data channel, 1 room signalling
  std::string gwid;
  std::string bytes;  // as handed over, terminating zero included
  bool reliable = false;
  bool framed = false;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

class RecordingAdapter : public KeloRemoteInterface {
 public:
  std::atomic<int32_t> dc_result{0};
  std::atomic<int32_t> signal_result{1};
  // Runs inside rtcUnsubscribeVideo (on the manager's control thread), as an engine's work would.
  std::function<void(const std::string&, int32_t)> on_unsubscribe_video;

  std::vector<Sent> Sends() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sends_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    sends_.clear();
  }
  int32_t rtcCreateMediaEngine(const std::string&, std::vector<int32_t>, bool, int32_t) override { return 0; }
  int32_t rtcDestroyMediaEngine(const std::string&) override { return 0; }
  void rtcDestroyAll() override {}
  int32_t rtcStart(const std::string&, std::vector<int32_t>) override { return 0; }
  void rtcUseExternalDecoder(bool) override {}
  int32_t rtcCreateAudioChannel(const std::string&, bool) override { return 0; }
  int32_t rtcDestroyAudioChannel(const std::string&) override { return 0; }
  int32_t rtcMuteRemoteAudio(const std::string&, bool) override { return 0; }
  int32_t rtcSendCustomDataViaSignal(const std::string& gwid, const uint8_t* data, int32_t length) override {
    Record(Sent{1, gwid, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length))});
    return signal_result.load();
  }
  int32_t rtcSendCustomDataViaDataChannel(const std::string& gwid, const uint8_t* data, int32_t length,
                                          bool reliable, bool framed) override {
    Record(Sent{0, gwid, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)),
                reliable, framed});
    return dc_result.load();
  }
  int32_t rtcSubscribeVideo(const std::string&, int32_t) override { return 0; }
  int32_t rtcUnsubscribeVideo(const std::string& gwid, int32_t stream_id) override {
    if (on_unsubscribe_video) on_unsubscribe_video(gwid, stream_id);
    return 0;
  }
  int32_t rtcSubscribeAudio(const std::string&) override { return 0; }
  int32_t rtcUnSubscribeAudio(const std::string&) override { return 0; }
  int32_t rtcPublishAudio(const std::string&) override { return 0; }
  int32_t rtcUnpublishAudio(const std::string&) override { return 0; }
  void rtcStartRemotePreview(const std::string&, int32_t, void*) override {}
  void rtcSetRemoteRenderParam(const std::string&, int32_t, const RenderParam*) override {}
  void rtcSendExternalAudio(const std::string&, const AudioFrame& frame) override { ++external_audio_frames; }
  void rtcSetPlayoutDevice(const std::string&, const std::string&) override {}
  void rtcSetRecordDevice(const std::string&, const std::string&) override {}
  void internalJoin(const std::string&, int32_t) override {}
  void AttachFrameRoutes(const std::string& gwid, std::shared_ptr<const GatewayRoutes> routes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[gwid] = std::move(routes);
  }
  // The frame routes the registry handed over for a gateway (what a real adapter reads per frame).
  std::shared_ptr<const GatewayRoutes> Routes(const std::string& gwid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = routes_.find(gwid);
    return it == routes_.end() ? nullptr : it->second;
  }
  std::atomic<int> external_audio_frames{0};

 private:
  void Record(Sent s) {
    std::lock_guard<std::mutex> lock(mutex_);
    sends_.push_back(std::move(s));
  }
  std::mutex mutex_;
  std::vector<Sent> sends_;
  std::map<std::string, std::shared_ptr<const GatewayRoutes>> routes_;
};

struct MqttSent {
  std::string msg, target, source;
  int type;
};
struct Connected {
  std::string session_id, room_id;
  int width, height;
};

class RecordingSignalClient : public KeloSignalClientInterface {
 public:
  void SetCallback(std::weak_ptr<KeloSignalClientCallback>&&) override {}
  int StartSync() override { return 0; }
  int SendMessage(const char* msg, int, const char* target, const char* source, int type) override {
    std::lock_guard<std::mutex> lock(mutex_);
    mqtt_.push_back(MqttSent{msg ? msg : "", target ? target : "", source ? source : "", type});
    return 0;
  }
  std::string GetGwList() override { return ""; }
  std::string GetLocalGwList() override { return ""; }
  std::string GetGwInfo(const std::string&) override { return ""; }
  std::string GetGwVersion(const std::string&) override { return ""; }
  void ReportStatus(const char*) override {}
  void UpdateConnected(const std::string& session_id, const std::string& room_id, int64_t, int width,
                       int height, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_.push_back(Connected{session_id, room_id, width, height});
  }
  void UpdateDisconnect(const std::string&, const std::string&, int, int, const std::string&) override {}
  void UpdateStates(const std::string&, MediaInfo, JitterNackSamples, int, int, const std::string&,
                    const std::string&) override {}
  void UpdateEvent(std::list<EventInfo>& events, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const EventInfo& e : events) events_.push_back(e);
  }
  int GetReportInterval() override { return 5; }
  int GetMonitorInterval() override { return 1; }
  int Stop() override { return 0; }

  std::vector<MqttSent> Mqtt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mqtt_;
  }
  std::vector<Connected> ConnectedReports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
  }
  std::vector<EventInfo> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    mqtt_.clear();
    connected_.clear();
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<MqttSent> mqtt_;
  std::vector<Connected> connected_;
  std::vector<EventInfo> events_;
};

// The manager with the test clock and a few of its protected parts in reach.
class TestServer : public KeloManagerServer {
 public:
  TestServer() { steady_now_ms_ = &TestNow; }
  void SetSessionOf(int32_t conn_fd, const std::string& session) { SetSessionId(conn_fd, session); }
  int32_t WindowState(int32_t conn_fd) { return LoadFigure(window_states_[static_cast<size_t>(conn_fd)]); }
  int64_t Crtt(int32_t conn_fd) { return LoadFigure(control_rtts_[static_cast<size_t>(conn_fd)]); }
  int64_t CurrentLatency(int32_t conn_fd) { return LoadFigure(latencies_[static_cast<size_t>(conn_fd)]); }
  void SetDisableUpSample(int32_t value) { config_.disable_up_sample = value; }
  void SetExternalDecoder(bool on) { use_external_decoder_ = on; }
  void SetAudioExternal(int32_t value) { config_.audio_external = value; }
  // A transport-stream recorder on a window, as a connect with a record folder leaves it.
  void AddRecorder(int32_t conn_fd, const std::string& pattern) {
    std::lock_guard<std::mutex> lock(media_lock_);
    auto& r = recorders_[conn_fd];
    r = std::make_unique<MediaStorager>();
    r->Setup(pattern, "ts", 2, 0);
  }
  // Waits until what was queued on each thread so far has run.
  void DrainControl() {
    control_thread().Sync([] { return 0; }, "drain", -1);
  }
  void DrainCallbacks() {
    callback_thread().Sync([] { return 0; }, "drain", -1);
  }
  // Sends the event batch (an event with a non-zero code goes out at once with the batch before it).
  void FlushEvents() {
    EventInfo flush;
    flush.Id = 1;
    flush.Code = -1;
    UpdateEventInfo(flush);
    DrainControl();
  }
};

// One initialised manager, "gw1" taken on with streams 0 and 1 in windows 0 and 1.
struct Rig {
  std::shared_ptr<TestServer> manager = std::make_shared<TestServer>();
  std::shared_ptr<RecordingAdapter> adapter = std::make_shared<RecordingAdapter>();
  std::shared_ptr<RecordingSignalClient> client = std::make_shared<RecordingSignalClient>();

  explicit Rig(const std::string& device_id = "op1", int32_t max_streams = 4) {
    InitConfig config;
    config.device_id = device_id;
    config.rtc_server_ip = "127.0.0.1";
    config.max_streams = max_streams;
    EXPECT_EQ(manager->InitJson(device_id.c_str(), config), 1);
    manager->SetSignalClient(client);
    manager->registry().ReplaceAdapter(0, adapter);
    manager->registry().SubscribeStream("gw1", {0, 1}, {0, 1}, false, 2, 0);
    manager->RegisterGateway("gw1");
  }
  ~Rig() {
    manager->Destroy();
    FixedNow() = 0;
  }
  // The data-channel or signalling sends whose text contains needle.
  std::vector<Sent> SendsWith(int carrier, const std::string& needle) {
    std::vector<Sent> out;
    for (const Sent& s : adapter->Sends()) {
      if (s.carrier == carrier && s.bytes.find(needle) != std::string::npos) out.push_back(s);
    }
    return out;
  }
};

// Log lines that contain a text, caught through the logger's application callback. The logger
// calls a callback it read before a later registration replaced it, so a manager's thread may still
// be in it when the catcher goes: what the callback reads is kept until the process ends.
class LogCatcher {
 public:
  explicit LogCatcher(std::string needle) : state_(std::make_shared<State>()) {
    state_->needle = std::move(needle);
    {
      static std::mutex kept_mutex;
      static std::vector<std::shared_ptr<State>> kept;
      std::lock_guard<std::mutex> lock(kept_mutex);
      kept.push_back(state_);
    }
    SdkLogger::Instance().SetLogCallback(state_.get(), [](void* user, const char* text, int) {
      auto* state = static_cast<State*>(user);
      if (!std::strstr(text, state->needle.c_str())) return;
      std::lock_guard<std::mutex> lock(state->mutex);
      state->lines.push_back(text);
    });
  }
  ~LogCatcher() { SdkLogger::Instance().SetLogCallback(nullptr, nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lines;
  }

 private:
  struct State {
    std::string needle;
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
};

}  // namespace rig
