#pragma once
// The server-mode manager initialised as KELO_initJson would, with a recording signal client in
// the service's place and a recording state callback: what the connect, state and settings paths
// report, on which thread, in which order. Engines are real but join no room.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/server/kelo_manager_server.h"
#include "signal/kelo_signal_client_interface.h"

namespace connecttest {

// An adapter in the registry's place that writes down what it is asked, as one line per call
// ("preview gw1 1 0x10", "render gw1 1 1,1,1,0,1", ...), and answers 0.
class RecordingAdapter : public KeloRemoteInterface {
 public:
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The calls that begin with prefix.
  std::vector<std::string> Calls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& c : Calls())
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  int32_t rtcCreateMediaEngine(const std::string& g, std::vector<int32_t>, bool external,
                               int32_t mode) override {
    return Add("create " + g + " " + std::to_string(external) + " " + std::to_string(mode));
  }
  int32_t rtcDestroyMediaEngine(const std::string& g) override { return Add("destroy " + g); }
  void rtcDestroyAll() override { Add("destroy_all"); }
  int32_t rtcStart(const std::string& g, std::vector<int32_t>) override { return Add("start " + g); }
  void rtcUseExternalDecoder(bool use) override { Add("external_decoder " + std::to_string(use)); }
  int32_t rtcCreateAudioChannel(const std::string& g, bool) override { return Add("create_audio " + g); }
  int32_t rtcDestroyAudioChannel(const std::string& g) override { return Add("destroy_audio " + g); }
  int32_t rtcMuteRemoteAudio(const std::string& g, bool mute) override {
    return Add("mute " + g + " " + std::to_string(mute));
  }
  int32_t rtcSendCustomDataViaSignal(const std::string& g, const uint8_t*, int32_t) override {
    return Add("signal " + g);
  }
  int32_t rtcSendCustomDataViaDataChannel(const std::string& g, const uint8_t*, int32_t, bool,
                                          bool) override {
    return Add("datachannel " + g);
  }
  int32_t rtcSubscribeVideo(const std::string& g, int32_t s) override {
    return Add("subscribe_video " + g + " " + std::to_string(s));
  }
  int32_t rtcUnsubscribeVideo(const std::string& g, int32_t s) override {
    return Add("unsubscribe_video " + g + " " + std::to_string(s));
  }
  int32_t rtcSubscribeAudio(const std::string& g) override { return Add("subscribe_audio " + g); }
  int32_t rtcUnSubscribeAudio(const std::string& g) override { return Add("unsubscribe_audio " + g); }
  int32_t rtcPublishAudio(const std::string& g) override { return Add("publish " + g); }
  int32_t rtcUnpublishAudio(const std::string& g) override { return Add("unpublish " + g); }
  void rtcStartRemotePreview(const std::string& g, int32_t s, void* window) override {
    Add("preview " + g + " " + std::to_string(s) + " " + std::to_string(reinterpret_cast<uintptr_t>(window)));
  }
  void rtcSetRemoteRenderParam(const std::string& g, int32_t s, const RenderParam* p) override {
    Add("render " + g + " " + std::to_string(s) + " " + std::to_string(p->rotation) + "," +
        std::to_string(p->fillMode) + "," + std::to_string(p->mirrorType) + "," +
        std::to_string(p->super_resolution) + "," + std::to_string(p->light_level));
  }
  void rtcSendExternalAudio(const std::string& g, const AudioFrame&) override { Add("external_audio " + g); }
  void rtcSetPlayoutDevice(const std::string&, const std::string&) override {}
  void rtcSetRecordDevice(const std::string&, const std::string&) override {}
  void internalJoin(const std::string& g, int32_t s) override { Add("join " + g + " " + std::to_string(s)); }

 private:
  int32_t Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
    return 0;
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Everything the manager hands the signal client.
class RecordingClient : public KeloSignalClientInterface {
 public:
  struct Message {
    std::string text, target;
    int type = 0;
  };
  struct Disconnect {
    std::string session, room, mode;
  };
  void SetCallback(std::weak_ptr<KeloSignalClientCallback>&&) override {}
  int StartSync() override { return 0; }
  int SendMessage(const char* msg, int length, const char* target, const char*, int type) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({std::string(msg, static_cast<size_t>(length)), target, type});
    return 0;
  }
  std::string GetGwList() override { return ""; }
  std::string GetLocalGwList() override { return ""; }
  std::string GetGwInfo(const std::string&) override { return ""; }
  std::string GetGwVersion(const std::string&) override { return ""; }
  void ReportStatus(const char* status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back(status);
  }
  void UpdateConnected(const std::string&, const std::string&, int64_t, int, int,
                       const std::string&) override {}
  void UpdateDisconnect(const std::string& session, const std::string& room, int, int,
                        const std::string& mode) override {
    std::lock_guard<std::mutex> lock(mutex_);
    disconnects_.push_back({session, room, mode});
  }
  void UpdateStates(const std::string&, MediaInfo, JitterNackSamples, int, int, const std::string&,
                    const std::string&) override {}
  void UpdateEvent(std::list<EventInfo>& events, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.insert(events_.end(), events.begin(), events.end());
  }
  int GetReportInterval() override { return 30; }
  int GetMonitorInterval() override { return 5; }
  int Stop() override { return 0; }

  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<std::string> Statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  std::vector<Disconnect> Disconnects() {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnects_;
  }
  // The events reported so far; taken.
  std::vector<EventInfo> TakeEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<EventInfo> out;
    out.swap(events_);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
    statuses_.clear();
    disconnects_.clear();
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Message> messages_;
  std::vector<std::string> statuses_;
  std::vector<Disconnect> disconnects_;
  std::vector<EventInfo> events_;
};

// One state callback: (gwid, stream id, window, state) and whether it ran on "callback_thread".
struct StateCall {
  std::string gwid;
  int32_t stream_id, conn_fd, state;
  std::thread::id thread;
  bool operator==(const StateCall& o) const {
    return gwid == o.gwid && stream_id == o.stream_id && conn_fd == o.conn_fd && state == o.state;
  }
};

class Manager : public KeloManagerServer {
 public:
  // Events still waiting for their batch; taken out of it.
  std::vector<EventInfo> TakePendingEvents() {
    DrainControl();
    std::lock_guard<std::mutex> lock(event_mutex_);
    std::vector<EventInfo> out(pending_events_.begin(), pending_events_.end());
    pending_events_.clear();
    return out;
  }
  void DrainControl() {
    control_thread().Sync([] { return 0; }, "drain", -1);
  }
  void DrainCallbacks() {
    callback_thread().Sync([] { return 0; }, "drain", -1);
  }
  // The window's state as its paths would have left it: the application has heard it too.
  void SetWindowState(int32_t w, int32_t state) {
    window_states_[static_cast<size_t>(w)] = state;
    reported_states_[static_cast<size_t>(w)] = state;
  }
  int32_t PeerState(int32_t w) const { return peer_states_[static_cast<size_t>(w)]; }
  int32_t SignalState(int32_t w) const { return signal_states_[static_cast<size_t>(w)]; }
  bool HasRenderConfig(int32_t w, RenderSettings* out) {
    std::lock_guard<std::mutex> lock(render_config_mutex_);
    auto it = render_configs_.find(w);
    if (it == render_configs_.end()) return false;
    *out = it->second;
    return true;
  }
};

class ServerConnect : public ::testing::Test {
 protected:
  void Init(int32_t max_streams, bool audio_enable = false) {
    InitConfig config;
    config.device_id = "op-unit";
    config.sdk_mode = "server";
    config.cloud_mode = "private";
    config.max_streams = max_streams;
    config.rtc_server_ip = "127.0.0.1";
    config.rtc_server_port = 9;
    config.audio_enable = audio_enable ? 1 : 0;
    manager_ = std::make_shared<Manager>();
    ASSERT_EQ(manager_->InitJson("op-unit", config), 1);
    manager_->SetSignalClient(client_);
    manager_->registry().ReplaceAdapter(0, adapter_);
    manager_->registry().ReplaceAdapter(1, lumo_);
    manager_->state_cb = {this, &ServerConnect::OnState};
    callback_thread_ =
        manager_->callback_thread().Sync([] { return std::this_thread::get_id(); }, "id", std::thread::id());
    manager_->TakePendingEvents();
    client_->Clear();
  }
  void TearDown() override { Finish(); }
  void Finish() {
    if (!manager_) return;
    manager_->Destroy();
    manager_.reset();
  }
  // Every event reported so far (sent or still in its batch), oldest first; taken.
  std::vector<EventInfo> TakeEvents() {
    std::vector<EventInfo> pending = manager_->TakePendingEvents();
    std::vector<EventInfo> sent = client_->TakeEvents();
    sent.insert(sent.end(), pending.begin(), pending.end());
    return sent;
  }
  static std::vector<EventInfo> WithId(const std::vector<EventInfo>& events, int32_t id) {
    std::vector<EventInfo> out;
    std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                 [id](const EventInfo& e) { return e.Id == id; });
    return out;
  }
  std::vector<StateCall> TakeStates() {
    manager_->DrainCallbacks();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<StateCall> out;
    out.swap(states_);
    return out;
  }
  bool AllOnCallbackThread(const std::vector<StateCall>& calls) const {
    for (const StateCall& c : calls)
      if (c.thread != callback_thread_) return false;
    return true;
  }
  // A gateway record with streams in windows, as a connect leaves it (no room joined).
  void Bind(const std::string& gwid, std::vector<int32_t> streams, std::vector<int32_t> windows) {
    ASSERT_GE(manager_->registry().SubscribeStream(gwid, streams, windows, false, 1, 0), 0);
  }

  static void OnState(void* user, const char* gwid, int stream_id, int conn_fd, int state) {
    auto* self = static_cast<ServerConnect*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->states_.push_back({gwid, stream_id, conn_fd, state, std::this_thread::get_id()});
  }

  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  std::shared_ptr<RecordingAdapter> adapter_ = std::make_shared<RecordingAdapter>();
  std::shared_ptr<RecordingAdapter> lumo_ = std::make_shared<RecordingAdapter>();
  std::shared_ptr<Manager> manager_;
  std::thread::id callback_thread_;
  std::mutex mutex_;
  std::vector<StateCall> states_;
};

}  // namespace connecttest
