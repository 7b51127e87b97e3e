// The Lumo adapter: engines per room, joins, the shared audio-up engine, media operations.
#include "remote/kelo_remote_impl_lumo.h"

#include <utility>

#include "common/sdk_logger.h"
#include "common/text_helpers.h"
#include "remote/engine_audio_devices.h"
#include "remote/engine_calls.h"
#include "remote/remote_reports.h"
#include "strova_api.h"

KeloRemoteImplLumo::KeloRemoteImplLumo() {
  KELO_LOG_OWN(kLogInfo, "KeloRemoteImplLumo set pc update mode 1");
}

// Engines still held stay where they are (only rtcDestroyAll takes them out of their rooms), but
// they no longer report to this adapter.
KeloRemoteImplLumo::~KeloRemoteImplLumo() {
  std::vector<quvix::IMediaEngine*> engines;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& key : engines_) {
      for (const auto& entry : key.second) engines.push_back(entry.second->engine);
    }
  }
  // Outside the lock: the engine's thread may be inside one of this adapter's callbacks.
  for (quvix::IMediaEngine* engine : engines) {
    // The wraps given as user data can go with engines_ as soon as this body ends, so the engines
    // must drop both pointers before that.
    if (engine) engine->RegisterMediaObserver(nullptr, nullptr);
  }
}

bool KeloRemoteImplLumo::HasEngine(const std::string& key, int32_t stream) const {
  auto it = engines_.find(key);
  return it != engines_.end() && it->second.count(stream) != 0;
}

// The returned shared_ptr keeps the wrap alive, not the engine it points to. Use the engine while
// still holding the lock, because the destroy methods take wraps out under that lock before the
// engines are destroyed.
std::shared_ptr<KeloRemoteImplLumo::EngineWrap> KeloRemoteImplLumo::FindEngine(const std::string& key,
                                                                               int32_t stream) const {
  auto it = engines_.find(key);
  if (it == engines_.end()) return nullptr;
  auto s = it->second.find(stream);
  return s == it->second.end() ? nullptr : s->second;
}

std::shared_ptr<KeloRemoteImplLumo::EngineWrap> KeloRemoteImplLumo::AudioDownEngine(
    const std::string& gwid) const {
  return FindEngine(gwid, kAudioDownStream);
}

// Filed under the operator's user id instead of a gateway, so the same engine is found whichever
// gateway asks.
std::shared_ptr<KeloRemoteImplLumo::EngineWrap> KeloRemoteImplLumo::AudioUpEngine() const {
  return FindEngine(user_id_, kAudioUpStream);
}

KeloRemoteImplLumo::EngineInfo KeloRemoteImplLumo::GetEngineInfo(const void* wrap) const {
  auto it = engine_infos_.find(wrap);
  return it == engine_infos_.end() ? EngineInfo() : it->second;
}

bool KeloRemoteImplLumo::IsKnownEngine(const void* wrap) const {
  return wrap && engine_infos_.count(wrap) != 0;
}

std::set<std::string> KeloRemoteImplLumo::audio_publish_set() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return audio_publish_set_;
}

size_t KeloRemoteImplLumo::engine_info_count() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return engine_infos_.size();
}

quvix::IMediaEngine* KeloRemoteImplLumo::EngineOf(const std::string& key, int32_t stream) const {
  auto wrap = FindEngine(key, stream);
  return wrap ? wrap->engine : nullptr;
}

// user_data serves as a map key and is not dereferenced, so the address of a wrap already taken
// out is simply not found. On false, info is left untouched; on true it holds a copy that stays
// usable after the lock is released.
bool KeloRemoteImplLumo::LookUp(const void* user_data, EngineInfo* info) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!IsKnownEngine(user_data)) return false;
  *info = GetEngineInfo(user_data);
  return true;
}

// Each CreateEngine call stands left of "&& made", so a failure does not stop the later engines
// from being tried. With streams {0, 1} and both audio flags set, it asks for engines 0, 1, 101,
// 100 and 200; if just 1 fails, the other four stay and KELO_ERR_CONNECT_TASK is returned.
int32_t KeloRemoteImplLumo::rtcCreateMediaEngine(const std::string& gwid, std::vector<int32_t> stream_ids,
                                                 bool use_external_decoder, int32_t connect_mode) {
  bool made = true;
  for (int32_t stream : stream_ids)
    made = CreateEngine(gwid, stream, connect_mode, use_external_decoder) && made;
  if (audio_up_) made = CreateEngine(user_id_, kAudioUpStream, connect_mode, use_external_decoder) && made;
  if (audio_down_) made = CreateEngine(gwid, kAudioDownStream, connect_mode, use_external_decoder) && made;
  made = CreateEngine(gwid, kDataStream, connect_mode, use_external_decoder) && made;
  return made ? 0 : KELO_ERR_CONNECT_TASK;
}

// key is the gateway for stream, data and audio-down engines, and the operator's user id for
// audio-up. An engine that already exists keeps its first settings; connect_mode and
// use_external_decoder are then ignored.
bool KeloRemoteImplLumo::CreateEngine(const std::string& key, int32_t stream, int32_t connect_mode,
                                      bool use_external_decoder) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // operator[] makes the entry at once, so a failed creation can leave an empty stream map under
  // the key; the lookups treat that like a missing engine.
  auto& streams = engines_[key];
  if (streams.count(stream)) return true;  // the audio-up engine is shared by every gateway
  auto wrap = std::make_shared<EngineWrap>();
  wrap->user_id = user_id_;
  wrap->connect_mode = connect_mode;
  wrap->engine = factories_.lumo(config_.dc_double_trans_enable != 0, config_.media_trans_mode, 0);
  if (!wrap->engine) {
    KELO_LOG_OWN(kLogError, "KeloRemoteImplLumo::CreateEngine, engine not created, gwid="
                                << key << ", stream_id=" << stream);
    return false;
  }
  // The observer is registered before the wrap is in engine_infos_. A callback on another thread
  // that calls LookUp meanwhile waits for mutex_, which is held until both maps are filled.
  wrap->engine->RegisterMediaObserver(this, wrap.get());
  wrap->engine->AddTransAddr(1, 0, "0.0.0.0");
  wrap->engine->UseExternalDecoder(use_external_decoder);
  ChooseEngineAudioDevices(wrap->engine, config_.audio_play, config_.audio_record, &config_device_warnings_);
  // For key "gw1", stream 0 gets room "gw1-0" and the data stream "gw1-200"; audio-down gets "gw1"
  // itself, and audio-up the user id that is its key.
  wrap->room_id = IsAudioStream(stream) ? key : MakeRoomId(key, stream);
  engine_infos_[wrap.get()] = EngineInfo{stream, key, IsAudioStream(stream)};
  streams[stream] = wrap;
  KELO_LOG_OWN(kLogInfo, "create engine, gwid=" << key << ", stream_id=" << stream << ", roomId="
                                                << wrap->room_id << ", userId=" << wrap->user_id);
  return true;
}

// The gateway is ignored because the channel belongs to the shared audio-up engine. That engine
// must exist first, so rtcCreateMediaEngine with audio_up_ set comes before this call; otherwise
// the answer is -1.
int32_t KeloRemoteImplLumo::rtcCreateAudioChannel(const std::string&, bool external) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto up = AudioUpEngine();
  return up ? up->engine->CreateLocalMediaChannel(kLocalAudioChannelId, kMediaChannelAudio, external, 0) : -1;
}

int32_t KeloRemoteImplLumo::rtcDestroyAudioChannel(const std::string&) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto up = AudioUpEngine();
  return up ? up->engine->DestroyLocalMediaChannel(kLocalAudioChannelId) : -1;
}

// Joins run one after another on the calling thread, and internalJoin returns nothing, so 0 does
// not mean that a room was joined. The audio-up join is repeated for each gateway started, on the
// same engine.
int32_t KeloRemoteImplLumo::rtcStart(const std::string& gwid, std::vector<int32_t> stream_ids) {
  if (auto observer = LockObserver()) observer->rtcResetConfigStatus(gwid, stream_ids);
  for (int32_t stream : stream_ids) internalJoin(gwid, stream);
  if (audio_up_) internalJoin(user_id_, kAudioUpStream);
  if (audio_down_) internalJoin(gwid, kAudioDownStream);
  internalJoin(gwid, kDataStream);
  return 0;
}

// Copies the room id under the lock, fetches the public cloud's room config without it, then locks
// again to join. An empty room id means that no engine was found.
void KeloRemoteImplLumo::internalJoin(const std::string& key, int32_t stream) {
  KELO_LOG_OWN(kLogInfo, "KeloRemoteImplLumo::internalJoin, gwid=" << key);
  std::string room_id;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (auto wrap = FindEngine(key, stream)) room_id = wrap->room_id;
  }
  RoomRtcConfig room;
  const bool public_cloud = IsPublicCloud();
  if (public_cloud) {
    if (room_id.empty()) {
      KELO_LOG_OWN(kLogError, "KeloRemoteImplLumo::internalJoin, gwid=" << key << ", roomId=" << room_id);
      return;
    }
    // Fetched without the adapter lock: the wait stalls this join only.
    int32_t status = kSuccess;
    // Without an observer, status stays kSuccess and room stays empty; the signalings check
    // further down then ends the join.
    if (auto observer = LockObserver()) {
      room = observer->rtcFetchRoomConfig(room_id, &status);
      // kDefault is handled like a timeout: the observer is asked to rejoin with the same key and
      // stream, and this attempt ends.
      if (status == kDefault || status == kTimeout) {
        KELO_LOG_OWN(kLogError, "KeloRemoteImplLumo::internalJoin, gwid=" << key << " timeout retry");
        observer->ReJoin(key, stream, 0);
        return;
      }
    }
    if (status == kInterrupt) {
      KELO_LOG_OWN(kLogError, "KeloRemoteImplLumo::internalJoin, gwid=" << key << " interrupt");
      return;
    }
  }
  KELO_LOG_OWN(kLogInfo, "KeloRemoteImplLumo::internalJoin, gwid=" << key << ", rtc_config="
                                                                   << MaskSecret(room.lumo_data));
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  KELO_LOG_OWN(kLogInfo, "KeloRemoteImplLumo::internalJoin, gwid=" << key << ", stream_id=" << stream);
  // Looked up afresh, because the engine may have been destroyed or replaced while the lock was
  // free during the fetch.
  auto wrap = FindEngine(key, stream);
  if (!wrap) {
    KELO_LOG_OWN(kLogError, "KeloRemoteImplLumo::internalJoin, gwid=" << key << " engine not exist");
    return;
  }
  std::string signature, address;
  if (auto observer = LockObserver()) {
    signature = observer->rtcGetSignal();
    address = observer->rtcGetServerUrl();
  }
  bool backup = false;
  address = WithBackupScheduling(address, &backup);
  if (backup) {
    KELO_LOG_OWN(kLogInfo, "join RoomId=" << wrap->room_id << ", userId=" << wrap->user_id
                                          << " use bak url:" << address);
  }
  KELO_LOG_OWN(kLogInfo,
               "KeloRemoteImplLumo::internalJoin gwid=" << key << " signals from config is" << address);
  if (public_cloud) {
    if (room.signalings.empty()) {
      KELO_LOG_OWN(kLogError, "rtc_config can't find signal_urls in public mode, roomid:" << wrap->room_id);
      return;
    }
    std::string urls;
    // Puts semicolons between the urls and none at the end: "a" and "b" give "a", then "a;b".
    for (const std::string& url : room.signalings) urls += (urls.empty() ? "" : ";") + url;
    KELO_LOG_OWN(kLogInfo,
                 "KeloRemoteImplLumo::internalJoin gwid=" << key << " signals from rtc config is" << urls);
    wrap->engine->SetSignalUrls(urls.c_str());
    wrap->engine->SetLumoData(room.lumo_data.c_str());
  }
  KELO_LOG_OWN(kLogInfo, "KeloRemoteImplLumo::internalJoin start join, gwid=" << key);
  // The result is logged and goes no further; a failed call is not retried here. The lock stays
  // held during Join, so no destroy method can take the engine out meanwhile.
  const int32_t result =
      wrap->engine->Join(SdkLogger::Instance().app_id(), wrap->room_id.c_str(), wrap->user_id.c_str(),
                         signature.c_str(), 0, false, address.c_str());
  KELO_LOG_OWN(kLogInfo, "KeloRemoteImplLumo::internalJoin, roomId="
                             << wrap->room_id << ",userId=" << wrap->user_id << ", signal_url=" << address
                             << ",ret=" << result);
}

// rtcPublishAudio calls this with mutex_ already held, which works because the mutex is recursive.
int32_t KeloRemoteImplLumo::internalPublishAudio() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto up = AudioUpEngine();
  if (!up) return -1;
  const int32_t result = up->engine->Publish(kLocalAudioChannelId);
  KELO_LOG(kLogInfo, "internalPublishAudio, ctrl=" << user_id_ << ", ret=" << result);
  return result;
}

// Once out of engine_infos_, a wrap is no longer known to LookUp, while the reference in wraps
// keeps its memory valid for callbacks still running.
void KeloRemoteImplLumo::TakeEngines(const std::map<int32_t, std::shared_ptr<EngineWrap>>& streams,
                                     std::vector<std::shared_ptr<EngineWrap>>* wraps) {
  for (const auto& entry : streams) {
    engine_infos_.erase(entry.second.get());
    wraps->push_back(entry.second);
  }
}

// Takes out what is filed under the gateway. The audio-up engine is filed under user_id_, so it
// goes on serving other gateways until rtcDestroyAll. An unknown gateway also answers 0.
int32_t KeloRemoteImplLumo::rtcDestroyMediaEngine(const std::string& gwid) {
  std::vector<std::shared_ptr<EngineWrap>> wraps;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = engines_.find(gwid);
    if (it != engines_.end()) {
      TakeEngines(it->second, &wraps);
      engines_.erase(it);
    }
  }
  // Done outside the lock: an engine callback on another thread may be waiting for mutex_, and a
  // teardown that waited for that callback would deadlock.
  remote_reports::LeaveAndDestroy(wraps);
  return 0;
}

void KeloRemoteImplLumo::rtcDestroyAll() {
  KELO_LOG_OWN(kLogInfo, "rtcDestroyAll, release all engine start");
  std::vector<std::shared_ptr<EngineWrap>> wraps;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& entry : engines_) TakeEngines(entry.second, &wraps);
    engines_.clear();
  }
  remote_reports::LeaveAndDestroy(wraps);
  KELO_LOG_OWN(kLogInfo, "rtcDestroyAll, release all engine end");
}

void KeloRemoteImplLumo::AttachFrameRoutes(const std::string& gwid,
                                           std::shared_ptr<const GatewayRoutes> routes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = engines_.find(gwid);
  if (it == engines_.end()) return;
  // Atomic because frame callbacks load routes on engine threads while this replaces them. The
  // audio-up engine, filed under user_id_, is not reached, and engines made later have no routes
  // until this is called again.
  for (const auto& entry : it->second) std::atomic_store(&entry.second->routes, routes);
}

// ---- Media operations. ----

void KeloRemoteImplLumo::rtcUseExternalDecoder(bool use) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Reaches the engines that exist now; those made later take the flag passed to
  // rtcCreateMediaEngine.
  for (const auto& key : engines_) {
    for (const auto& entry : key.second) {
      if (entry.second->engine) entry.second->engine->UseExternalDecoder(use);
    }
  }
}

int32_t KeloRemoteImplLumo::rtcMuteRemoteAudio(const std::string& gwid, bool mute) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Having no audio-down engine, as when audio_down_ is off, counts as success: there is nothing
  // to mute.
  if (auto down = AudioDownEngine(gwid))
    down->engine->MuteRemoteMedia(gwid.c_str(), kLocalAudioChannelId, mute);
  return 0;
}

int32_t KeloRemoteImplLumo::rtcSendCustomDataViaSignal(const std::string& gwid, const uint8_t* data,
                                                       int32_t length) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Without a data engine the gateway has no carrier (the server adapter answers 0 there).
  return engine_calls::SendCustomDataViaSignal(EngineOf(gwid, kDataStream), gwid, data, length,
                                               KELO_ERR_NO_CARRIER);
}

int32_t KeloRemoteImplLumo::rtcSendCustomDataViaDataChannel(const std::string& gwid, const uint8_t* data,
                                                            int32_t length, bool reliable, bool framed) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Without a data engine the gateway has no carrier (the server adapter answers -1 there).
  return engine_calls::SendCustomDataViaDataChannel(EngineOf(gwid, kDataStream), gwid, data, length, reliable,
                                                    framed, KELO_ERR_NO_CARRIER);
}

// stream_id chooses the engine, then the channel inside its room. The adapter lock is held through
// the engine call, as engine_calls requires.
int32_t KeloRemoteImplLumo::rtcSubscribeVideo(const std::string& gwid, int32_t stream_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return engine_calls::SubscribeVideo(EngineOf(gwid, stream_id), gwid, stream_id);
}

int32_t KeloRemoteImplLumo::rtcUnsubscribeVideo(const std::string& gwid, int32_t stream_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return engine_calls::UnsubscribeVideo(EngineOf(gwid, stream_id), gwid, stream_id);
}

int32_t KeloRemoteImplLumo::rtcSubscribeAudio(const std::string& gwid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return engine_calls::SubscribeAudio(EngineOf(gwid, kAudioDownStream), gwid);
}

int32_t KeloRemoteImplLumo::rtcUnSubscribeAudio(const std::string& gwid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return engine_calls::UnSubscribeAudio(EngineOf(gwid, kAudioDownStream), gwid);
}

int32_t KeloRemoteImplLumo::rtcPublishAudio(const std::string& gwid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!audio_publish_set_.empty()) return 1;  // another gateway already has the audio published
  audio_publish_set_.insert(gwid);
  return internalPublishAudio();
}

int32_t KeloRemoteImplLumo::rtcUnpublishAudio(const std::string& gwid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (audio_publish_set_.empty()) return 1;
  // Erasing a gateway that is not in the set changes nothing. With {A} in the set, unpublishing B
  // returns 1 and the audio goes on; unpublishing A empties the set and reaches the engine.
  audio_publish_set_.erase(gwid);
  if (!audio_publish_set_.empty()) return 1;
  return engine_calls::UnpublishAudio(EngineOf(user_id_, kAudioUpStream), gwid);
}

void KeloRemoteImplLumo::rtcStartRemotePreview(const std::string& gwid, int32_t stream_id, void* window) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  engine_calls::StartRemotePreview(EngineOf(gwid, stream_id), gwid, stream_id, window);
}

void KeloRemoteImplLumo::rtcSetRemoteRenderParam(const std::string& gwid, int32_t stream_id,
                                                 const RenderParam* param) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  engine_calls::SetRemoteRenderParam(EngineOf(gwid, stream_id), gwid, stream_id, param);
}

void KeloRemoteImplLumo::rtcSendExternalAudio(const std::string&, const AudioFrame& frame) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Frames are dropped without a report when there is no audio-up engine.
  if (auto up = AudioUpEngine()) up->engine->SendExternalAudio(frame, kLocalAudioChannelId);
}

// The devices are chosen through the engine's device managers, which the manager does not use.
void KeloRemoteImplLumo::rtcSetPlayoutDevice(const std::string&, const std::string&) {}
void KeloRemoteImplLumo::rtcSetRecordDevice(const std::string&, const std::string&) {}
