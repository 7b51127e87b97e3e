// The adapter registry and the gateway records of the server-mode manager.
#include "manager/server/remote_impl_registry.h"

#include <algorithm>

#include "common/sdk_logger.h"
#include "remote/kelo_remote_impl_lumo.h"
#include "remote/kelo_remote_impl_server.h"

// Rebuilds what is derived from the two window maps: the window list and the frame routes. It has
// to run after every change of those maps and under gateways_lock_, otherwise frames go on to a
// window the stream has left.
void GatewayRecord::WindowsChanged(const std::string& gwid) {
  window_fds.clear();
  for (const auto& entry : windows_streams) window_fds.push_back(entry.first);
  // Only stream ids from 0 to kStreams - 1 have a route; a slot without a window is emptied.
  for (int32_t s = 0; s < GatewayRoutes::kStreams; ++s) {
    auto w = streams_windows.find(s);
    if (w == streams_windows.end()) {
      routes->Set(s, nullptr);
      continue;
    }
    const FrameRoutePtr now = routes->Find(s);
    // A route whose window is unchanged stays the same object, so the published flag that
    // MarkStreamPublished put on it survives. When stream 1 moves from window 4 to 6, its route is
    // replaced by a new one.
    if (!now || now->conn_fd != w->second)
      routes->Set(s, std::make_shared<const FrameRoute>(gwid, s, w->second, gwid));
  }
}

RemoteImplRegistry::RemoteImplRegistry() {
  // The order matters: a record's mode is the index into this list. 0 is KeloRemoteImplServer and
  // 1 is KeloRemoteImplLumo, and GetModeName and SubscribeStream rely on the same numbers.
  adapters_.push_back(std::make_shared<KeloRemoteImplServer>());
  adapters_.push_back(std::make_shared<KeloRemoteImplLumo>());
}

RemoteImplRegistry::~RemoteImplRegistry() = default;

// Gives null for an index out of range. It takes no lock, so methods that already hold
// gateways_lock_ can call it.
std::shared_ptr<KeloRemoteInterface> RemoteImplRegistry::adapter(int32_t index) const {
  if (index < 0 || index >= static_cast<int32_t>(adapters_.size())) return nullptr;
  return adapters_[static_cast<size_t>(index)];
}

// An index out of range or a null replacement changes nothing. The list is swapped without a lock,
// so this has to happen before other threads use the registry, and before Init if the replacement
// is to get its user id, observer and config.
void RemoteImplRegistry::ReplaceAdapter(int32_t index, std::shared_ptr<KeloRemoteInterface> replacement) {
  if (index >= 0 && index < static_cast<int32_t>(adapters_.size()) && replacement) {
    adapters_[static_cast<size_t>(index)] = std::move(replacement);
  }
}

// Returns a shared pointer so that callers can use the adapter after the lock is released. It
// takes gateways_lock_ itself and must not be called with it held, as a std::mutex cannot be
// locked twice by one thread.
std::shared_ptr<KeloRemoteInterface> RemoteImplRegistry::AdapterOf(const std::string& gwid) {
  std::lock_guard<std::mutex> lock(gateways_lock_);
  auto it = gateways_.find(gwid);
  if (it == gateways_.end()) return nullptr;
  return adapter(it->second.mode);
}

// ---- Every adapter. ----

void RemoteImplRegistry::Init(const std::string& user_id, const std::weak_ptr<KeloRemoteObserver>& observer,
                              const InitConfig& config) {
  for (auto& a : adapters_) {
    a->SetUserId(user_id);
    a->SetObserver(observer);
    a->SetConfig(config);
  }
}

void RemoteImplRegistry::SetAudioEnable(bool enable, bool receive) {
  for (auto& a : adapters_) a->SetAudioEnable(enable, receive);
}

void RemoteImplRegistry::RtcUseExternalDecoder(bool flag) {
  for (auto& a : adapters_) a->rtcUseExternalDecoder(flag);
}

// Goes to both adapters without looking at the records; it is left to each adapter what it does
// with a gateway id that belongs to the other.
void RemoteImplRegistry::RtcStartRemotePreview(const std::string& gwid, int32_t stream_id, void* window) {
  for (auto& a : adapters_) a->rtcStartRemotePreview(gwid, stream_id, window);
}

// The result counts the adapters called, 2 with the list built by the constructor. It does not
// tell whether one of them applied the parameters.
int32_t RemoteImplRegistry::RtcSetRemoteRenderParam(const std::string& gwid, int32_t stream_id,
                                                    const RenderParam* param) {
  int32_t called = 0;
  for (auto& a : adapters_) {
    a->rtcSetRemoteRenderParam(gwid, stream_id, param);
    ++called;
  }
  return called;
}

void RemoteImplRegistry::RtcSendExternalAudio(const std::string& gwid, const AudioFrame& frame) {
  for (auto& a : adapters_) a->rtcSendExternalAudio(gwid, frame);
}

void RemoteImplRegistry::DestroyAll() {
  {
    std::lock_guard<std::mutex> lock(gateways_lock_);
    // The adapters were given the same routes object by AttachFrameRoutes, so dropping the record
    // would not empty it. Clearing comes first, so that late frames find no window while the
    // engines are being destroyed.
    for (auto& entry : gateways_) entry.second.routes->Clear();
    gateways_.clear();
  }
  // The engines go after the lock is released, so a call from an adapter back into the registry
  // does not block on it.
  for (auto& a : adapters_) a->rtcDestroyAll();
}

// ---- The gateway's adapter. ----

int32_t RemoteImplRegistry::DestroyMediaEngine(const std::string& gwid) {
  std::shared_ptr<KeloRemoteInterface> a;
  {
    std::lock_guard<std::mutex> lock(gateways_lock_);
    auto it = gateways_.find(gwid);
    if (it == gateways_.end()) return KELO_ERR_NO_GATEWAY;
    // The adapter has to be picked before the erase, because the mode goes with the record.
    a = adapter(it->second.mode);
    it->second.routes->Clear();  // frames still on their way find no window, as without a record
    gateways_.erase(it);         // the record goes before the engine
  }
  // Called without the lock. A second call for the same gateway finds no record and ends above
  // with KELO_ERR_NO_GATEWAY.
  return a ? a->rtcDestroyMediaEngine(gwid) : KELO_ERR_NO_GATEWAY;
}

int32_t RemoteImplRegistry::RtcStart(const std::string& gwid, const std::vector<int32_t>& stream_ids) {
  auto a = AdapterOf(gwid);
  return a ? a->rtcStart(gwid, stream_ids) : KELO_ERR_NO_GATEWAY;
}

// 0 says only that the join was handed to the adapter. An unknown gateway gives -1 here, not the
// KELO_ERR_NO_GATEWAY of the neighbouring calls.
int32_t RemoteImplRegistry::InternalJoin(const std::string& gwid, int32_t stream_id) {
  auto a = AdapterOf(gwid);
  if (!a) return -1;
  a->internalJoin(gwid, stream_id);
  return 0;
}

int32_t RemoteImplRegistry::RtcSendMsgViaDataChannel(const std::string& gwid, const uint8_t* data,
                                                     int32_t length, bool reliable, bool framed) {
  auto a = AdapterOf(gwid);
  return a ? a->rtcSendCustomDataViaDataChannel(gwid, data, length, reliable, framed) : KELO_ERR_NO_GATEWAY;
}

int32_t RemoteImplRegistry::RtcSendMsgViaSignal(const std::string& gwid, const uint8_t* data,
                                                int32_t length) {
  auto a = AdapterOf(gwid);
  return a ? a->rtcSendCustomDataViaSignal(gwid, data, length) : KELO_ERR_NO_GATEWAY;
}

int32_t RemoteImplRegistry::RtcUnSubscribeAudio(const std::string& gwid) {
  auto a = AdapterOf(gwid);
  return a ? a->rtcUnSubscribeAudio(gwid) : KELO_ERR_NO_GATEWAY;
}

int32_t RemoteImplRegistry::RtcUnsubscribeVideo(const std::string& gwid, int32_t stream_id) {
  auto a = AdapterOf(gwid);
  return a ? a->rtcUnsubscribeVideo(gwid, stream_id) : KELO_ERR_NO_GATEWAY;
}

// ---- Record keeping. ----

int32_t RemoteImplRegistry::SubscribeStream(const std::string& gwid, const std::vector<int32_t>& stream_ids,
                                            const std::vector<int32_t>& conn_fds, bool use_external_decoder,
                                            int32_t connect_mode, int32_t adapter_index) {
  // Checked before the record is touched: the lookup below creates a record, and a wrong index
  // would otherwise leave one behind with a mode no adapter has.
  if (adapter_index != 0 && adapter_index != 1) return -1;
  std::shared_ptr<GatewayRoutes> routes;
  {
    std::lock_guard<std::mutex> lock(gateways_lock_);
    // Creates the record at a gateway's first subscription; later ones add to it or move its
    // streams, and set its mode anew.
    GatewayRecord& record = gateways_[gwid];
    routes = record.routes;
    record.mode = adapter_index;
    // Only complete pairs are entered: with three stream ids and two windows the third id gets no
    // entry in the record.
    const size_t n = std::min(stream_ids.size(), conn_fds.size());
    for (size_t i = 0; i < n; ++i) {
      const int32_t s = stream_ids[i];
      const int32_t w = conn_fds[i];
      // A known stream is moved to its new window, not added twice. With stream 1 on window 4 and
      // now asked for on 6, windows_streams loses 4 and gains 6, and streams_windows[1] becomes 6.
      if (std::find(record.stream_ids.begin(), record.stream_ids.end(), s) != record.stream_ids.end()) {
        auto old = record.streams_windows.find(s);
        if (old != record.streams_windows.end()) {
          record.windows_streams.erase(old->second);
          record.windows_streams[w] = s;
        }
        record.streams_windows[s] = w;
        // Run for each pair while the lock is held, so that the list and the routes agree with the
        // maps before another thread can read them.
        record.WindowsChanged(gwid);
        KELO_LOG(kLogInfo,
                 "SubscribeStream update stream, gwid=" << gwid << ", stream_id=" << s << ", conn_fd=" << w);
      } else {
        record.stream_ids.push_back(s);
        record.streams_windows.emplace(s, w);
        record.windows_streams.emplace(w, s);
        record.WindowsChanged(gwid);
        KELO_LOG(kLogInfo,
                 "SubscribeStream add stream, gwid=" << gwid << ", stream_id=" << s << ", conn_fd=" << w);
      }
    }
  }
  // The index was checked at the top. The lock is released by now, so the engine is created
  // without holding up other users of the records.
  KeloRemoteInterface& a = *adapters_[static_cast<size_t>(adapter_index)];
  const int32_t rc = a.rtcCreateMediaEngine(gwid, stream_ids, use_external_decoder, connect_mode);
  // Before the engine joins its room: no frame of it can arrive yet.
  a.AttachFrameRoutes(gwid, routes);
  // The result is that of creating the engine; the record and its routes stay in place even when
  // it is an error.
  return rc;
}

// Looks through all gateways, takes the window's stream out of the lists and empties its route. If
// streams 0 and 1 are on windows 3 and 5, removing 5 leaves stream 0 on window 3. The gateway's
// record stays even without streams, and the result is 0 whether or not the window was found.
int32_t RemoteImplRegistry::RemoveWindow(int32_t conn_fd) {
  std::lock_guard<std::mutex> lock(gateways_lock_);
  for (auto& [gwid, record] : gateways_) {
    auto it = record.windows_streams.find(conn_fd);
    if (it == record.windows_streams.end()) continue;
    const int32_t s = it->second;
    record.windows_streams.erase(it);
    record.streams_windows.erase(s);
    // std::remove only moves the kept ids to the front; the erase then cuts off the tail.
    record.stream_ids.erase(std::remove(record.stream_ids.begin(), record.stream_ids.end(), s),
                            record.stream_ids.end());
    record.WindowsChanged(gwid);
  }
  return 0;
}

int32_t RemoteImplRegistry::SetStreamPublished(const std::string& gwid, int32_t stream_id, int32_t value) {
  std::lock_guard<std::mutex> lock(gateways_lock_);
  auto it = gateways_.find(gwid);
  if (it == gateways_.end()) return -2;
  it->second.streams_published[stream_id] = value;
  // Any value but 1 also takes the flag off the stream's route. A value of 1 leaves the route
  // alone; raising its flag is done by MarkStreamPublished.
  if (value != 1) {
    if (FrameRoutePtr route = it->second.routes->Find(stream_id)) route->published.store(false);
  }
  return 0;
}

// Changes the record and the route's flag under one lock, so SetStreamPublished cannot come in
// between and leave the two apart. If the gateway's record is gone, the flag stays as it was and
// the result is -2.
int32_t RemoteImplRegistry::MarkStreamPublished(const FrameRoute& route) {
  std::lock_guard<std::mutex> lock(gateways_lock_);
  auto it = gateways_.find(route.gwid);
  if (it == gateways_.end()) return -2;
  it->second.streams_published[route.stream_id] = 1;
  route.published.store(true);
  return 0;
}

int32_t RemoteImplRegistry::SetRemoteAudio(const std::string& gwid, int32_t value) {
  std::lock_guard<std::mutex> lock(gateways_lock_);
  auto it = gateways_.find(gwid);
  if (it == gateways_.end()) return -1;
  it->second.remote_audio = value;
  return 0;
}

// Stores the four numbers that CheckFieldVersion later compares; -2 means that the gateway has no
// record to keep them in.
int32_t RemoteImplRegistry::SetFieldVersion(const std::string& gwid, int32_t major, int32_t minor,
                                            int32_t patch, int32_t build) {
  std::lock_guard<std::mutex> lock(gateways_lock_);
  auto it = gateways_.find(gwid);
  if (it == gateways_.end()) return -2;
  int32_t* v = it->second.version;
  v[0] = major;
  v[1] = minor;
  v[2] = patch;
  v[3] = build;
  return 0;
}

// ---- Queries. ----

int32_t RemoteImplRegistry::GetGatewayMode(const std::string& gwid) {
  std::lock_guard<std::mutex> lock(gateways_lock_);
  auto it = gateways_.find(gwid);
  return it == gateways_.end() ? -1 : it->second.mode;
}

// The ids are copied under the lock, so the caller can loop over them and call back into the
// registry. A gateway may be gone by the time its id is used, which the other methods answer with
// an error code or an empty result.
std::vector<std::string> RemoteImplRegistry::GetGatewayIds() {
  std::lock_guard<std::mutex> lock(gateways_lock_);
  std::vector<std::string> ids;
  for (const auto& entry : gateways_) ids.push_back(entry.first);
  return ids;
}

std::vector<int32_t> RemoteImplRegistry::GetStreamIds(const std::string& gwid) {
  std::lock_guard<std::mutex> lock(gateways_lock_);
  auto it = gateways_.find(gwid);
  return it == gateways_.end() ? std::vector<int32_t>() : it->second.stream_ids;
}

std::vector<int32_t> RemoteImplRegistry::GetWindowFds(const std::string& gwid) {
  std::lock_guard<std::mutex> lock(gateways_lock_);
  auto it = gateways_.find(gwid);
  return it == gateways_.end() ? std::vector<int32_t>() : it->second.window_fds;
}

std::vector<std::pair<int32_t, int32_t>> RemoteImplRegistry::GetGatewayStreams(const std::string& gwid) {
  std::lock_guard<std::mutex> lock(gateways_lock_);
  std::vector<std::pair<int32_t, int32_t>> out;
  auto it = gateways_.find(gwid);
  if (it == gateways_.end()) return out;
  for (const auto& entry : it->second.streams_windows) out.emplace_back(entry.first, entry.second);
  return out;
}

// Two negative answers: -2 for a gateway without a record, -1 for a stream without a window.
// Callers that only want a window test for a value below 0.
int32_t RemoteImplRegistry::GetConnFd(const std::string& gwid, int32_t stream_id) {
  std::lock_guard<std::mutex> lock(gateways_lock_);
  auto it = gateways_.find(gwid);
  if (it == gateways_.end()) return -2;
  auto w = it->second.streams_windows.find(stream_id);
  return w == it->second.streams_windows.end() ? -1 : w->second;
}

std::vector<int32_t> RemoteImplRegistry::GetPublishedStreamIds(const std::string& gwid) {
  std::lock_guard<std::mutex> lock(gateways_lock_);
  std::vector<int32_t> out;
  auto it = gateways_.find(gwid);
  if (it == gateways_.end()) return out;
  const GatewayRecord& r = it->second;
  for (const auto& [s, value] : r.streams_published) {
    // RemoveWindow leaves the published value of a stream in the record, so a stream counts only
    // if it is also still asked for.
    if (value == 1 && std::find(r.stream_ids.begin(), r.stream_ids.end(), s) != r.stream_ids.end())
      out.push_back(s);
  }
  return out;
}

// Takes the lock through GetGatewayMode, so it must not be called with gateways_lock_ held. The
// mode -1 of an unknown gateway ends in "unknown".
std::string RemoteImplRegistry::GetModeName(const std::string& gwid) {
  const int32_t mode = GetGatewayMode(gwid);
  if (mode == 0) return "server";
  if (mode == 1) return "server2";
  return "unknown";
}

bool RemoteImplRegistry::IsFieldVersionNew(int32_t major, int32_t minor, int32_t patch, int32_t build) {
  if (major < 2) return false;
  return (minor >= 4 && patch == 0 && build >= 37) || (minor >= 4 && patch == 1 && build >= 4) ||
         (minor == 3 && patch == 1 && build >= 13) || (minor == 3 && patch == 0 && build >= 171);
}

// Three answers: -1 without a record, 1 for a version that IsFieldVersionNew accepts and 0 for the
// rest. Used as a plain truth value, -1 would count as new.
int32_t RemoteImplRegistry::CheckFieldVersion(const std::string& gwid) {
  std::lock_guard<std::mutex> lock(gateways_lock_);
  auto it = gateways_.find(gwid);
  if (it == gateways_.end()) return -1;
  const int32_t* v = it->second.version;
  return IsFieldVersionNew(v[0], v[1], v[2], v[3]) ? 1 : 0;
}

// Only the application's calls (connect, disconnect, windows, render content) look a window up.
std::pair<std::string, int32_t> RemoteImplRegistry::WindowFindStream(int32_t conn_fd) {
  std::lock_guard<std::mutex> lock(gateways_lock_);
  // This first pass only writes the records to the log; the search is the loop after it.
  for (const auto& [gwid, r] : gateways_) {
    for (const auto& [w, s] : r.windows_streams) {
      KELO_LOG_OWN(kLogInfo, "windows_streams gwid=" << gwid << ", stream_id=" << s << ", window_id=" << w);
    }
    for (const auto& [s, w] : r.streams_windows) {
      KELO_LOG_OWN(kLogInfo, "streams_windows, gwid=" << gwid << ", stream_id=" << s << ", window_id=" << w);
    }
    for (int32_t s : r.stream_ids)
      KELO_LOG_OWN(kLogInfo, "GetStreamIds, gwid=" << gwid << ", stream_id=" << s);
    for (int32_t w : r.window_fds)
      KELO_LOG_OWN(kLogInfo, "GetWindowFds, gwid=" << gwid << ", window_id=" << w);
  }
  for (const auto& [gwid, r] : gateways_) {
    auto it = r.windows_streams.find(conn_fd);
    // An entry with a negative stream id is passed over, so a stream id below 0 in the result
    // means that nothing was found.
    if (it != r.windows_streams.end() && it->second >= 0) return {gwid, it->second};
  }
  return {"", -2};
}

// ---- Audio and video with flag checks. ----

int32_t RemoteImplRegistry::RtcCreateAudioChannel(const std::string& gwid, bool external_audio) {
  std::shared_ptr<KeloRemoteInterface> a;
  {
    std::lock_guard<std::mutex> lock(gateways_lock_);
    auto it = gateways_.find(gwid);
    if (it == gateways_.end()) return KELO_ERR_NO_GATEWAY;
    // A second call is answered with 0 without reaching the adapter, so the channel is not created
    // again.
    if (it->second.audio_init) return 0;
    a = adapter(it->second.mode);
  }
  // The adapter is not tested for null: records are created only by SubscribeStream, which admits
  // just the modes 0 and 1. The call is made outside the lock.
  const int32_t rc = a->rtcCreateAudioChannel(gwid, external_audio);
  // After a failure audio_init stays false, so the next call tries again and RtcPublishAudio goes
  // on refusing.
  if (rc < 0) return rc;
  std::lock_guard<std::mutex> lock(gateways_lock_);
  // Looked up again, because the record may have been erased while the lock was released and the
  // earlier iterator could then be invalid.
  auto it = gateways_.find(gwid);
  if (it != gateways_.end()) it->second.audio_init = true;
  return rc;
}

// The counterpart of RtcCreateAudioChannel: 0 without an adapter call when there is no channel.
// Otherwise audio_init is cleared whatever the adapter returned, and that result is passed on.
int32_t RemoteImplRegistry::DestroyLocalMediaChannel(const std::string& gwid) {
  std::shared_ptr<KeloRemoteInterface> a;
  {
    std::lock_guard<std::mutex> lock(gateways_lock_);
    auto it = gateways_.find(gwid);
    if (it == gateways_.end()) return KELO_ERR_NO_GATEWAY;
    if (!it->second.audio_init) return 0;
    a = adapter(it->second.mode);
  }
  const int32_t rc = a->rtcDestroyAudioChannel(gwid);
  std::lock_guard<std::mutex> lock(gateways_lock_);
  auto it = gateways_.find(gwid);
  if (it != gateways_.end()) it->second.audio_init = false;
  return rc;
}

int32_t RemoteImplRegistry::RtcPublishAudio(const std::string& gwid) {
  std::shared_ptr<KeloRemoteInterface> a;
  {
    std::lock_guard<std::mutex> lock(gateways_lock_);
    auto it = gateways_.find(gwid);
    if (it == gateways_.end()) return KELO_ERR_NO_GATEWAY;
    GatewayRecord& r = it->second;
    KELO_LOG(kLogInfo, "RtcPublishAudio, gwid=" << gwid << ", audio_init=" << (r.audio_init ? 1 : 0)
                                                << ", audio_pub=" << (r.audio_pub ? 1 : 0));
    // Publishing needs an audio channel and is done once; -2 stands for both a missing channel and
    // audio already published.
    if (!r.audio_init || r.audio_pub) return -2;
    // Set under the lock and before the adapter is called, so of two threads publishing at once
    // the second sees the flag and gets -2.
    r.audio_pub = true;
    a = adapter(r.mode);
  }
  return a->rtcPublishAudio(gwid);
}

int32_t RemoteImplRegistry::RtcUnpublishAudio(const std::string& gwid) {
  std::shared_ptr<KeloRemoteInterface> a;
  {
    std::lock_guard<std::mutex> lock(gateways_lock_);
    auto it = gateways_.find(gwid);
    if (it == gateways_.end()) return KELO_ERR_NO_GATEWAY;
    GatewayRecord& r = it->second;
    KELO_LOG(kLogInfo, "RtcUnpublishAudio, gwid=" << gwid << ", audio_init=" << (r.audio_init ? 1 : 0)
                                                  << ", audio_pub=" << (r.audio_pub ? 1 : 0));
    // Mirrors RtcPublishAudio: only published audio with a channel can be taken back, and the flag
    // drops before the adapter is called.
    if (!r.audio_init || !r.audio_pub) return -2;
    r.audio_pub = false;
    a = adapter(r.mode);
  }
  return a->rtcUnpublishAudio(gwid);
}

int32_t RemoteImplRegistry::MuteRemoteMedia(const std::string& gwid, bool mute) {
  std::shared_ptr<KeloRemoteInterface> a;
  {
    std::lock_guard<std::mutex> lock(gateways_lock_);
    auto it = gateways_.find(gwid);
    if (it == gateways_.end()) return KELO_ERR_NO_GATEWAY;
    // The wish is kept in the record whatever the adapter answers, and RtcSubscribeAudio applies
    // it again. It is lost with the record when the gateway is destroyed.
    it->second.audio_mute = mute;
    a = adapter(it->second.mode);
  }
  return a->rtcMuteRemoteAudio(gwid, mute);
}

int32_t RemoteImplRegistry::RtcSubscribeAudio(const std::string& gwid) {
  auto a = AdapterOf(gwid);
  if (!a) return KELO_ERR_NO_GATEWAY;
  a->rtcSubscribeAudio(gwid);
  bool mute = false;
  {
    // The mute is read after the subscription. One stored before this point is applied below; one
    // stored later reaches the adapter through MuteRemoteMedia itself.
    std::lock_guard<std::mutex> lock(gateways_lock_);
    auto it = gateways_.find(gwid);
    if (it != gateways_.end()) mute = it->second.audio_mute;
  }
  KELO_LOG(kLogInfo, "RtcSubscribeAudio, gwid=" << gwid << ", audio_mute=" << (mute ? 1 : 0));
  // Only the result of muting can be returned; without a mute the answer is 0, whatever came of
  // the subscription.
  if (mute) return a->rtcMuteRemoteAudio(gwid, true);
  return 0;
}

int32_t RemoteImplRegistry::RtcSubscribeVideo(const std::string& gwid, int32_t stream_id) {
  std::shared_ptr<KeloRemoteInterface> a;
  {
    std::lock_guard<std::mutex> lock(gateways_lock_);
    auto it = gateways_.find(gwid);
    if (it == gateways_.end()) return KELO_ERR_NO_GATEWAY;
    const GatewayRecord& r = it->second;
    // Asked-for comes before published, so a stream that is neither gives -2. The caller can tell
    // this from -3, where the stream is wanted but the gateway has not published it yet.
    if (std::find(r.stream_ids.begin(), r.stream_ids.end(), stream_id) == r.stream_ids.end()) {
      KELO_LOG(kLogInfo, "RtcSubscribeVideo, gwid=" << gwid << ", stream_id=" << stream_id << ", not listen");
      return -2;
    }
    auto p = r.streams_published.find(stream_id);
    // No entry and any value but 1 both count as not published.
    if (p == r.streams_published.end() || p->second != 1) {
      KELO_LOG(kLogInfo, "RtcSubscribeVideo, gwid=" << gwid << ", stream_id=" << stream_id << ", not pub");
      return -3;
    }
    a = adapter(r.mode);
  }
  // The lock is released by now, so the stream may be dropped between the checks and this call.
  return a->rtcSubscribeVideo(gwid, stream_id);
}
