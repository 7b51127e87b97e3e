#pragma once
// The server-mode manager's adapter registry: the two engine adapters (index 0 the server
// adapter, mode "server"; index 1 the Lumo adapter, mode "server2") and one record per gateway
// the operator connected. Every engine operation of the manager goes through it; it picks the
// gateway's adapter and calls it after releasing gateways_lock.
//
//   RemoteImplRegistry registry;
//   registry.Init(user_id, manager_weak, config);
//   registry.SubscribeStream("gw1", {1, 2}, {0, 1}, false, 2, 0);   // record, engine, frame routes
//   registry.RtcStart("gw1", {1, 2});                                // joins the room
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/frame_route.h"
#include "base/init_config.h"
#include "kelo_remote.h"
#include "remote/kelo_remote_interface.h"
#include "remote/kelo_remote_observer.h"

// What the manager knows of one gateway.
struct GatewayRecord {
  int32_t version[4] = {0, 0, 0, 0};                     // major, minor, patch, build
  std::vector<int32_t> stream_ids;                       // asked for, in first-asked order
  std::unordered_map<int32_t, int32_t> streams_windows;  // stream id -> conn_fd
  std::unordered_map<int32_t, int32_t> windows_streams;  // conn_fd -> stream id
  std::vector<int32_t> window_fds;                       // keys of windows_streams, in its order
  std::unordered_map<int32_t, int32_t> streams_published;
  int32_t remote_audio = 0;
  bool audio_init = false;
  bool audio_pub = false;
  bool audio_mute = false;
  int32_t mode = 0;  // adapter index
  // The frame route of each stream with a window, held by the gateway's adapter as well.
  std::shared_ptr<GatewayRoutes> routes = std::make_shared<GatewayRoutes>();

  // After the windows changed: window_fds in windows_streams' order, and a route for every stream
  // (0-9) with a window, kept when its window stayed the same.
  void WindowsChanged(const std::string& gwid);
};

class RemoteImplRegistry {
 public:
  RemoteImplRegistry();
  ~RemoteImplRegistry();
  RemoteImplRegistry(const RemoteImplRegistry&) = delete;
  RemoteImplRegistry& operator=(const RemoteImplRegistry&) = delete;

  // ---- Every adapter, index 0 first. ----
  void Init(const std::string& user_id, const std::weak_ptr<KeloRemoteObserver>& observer,
            const InitConfig& config);
  void SetAudioEnable(bool enable, bool receive);
  void RtcUseExternalDecoder(bool flag);
  void RtcStartRemotePreview(const std::string& gwid, int32_t stream_id, void* window);
  int32_t RtcSetRemoteRenderParam(const std::string& gwid, int32_t stream_id, const RenderParam* param);
  void RtcSendExternalAudio(const std::string& gwid, const AudioFrame& frame);
  void DestroyAll();

  // ---- The gateway's adapter; KELO_ERR_NO_GATEWAY without a record (InternalJoin: -1). ----
  int32_t DestroyMediaEngine(const std::string& gwid);
  int32_t RtcStart(const std::string& gwid, const std::vector<int32_t>& stream_ids);
  int32_t InternalJoin(const std::string& gwid, int32_t stream_id);
  int32_t RtcSendMsgViaDataChannel(const std::string& gwid, const uint8_t* data, int32_t length,
                                   bool reliable, bool framed);
  int32_t RtcSendMsgViaSignal(const std::string& gwid, const uint8_t* data, int32_t length);
  int32_t RtcUnSubscribeAudio(const std::string& gwid);
  int32_t RtcUnsubscribeVideo(const std::string& gwid, int32_t stream_id);

  // ---- Record keeping. ----
  int32_t SubscribeStream(const std::string& gwid, const std::vector<int32_t>& stream_ids,
                          const std::vector<int32_t>& conn_fds, bool use_external_decoder,
                          int32_t connect_mode, int32_t adapter_index);
  int32_t RemoveWindow(int32_t conn_fd);
  int32_t SetStreamPublished(const std::string& gwid, int32_t stream_id, int32_t value);
  // SetStreamPublished(route's gateway, route's stream, 1) for a frame along the route, once: the
  // route remembers it until the stream is recorded withdrawn. -2 when the gateway has no record.
  int32_t MarkStreamPublished(const FrameRoute& route);
  int32_t SetRemoteAudio(const std::string& gwid, int32_t value);
  int32_t SetFieldVersion(const std::string& gwid, int32_t major, int32_t minor, int32_t patch,
                          int32_t build);

  // ---- Queries. ----
  int32_t GetGatewayMode(const std::string& gwid);
  std::vector<std::string> GetGatewayIds();
  std::vector<int32_t> GetStreamIds(const std::string& gwid);
  std::vector<int32_t> GetWindowFds(const std::string& gwid);
  std::vector<std::pair<int32_t, int32_t>> GetGatewayStreams(const std::string& gwid);
  int32_t GetConnFd(const std::string& gwid, int32_t stream_id);
  std::vector<int32_t> GetPublishedStreamIds(const std::string& gwid);
  std::string GetModeName(const std::string& gwid);
  int32_t CheckFieldVersion(const std::string& gwid);
  std::pair<std::string, int32_t> WindowFindStream(int32_t conn_fd);
  // True when the version (major, minor, patch, build) carries the newer probe form.
  static bool IsFieldVersionNew(int32_t major, int32_t minor, int32_t patch, int32_t build);

  // ---- Audio and video with flag checks. ----
  int32_t RtcCreateAudioChannel(const std::string& gwid, bool external_audio);
  int32_t DestroyLocalMediaChannel(const std::string& gwid);
  int32_t RtcPublishAudio(const std::string& gwid);
  int32_t RtcUnpublishAudio(const std::string& gwid);
  int32_t MuteRemoteMedia(const std::string& gwid, bool mute);
  int32_t RtcSubscribeAudio(const std::string& gwid);
  int32_t RtcSubscribeVideo(const std::string& gwid, int32_t stream_id);

  // The adapter of an index (0 or 1), for tests and the connect road; null otherwise.
  std::shared_ptr<KeloRemoteInterface> adapter(int32_t index) const;
  // Puts another adapter at index 0 or 1 (tests that count the adapter calls).
  void ReplaceAdapter(int32_t index, std::shared_ptr<KeloRemoteInterface> replacement);

 private:
  // The gateway's adapter, or null without a record (gateways_lock taken and released inside).
  std::shared_ptr<KeloRemoteInterface> AdapterOf(const std::string& gwid);

  std::mutex gateways_lock_;
  std::vector<std::shared_ptr<KeloRemoteInterface>> adapters_;
  std::unordered_map<std::string, GatewayRecord> gateways_;
};
