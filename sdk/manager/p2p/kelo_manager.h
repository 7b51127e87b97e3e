#pragma once
// The session manager of peer-to-peer mode: one sending engine with the local audio channel and
// one receiving engine per connection slot, all made at initialisation. Its areas: set-up and
// teardown in kelo_manager.cpp, binding slots to gateway streams in kelo_manager_p2p_connect.cpp,
// commands to gateways in kelo_manager_p2p_commands.cpp, the engines' reports in
// kelo_manager_p2p_callbacks.cpp, frames, latency and gateway messages in kelo_manager_p2p_media.cpp.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IMediaObserver.h"
#include "manager/core/kelo_manager_interface.h"
#include "manager/record/media_storager.h"
#include "manager/shared/state_report_queue.h"
#include "remote/engine_audio_devices.h"
#include "strova_api.h"

namespace quvix {
class IMediaEngine;
}

class KeloManager : public std::enable_shared_from_this<KeloManager>,
                    public IMediaObserver,
                    public KeloManagerInterface {
 public:
  KeloManager();
  ~KeloManager() override;

  int32_t InitJson(const char* device_id, const InitConfig& config) override;
  // Ends every connection and destroys the engines before the common teardown: no engine thread
  // may still call into the manager once its destruction begins.
  int32_t Destroy() override;
  int32_t ConnectPeer(const std::string& gwid, const std::string& record_config, int32_t num,
                      const int32_t* streams_id, const int32_t* window_fds, int32_t engine_variant) override;
  void SetWindows(const int32_t* window_fds, void* const* windows, int32_t num) override;
  int32_t DisconnectPeer(const int32_t* window_fds, int32_t num) override;
  int32_t SendControlData(const std::string& gwid, const char* data, int32_t length,
                          const ControlDataOptions* options) override;
  int32_t SetRenderConfig(const int32_t* conn_fds, const int32_t* rotations, const int32_t* scales,
                          const int32_t* configs, int32_t num) override;
  int32_t AddExtensionRenderContent(int32_t conn_fd, int32_t value, void* content, int32_t a1, int32_t a2,
                                    int32_t a3, int32_t a4, int32_t a5, int32_t a6, int32_t a7, int32_t a8,
                                    int32_t a9) override;
  int32_t ModifyExtensionRenderContent(int32_t conn_fd, int32_t value1, int32_t value2, void* content,
                                       int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5, int32_t a6,
                                       int32_t a7, int32_t a8, int32_t a9) override;
  void DeleteExtensionRenderContent(int32_t conn_fd, int32_t value) override;
  int32_t ExternAudioData(const std::string& gwid, const void* data, int32_t size, int32_t channels,
                          int32_t sample_rate) override;
  int32_t SendDigitalResizeDouble(const std::string& gwid, int32_t stream_id, int32_t x1, int32_t y1,
                                  int32_t x2, int32_t y2, int32_t x3, int32_t y3, int32_t x4, int32_t y4,
                                  int32_t height, int32_t width) override;
  // The zoom's last two values are taken as height, then width.
  int32_t SendDigitalResize(const std::string& gwid, int32_t stream_id, int32_t x1, int32_t y1, int32_t x2,
                            int32_t y2, int32_t height, int32_t width) override;
  int32_t UseExternalDecoder(bool on) override;
  int32_t StartMediaPush(int32_t conn_fd, const std::string& path) override;
  int32_t StopMediaPush(int32_t conn_fd) override;
  void OnSessionUpdate(const std::string& session_id, const std::string& gwid, int32_t stream_id) override;
  std::vector<std::pair<int32_t, int32_t>> GetGatewayStreams(const std::string& gwid) override;
  std::string GetGatewayMode(const std::string& gwid) override;

  // ---- Engine reports (engine threads). ----
  void onPeerConnectionState(const char* userId, PeerState state, void* userData) override;
  void onMediaEngineState(MediaEngineState state, void* userData) override;
  void onRemoteVideoFrame(const char* userId, const VideoFrame& frame, const char* channelId,
                          void* userData) override;
  void onRemoteEncodedVideo(const char* userId, const MediaPacket& packet, const char* channelId,
                            MediaChannelType type, void* userData) override;
  void onRemoteEncodedAudio(const char* userId, const MediaPacket& packet, const char* channelId,
                            MediaChannelType type, void* userData) override;
  void onRemoteMediaChannelAdded(const char* userId, const char* channelId, MediaChannelType type,
                                 void* userData) override;
  void onCustomDataFromDataChannel(const char* userId, const char* data, int length, bool reliable,
                                   void* userData) override;
  // An engine's data channel drained below its send threshold: the application's threshold
  // callback gets the channel id up to its last "_".
  void onDataChannelSendThreshold(const char* userId, unsigned int threshold, void* userData) override;
  void onJoined(const char* userId, bool success, void* userData) override;
  void onUserLeaved(const char* userId, void* userData) override;
  void onRTCStatistics(RTCStatistics* statistics) override;
  void onInitMic(const char* userId, int code, DeviceInfo* info, void* userData) override;
  void onSchedueInfo(const char* text, SchedueInfo* info, void* userData) override;
  void onP2PSessionEvent(const char* userId, int code, P2PSessionEvent event, void* userData) override;
  void onIceCandidate(const char* userId, const char* candidate, bool flag, void* userData) override;
  void onUserKicked(const char* userId, void* userData) override;
  // A slot engine takes an invitation only from the gateway stream bound to its slot; an idle
  // slot takes none. The sending engine has no observer and takes every invitation.
  bool onInvite(const char* userId, void* userData) override;

  // The slot of a gateway stream, -1 when the gateway or the stream is not bound.
  int32_t FindConnFd(const std::string& gwid, int32_t stream_id);
  // Publishes "connected", "connecting" or "ready" from the slots' connection states.
  void UpdateStatus();

  // The render parameters of a rotation in degrees, a scale and a mirror setting.
  static RenderParam RenderParamOf(int32_t rotation, int32_t scale, int32_t config);
  // x wrapped into the gateway's 32-bit video clock in ms; a negative result is 0.
  static int64_t WrapLatency(int64_t x);

  // The factory of the manager's engines: strova's, unless a test puts in its own before InitJson.
  using EngineFactory = quvix::IMediaEngine* (*)(uint8_t mode, int double_trans);
  void SetEngineFactory(EngineFactory factory) { engine_factory_ = factory; }

  // The sending engine's URL of the scheduling server, built at initialisation.
  const std::string& rtc_server_url() const { return rtc_server_url_; }
  size_t receiving_engine_count() const { return down_pcs_.size(); }
  bool has_sending_engine() const { return up_pc_ != nullptr; }
  const std::vector<std::string>& slot_user_ids() const { return user_ids_; }
  int32_t slot_state(int32_t conn_fd) const;
  int64_t slot_latency_offset(int32_t conn_fd) const;
  // The receiving engine of a slot (null outside the slots), for benchmarks that feed its stream.
  quvix::IMediaEngine* slot_engine(int32_t conn_fd) const {
    return conn_fd >= 0 && static_cast<size_t>(conn_fd) < down_pcs_.size()
               ? down_pcs_[static_cast<size_t>(conn_fd)]
               : nullptr;
  }

 private:
  struct IceServerEntry {
    std::string url;
    std::string username;
    std::string credential;
  };

  struct ConnInfo {
    std::string gwid;
    int32_t stream_id = -1;
  };
  struct GatewayConnection {
    std::map<int32_t, int32_t> stream_to_conn_fd;
    std::map<int32_t, int32_t> conn_fd_to_stream;
    // The one slot whose stream plays the gateway's audio (every stream of the gateway carries
    // it): the first one connected; when it goes, the slot of the lowest stream left. -1: none.
    int32_t audio_conn_fd = -1;
  };
  // A sender's user id split into gwid and stream id, and the slot bound to it (-1 when none).
  using SlotOf = FrameRoute;

  // Makes and configures every engine; 1, or KELO_ERR_BAD_CONFIG when no scheduling host is known or an
  // engine cannot be made (every engine made so far is destroyed again).
  int32_t CreateP2PManager();
  void DestroyEngines();
  // The disconnect work for the listed slots (null or 0: every slot).
  void RealDisconnectPeer(const int32_t* conn_fds, int32_t count);
  // Puts a slot's state and latency figures back to their set-up values.
  void ResetSlot(int32_t conn_fd);
  void CloseSlotStoragers(int32_t conn_fd);
  void SetupSlotStoragers(int32_t conn_fd, const std::string& gwid, int32_t stream_id,
                          const RecordEntry& record);
  void StoreSlotPacket(int32_t conn_fd, const MediaPacket& packet, bool is_audio);
  SlotOf FindSlot(const char* user_id);
  // The slot whose engine reports with this user data (its element of signal_states_), -1 for
  // any other (the sending engine has none).
  int32_t SlotOfEngine(const void* user_data) const;
  // The route of a frame or packet from user_id, reported by the engine with user_data: the slot's
  // route when the sender is the gateway stream bound to that slot (ConnectPeer), without a copy or
  // a lookup; for any other sender the slot its id names, found as FindSlot finds it.
  FrameRoutePtr RouteOfSender(const char* user_id, const void* user_data);
  // True for a slot in range; else logs handler + ", conn_fd invalid, ..." as a warning.
  bool SlotOrWarn(const char* handler, const SlotOf& slot) const;
  bool ValidSlot(int32_t conn_fd) const { return conn_fd >= 0 && conn_fd < max_streams_; }
  bool IsOwnId(const std::string& user_id, const std::string& gwid) const;
  // Sends a printed gateway message (with its NUL) over the slot's data channel; when
  // only_connected, only while the slot is connected.
  void SendToGateway(int32_t conn_fd, const std::string& text, bool only_connected);
  void SendLatencyProbe(int32_t conn_fd, bool only_connected);
  // The application's state callback for the slot's queued reports (state_reports_).
  void DeliverStateReports(int32_t conn_fd);
  // Sends a digital-zoom message to the stream's slot: 1, -1 (no slot) or -3 (not connected).
  int32_t SendZoomMessage(const std::string& gwid, int32_t stream_id, const std::string& text);

  // The report events of the engine callbacks.
  void ReportEvent(int32_t id, int32_t code, const std::string& msg, int32_t level = 1, bool named = false);
  void ReportEventPair(int32_t first_id, int32_t second_id, int32_t code, const std::string& msg);
  // One entry of an engine's statistics: video to the slot's media report, received audio to the
  // audio report.
  void OnTrackStatistics(const RTCTrackStats& entry);
  void HandleGatewayMessage(int32_t conn_fd, const SlotOf& slot, const std::string& text, bool reliable);
  void LatencyStep(const SlotOf& slot, int64_t now, int64_t ts);

  // The frame route of each slot while it is bound to a gateway stream (LoadRoute / StoreRoute).
  std::vector<FrameRoutePtr> slot_routes_;
  std::vector<std::unique_ptr<MediaStorager>> record_storagers_;
  std::vector<std::unique_ptr<MediaStorager>> push_storagers_;
  std::mutex storager_mutex_;  // guards every call into the storagers
  std::vector<void*> windows_;
  std::vector<quvix::IMediaEngine*> down_pcs_;
  std::vector<std::string> room_ids_;
  std::vector<std::string> user_ids_;
  std::vector<std::string> signals_;
  quvix::IMediaEngine* up_pc_ = nullptr;
  std::string room_id_;
  std::string userId_;
  std::string signal_;
  std::vector<int64_t> latency_offset_;
  std::vector<int64_t> offset_manner1_;
  std::vector<int64_t> offset_manner2_;
  std::vector<int64_t> peer_time_offset_;
  std::vector<int64_t> echo_time_offset_;
  std::vector<int64_t> capture_offset_;
  std::vector<int64_t> latency_calc_time_;
  std::vector<int64_t> latency_detect_interval_;
  std::vector<int64_t> latency_detect_time_;
  std::vector<int64_t> videotime_report_time_;
  std::vector<int64_t> gateway_index_;
  std::vector<int64_t> last_gateway_index_;
  std::vector<int64_t> index_offset_;
  std::mutex conn_info_mutex_;
  std::map<int32_t, ConnInfo> conn_infos_;
  // Makes a slot's state change and the report of it to the application (window_states_,
  // TakeReportedState and the queueing in state_reports_) one step, between the engines' notices and
  // a disconnect. Taken before gateway_mutex_; the state callback is made after it is released.
  std::mutex window_report_mutex_;
  StateReportQueue state_reports_;
  std::mutex init_mutex_;
  std::mutex gateway_mutex_;
  std::map<std::string, std::shared_ptr<GatewayConnection>> gateway_connections_;
  bool initialized_ = false;
  std::string extern_ip_;
  std::vector<IceServerEntry> ice_servers_;
  std::string rtc_server_url_;
  std::map<int32_t, std::string> video_channel_ids_;  // guarded by render_config_mutex_
  std::map<int32_t, RenderParam> render_params_;      // guarded by render_config_mutex_
  EngineFactory engine_factory_ = &CreateStrovaEngineP2P;
  AudioDeviceWarnings config_device_warnings_;  // for "audio_play" and "audio_record" of config_
};
