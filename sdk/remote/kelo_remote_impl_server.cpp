// The server adapter: engine creation, room joins and teardown, media operations.
#include "remote/kelo_remote_impl_server.h"

#include <utility>

#include "common/sdk_logger.h"
#include "remote/engine_audio_devices.h"
#include "remote/engine_calls.h"
#include "remote/remote_reports.h"
#include "strova_api.h"

// Keeps one engine per gateway id in engines_ and carries out room joins, teardown and media calls
// on it. rtcCreateMediaEngine has to come first, since the other calls look the engine up by
// gateway id and have nothing to act on without it. rtcStart then joins the room, taking the
// signature and address from the observer, and the outcome arrives later through onJoined. The
// recursive mutex_ guards the map and is held during most engine calls, but teardown takes the
// wraps out under the lock and leaves the rooms after releasing it.
KeloRemoteImplServer::KeloRemoteImplServer() {
  KELO_LOG_OWN(kLogInfo, "KeloRemoteImplServer set pc update mode 0");
}

// Engines still held stay where they are (only rtcDestroyAll takes them out of their rooms), but
// they no longer report to this adapter.
KeloRemoteImplServer::~KeloRemoteImplServer() {
  // Plain engine pointers are enough here: engines_ is a member and is destroyed after this body,
  // so the wraps that serve as callback user data still exist while the observers are being
  // removed.
  std::vector<quvix::IMediaEngine*> engines;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& entry : engines_) engines.push_back(entry.second->engine);
  }
  // Outside the lock: the engine's thread may be inside one of this adapter's callbacks.
  for (quvix::IMediaEngine* engine : engines) {
    if (engine) engine->RegisterMediaObserver(nullptr, nullptr);
  }
}

// Null means either no entry or an entry without an engine. The pointer may be used just while the
// lock is held, because rtcDestroyMediaEngine can take the engine out and destroy it once the lock
// is free.
quvix::IMediaEngine* KeloRemoteImplServer::FindEngine(const std::string& gwid) const {
  auto it = engines_.find(gwid);
  return it == engines_.end() ? nullptr : it->second->engine;
}

const KeloRemoteImplServer::EngineWrap* KeloRemoteImplServer::FindWrap(const std::string& gwid) const {
  auto it = engines_.find(gwid);
  return it == engines_.end() ? nullptr : it->second.get();
}

bool KeloRemoteImplServer::HasEngine(const std::string& gwid) const { return engines_.count(gwid) != 0; }

std::string KeloRemoteImplServer::GetEngineUserId(const std::string& gwid) const {
  auto it = engines_.find(gwid);
  return it == engines_.end() ? std::string() : it->second->user_id;
}

// An unknown gateway gives 2, the same value a new EngineWrap starts with.
int32_t KeloRemoteImplServer::GetReceiveMode(const std::string& gwid) const {
  auto it = engines_.find(gwid);
  return it == engines_.end() ? 2 : it->second->connect_mode;
}

// Compares addresses and does not read through user_data, so a pointer that matches no held wrap
// just gives false and leaves gwid unchanged. The key is copied out, so the caller can use it
// after the lock is gone.
bool KeloRemoteImplServer::FindGateway(const void* user_data, std::string* gwid) const {
  if (!user_data) return false;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& entry : engines_) {
    if (entry.second.get() == user_data) {
      *gwid = entry.first;
      return true;
    }
  }
  return false;
}

int32_t KeloRemoteImplServer::rtcCreateMediaEngine(const std::string& gwid, std::vector<int32_t>,
                                                   bool use_external_decoder, int32_t connect_mode) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A second create for the same gateway succeeds without doing anything: the existing engine
  // keeps its decoder setting and receive mode, and the new arguments are dropped.
  if (HasEngine(gwid)) return 0;
  auto wrap = std::make_shared<EngineWrap>();
  wrap->engine = factories_.server(config_.dc_double_trans_enable != 0, config_.media_trans_mode);
  // Nothing has been added to engines_ yet, so a failed creation leaves no entry behind and a
  // later call can try again.
  if (!wrap->engine) {
    KELO_LOG_OWN(kLogError, "KeloRemoteImplServer::rtcCreateMediaEngine, engine not created, gwid=" << gwid);
    return KELO_ERR_CONNECT_TASK;
  }
  wrap->gwid = gwid;
  // The user id is fixed at this point. internalJoin reads this copy, so a later change of
  // user_id_ does not affect an engine that already exists.
  wrap->user_id = user_id_;
  wrap->connect_mode = connect_mode;
  // Callbacks may start from here, before the wrap is in the map. The lock is still held, so a
  // lookup such as FindGateway on another thread waits until the entry is stored.
  wrap->engine->RegisterMediaObserver(this, wrap.get());
  wrap->engine->UseExternalDecoder(use_external_decoder);
  ChooseEngineAudioDevices(wrap->engine, config_.audio_play, config_.audio_record, &config_device_warnings_);
  // Moving the shared pointer does not move the wrap, so the address registered as user data stays
  // the same.
  engines_[gwid] = std::move(wrap);
  return 0;
}

int32_t KeloRemoteImplServer::rtcCreateAudioChannel(const std::string& gwid, bool external) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  quvix::IMediaEngine* engine = FindEngine(gwid);
  // Without an engine the result is -1; otherwise it is the engine's own result.
  return engine ? engine->CreateLocalMediaChannel(kLocalAudioChannelId, kMediaChannelAudio, external, 0) : -1;
}

int32_t KeloRemoteImplServer::rtcDestroyAudioChannel(const std::string& gwid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  quvix::IMediaEngine* engine = FindEngine(gwid);
  return engine ? engine->DestroyLocalMediaChannel(kLocalAudioChannelId) : -1;
}

int32_t KeloRemoteImplServer::rtcStart(const std::string& gwid, std::vector<int32_t> stream_ids) {
  // The observer resets its state for these streams before the join begins. The stream list is
  // used for nothing else, since all streams share the gateway's one engine.
  if (auto observer = LockObserver()) observer->rtcResetConfigStatus(gwid, stream_ids);
  // The join reports no result to this method, so rtcStart returns 0 even when the engine is
  // missing or the join stops early.
  internalJoin(gwid, -1);
  return 0;
}

// Joins the room named by gwid. The stream number does not choose an engine; it is merely handed
// back to ReJoin, which is why rtcStart can pass -1 and RetryJoin 0 for the same room.
void KeloRemoteImplServer::internalJoin(const std::string& gwid, int32_t stream) {
  KELO_LOG_OWN(kLogInfo, "KeloRemoteImplServer::internalJoin, gwid=" << gwid);
  // Held to the end of the join, the wait for the room configuration included.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  quvix::IMediaEngine* engine = FindEngine(gwid);
  if (!engine) {
    KELO_LOG_OWN(kLogError, "KeloRemoteImplServer::internalJoin, gwid=" << gwid << " engine not exist");
    return;
  }
  const std::string user_id = GetEngineUserId(gwid);
  std::string signature, address;
  auto observer = LockObserver();
  // With no observer, the signature and address stay empty and the join goes on.
  if (observer) {
    signature = observer->rtcGetSignal();
    address = observer->rtcGetServerUrl();
  }
  bool backup = false;
  address = WithBackupScheduling(address, &backup);
  if (backup)
    KELO_LOG_OWN(kLogInfo, "join RoomId=" << gwid << ", userId=" << user_id << " use bak url:" << address);
  if (IsPublicCloud()) {
    // The room configuration is fetched by gateway id, so an empty id ends the join, with no
    // retry.
    if (gwid.empty()) {
      KELO_LOG_OWN(kLogError, "KeloRemoteImplServer::internalJoin, gwid=" << gwid << ",userId=" << user_id);
      return;
    }
    RoomRtcConfig room;
    int32_t status = kSuccess;
    // With no observer, status stays kSuccess and room stays empty, so the join ends at the check
    // for signalings below.
    if (observer) room = observer->rtcFetchRoomConfig(gwid, &status);
    if (status == kDefault || status == kTimeout) {
      KELO_LOG_OWN(kLogError, "KeloRemoteImplServer::internalJoin, gwid=" << gwid << " timeout retry");
      // The observer can be used unchecked: status leaves kSuccess only through the fetch above,
      // which needs an observer. The delay is 0, against 3000 ms after a join the server refused
      // or lost, and this attempt ends here.
      observer->ReJoin(gwid, stream, 0);
      return;
    }
    // An interrupted fetch ends the join for good, in contrast to the timeout above, which asks
    // for another one.
    if (status == kInterrupt) {
      KELO_LOG_OWN(kLogError, "KeloRemoteImplServer::internalJoin, gwid=" << gwid << " interrupt");
      return;
    }
    if (room.signalings.empty()) {
      KELO_LOG_OWN(kLogError, "rtc_config can't find signal_urls in public mode, userId:" << user_id);
      return;
    }
    std::string urls;
    // Joins the addresses with semicolons and puts none before the first: the entries "a", "b" and
    // "c" give "a;b;c".
    for (const std::string& url : room.signalings) urls += (urls.empty() ? "" : ";") + url;
    KELO_LOG_OWN(kLogInfo,
                 "KeloRemoteImplServer::internalJoin gwid=" << gwid << " signals from rtc config is" << urls);
    // Has to precede Join, so that the engine knows the room's signal addresses when it connects.
    engine->SetSignalUrls(urls.c_str());
  }
  // Gives up this method's hold on the observer, so the engine call below does not prolong its
  // life.
  observer.reset();
  // The immediate result is logged and not acted on. Retries start from onJoined, when the engine
  // reports that the operator's own join failed.
  const int32_t result = engine->Join(SdkLogger::Instance().app_id(), gwid.c_str(), user_id.c_str(),
                                      signature.c_str(), 0, false, address.c_str());
  // The signature is the hashed password in public mode: never printed.
  KELO_LOG_OWN(kLogError, "KeloRemoteImplServer::internalJoin, roomId="
                              << gwid << ",userId=" << user_id << ", sig=******, signal_url=" << address
                              << ",ret=" << result);
}

// The entry leaves the map under the lock, and the engine leaves its room after the lock is
// released, so a callback waiting for the lock can finish meanwhile. The vector keeps the wrap
// alive until LeaveAndDestroy returns. An unknown gateway gives an empty vector and still returns
// 0.
int32_t KeloRemoteImplServer::rtcDestroyMediaEngine(const std::string& gwid) {
  std::vector<std::shared_ptr<EngineWrap>> wraps;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = engines_.find(gwid);
    if (it != engines_.end()) {
      wraps.push_back(it->second);
      engines_.erase(it);
    }
  }
  remote_reports::LeaveAndDestroy(wraps);
  return 0;
}

void KeloRemoteImplServer::rtcDestroyAll() {
  KELO_LOG_OWN(kLogInfo, "rtcDestroyAll, release all engine start");
  // The same two steps as for one gateway: once the map is cleared, new calls find no engine,
  // while this vector still owns the wraps for the teardown.
  std::vector<std::shared_ptr<EngineWrap>> wraps;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& entry : engines_) wraps.push_back(entry.second);
    engines_.clear();
  }
  remote_reports::LeaveAndDestroy(wraps);
  KELO_LOG_OWN(kLogInfo, "rtcDestroyAll, release all engine end");
}

void KeloRemoteImplServer::AttachFrameRoutes(const std::string& gwid,
                                             std::shared_ptr<const GatewayRoutes> routes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = engines_.find(gwid);
  // The mutex protects the map, but frame callbacks read the routes without it, hence the atomic
  // store. Routes for a gateway with no entry are dropped, so the engine must be created first.
  if (it != engines_.end()) std::atomic_store(&it->second->routes, std::move(routes));
}

// ---- Media operations. ----

void KeloRemoteImplServer::rtcUseExternalDecoder(bool use) {
  // Reaches the engines that exist now. One created later takes its setting from the argument of
  // rtcCreateMediaEngine.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& entry : engines_) {
    if (entry.second->engine) entry.second->engine->UseExternalDecoder(use);
  }
}

// The gateway is the remote user in its own room, so gwid both finds the engine and names whom to
// mute. The result is 0 even when there is no engine.
int32_t KeloRemoteImplServer::rtcMuteRemoteAudio(const std::string& gwid, bool mute) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (quvix::IMediaEngine* engine = FindEngine(gwid))
    engine->MuteRemoteMedia(gwid.c_str(), kLocalAudioChannelId, mute);
  return 0;
}

int32_t KeloRemoteImplServer::rtcSendCustomDataViaSignal(const std::string& gwid, const uint8_t* data,
                                                         int32_t length) {
  // The lock spans the lookup and the call, so the engine cannot be taken out of the map and
  // destroyed in between. The calls below rely on the same rule.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return engine_calls::SendCustomDataViaSignal(FindEngine(gwid), gwid, data, length, 0);
}

int32_t KeloRemoteImplServer::rtcSendCustomDataViaDataChannel(const std::string& gwid, const uint8_t* data,
                                                              int32_t length, bool reliable, bool framed) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return engine_calls::SendCustomDataViaDataChannel(FindEngine(gwid), gwid, data, length, reliable, framed,
                                                    -1);
}

int32_t KeloRemoteImplServer::rtcSubscribeVideo(const std::string& gwid, int32_t stream_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return engine_calls::SubscribeVideo(FindEngine(gwid), gwid, stream_id);
}

int32_t KeloRemoteImplServer::rtcUnsubscribeVideo(const std::string& gwid, int32_t stream_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return engine_calls::UnsubscribeVideo(FindEngine(gwid), gwid, stream_id);
}

int32_t KeloRemoteImplServer::rtcSubscribeAudio(const std::string& gwid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return engine_calls::SubscribeAudio(FindEngine(gwid), gwid);
}

int32_t KeloRemoteImplServer::rtcUnSubscribeAudio(const std::string& gwid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return engine_calls::UnSubscribeAudio(FindEngine(gwid), gwid);
}

int32_t KeloRemoteImplServer::rtcPublishAudio(const std::string& gwid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  quvix::IMediaEngine* engine = FindEngine(gwid);
  // A missing engine gives -1 without a log line, so a logged result came from the engine itself.
  if (!engine) return -1;
  const int32_t result = engine->Publish(kLocalAudioChannelId);
  KELO_LOG(kLogInfo, "rtcPublishAudio, gwid=" << gwid << ", ret=" << result);
  return result;
}

int32_t KeloRemoteImplServer::rtcUnpublishAudio(const std::string& gwid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return engine_calls::UnpublishAudio(FindEngine(gwid), gwid);
}

void KeloRemoteImplServer::rtcStartRemotePreview(const std::string& gwid, int32_t stream_id, void* window) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  engine_calls::StartRemotePreview(FindEngine(gwid), gwid, stream_id, window);
}

void KeloRemoteImplServer::rtcSetRemoteRenderParam(const std::string& gwid, int32_t stream_id,
                                                   const RenderParam* param) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  engine_calls::SetRemoteRenderParam(FindEngine(gwid), gwid, stream_id, param);
}

void KeloRemoteImplServer::rtcSendExternalAudio(const std::string& gwid, const AudioFrame& frame) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // With no engine the frame is dropped without a log line or an error.
  if (quvix::IMediaEngine* engine = FindEngine(gwid)) engine->SendExternalAudio(frame, kLocalAudioChannelId);
}

// The devices are chosen through the engine's device managers, which the manager does not use.
void KeloRemoteImplServer::rtcSetPlayoutDevice(const std::string& gwid, const std::string& device) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The play device is the third argument and the record device the fourth, in the same order as
  // in rtcCreateMediaEngine.
  ChooseEngineAudioDevices(FindEngine(gwid), device, "");
}

void KeloRemoteImplServer::rtcSetRecordDevice(const std::string& gwid, const std::string& device) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ChooseEngineAudioDevices(FindEngine(gwid), "", device);
}
