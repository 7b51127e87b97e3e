#pragma once
// An engine adapter that counts what it is asked and answers 0, for tests of the registry and
// the manager's tasks; hooks let a test see when (and on which thread) a call ran, or make it throw.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "remote/kelo_remote_interface.h"

class CountingAdapter : public KeloRemoteInterface {
 public:
  // Runs inside every counted call, before it answers (it may throw). Calls arrive on the
  // manager's task threads, so the hook is swapped under the lock and each call runs its own copy.
  void SetOnCall(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_call_ = std::move(hook);
  }
  int32_t Count(const char* name) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_[name];
      hook = on_call_;
    }
    if (hook) hook(name);
    return 0;
  }
  int Calls(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_[name];
  }
  int32_t rtcCreateMediaEngine(const std::string&, std::vector<int32_t>, bool, int32_t) override {
    return Count("create");
  }
  int32_t rtcDestroyMediaEngine(const std::string&) override { return Count("destroy"); }
  void rtcDestroyAll() override { Count("destroy_all"); }
  int32_t rtcStart(const std::string&, std::vector<int32_t>) override { return Count("start"); }
  void rtcUseExternalDecoder(bool) override { Count("external_decoder"); }
  int32_t rtcCreateAudioChannel(const std::string&, bool) override { return Count("create_audio"); }
  int32_t rtcDestroyAudioChannel(const std::string&) override { return Count("destroy_audio"); }
  int32_t rtcMuteRemoteAudio(const std::string&, bool mute) override {
    return Count(mute ? "mute" : "unmute");
  }
  int32_t rtcSendCustomDataViaSignal(const std::string&, const uint8_t*, int32_t) override {
    return Count("signal");
  }
  int32_t rtcSendCustomDataViaDataChannel(const std::string&, const uint8_t*, int32_t, bool, bool) override {
    return Count("datachannel");
  }
  int32_t rtcSubscribeVideo(const std::string&, int32_t) override { return Count("subscribe_video"); }
  int32_t rtcUnsubscribeVideo(const std::string&, int32_t) override { return Count("unsubscribe_video"); }
  int32_t rtcSubscribeAudio(const std::string&) override { return Count("subscribe_audio"); }
  int32_t rtcUnSubscribeAudio(const std::string&) override { return Count("unsubscribe_audio"); }
  int32_t rtcPublishAudio(const std::string&) override { return Count("publish"); }
  int32_t rtcUnpublishAudio(const std::string&) override { return Count("unpublish"); }
  void rtcStartRemotePreview(const std::string&, int32_t, void*) override { Count("preview"); }
  void rtcSetRemoteRenderParam(const std::string&, int32_t, const RenderParam*) override { Count("render"); }
  void rtcSendExternalAudio(const std::string&, const AudioFrame&) override { Count("external_audio"); }
  void rtcSetPlayoutDevice(const std::string&, const std::string&) override {}
  void rtcSetRecordDevice(const std::string&, const std::string&) override {}
  void internalJoin(const std::string&, int32_t) override { Count("join"); }

 private:
  std::mutex mutex_;
  std::map<std::string, int> calls_;
  std::function<void(const std::string&)> on_call_;
};
