#pragma once
// The session manager of server mode: each gateway is reached through the service's media
// servers by one of two engine adapters, which it keeps in its registry and whose reports it
// receives as their KeloRemoteObserver. Its areas lie in kelo_manager_server_*.cpp: set-up and
// teardown here, the adapters' reports (_callbacks), media push and storage (_media), events and
// session ids (_events).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manager/server/gateway_messages.h"
#include "manager/core/kelo_manager_interface.h"
#include "manager/shared/latency_window.h"
#include "manager/shared/locked_latency_window.h"
#include "manager/record/media_storager.h"
#include "manager/server/remote_impl_registry.h"
#include "remote/kelo_remote_observer.h"

class KeloManagerServer : public std::enable_shared_from_this<KeloManagerServer>,
                          public KeloRemoteObserver,
                          public KeloManagerInterface {
 public:
  KeloManagerServer();
  ~KeloManagerServer() override;

  void OnMqttMessageCallBack(const char* msg, int msg_length, const char* source, int source_length,
                             int type) override;
  int32_t InitJson(const char* device_id, const InitConfig& config) override;
  int32_t Destroy() override;
  int32_t ConnectPeer(const std::string& gwid, const std::string& record_config, int32_t num,
                      const int32_t* streams_id, const int32_t* window_fds, int32_t engine_variant) override;
  void SetWindows(const int32_t* window_fds, void* const* windows, int32_t num) override;
  int32_t DisconnectPeer(const int32_t* window_fds, int32_t num) override;
  int32_t SendControlData(const std::string& gwid, const char* data, int32_t length,
                          const ControlDataOptions* options) override;
  int32_t SetRenderConfig(const int32_t* conn_fds, const int32_t* rotations, const int32_t* scales,
                          const int32_t* configs, int32_t num) override;
  int32_t AudioMute(const std::string& gwid, int32_t mute) override;
  int32_t AddExtensionRenderContent(int32_t conn_fd, int32_t value, void* content, int32_t a1, int32_t a2,
                                    int32_t a3, int32_t a4, int32_t a5, int32_t a6, int32_t a7, int32_t a8,
                                    int32_t a9) override;
  int32_t ModifyExtensionRenderContent(int32_t conn_fd, int32_t value1, int32_t value2, void* content,
                                       int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5, int32_t a6,
                                       int32_t a7, int32_t a8, int32_t a9) override;
  void DeleteExtensionRenderContent(int32_t conn_fd, int32_t value) override;
  int32_t ExternAudioData(const std::string& gwid, const void* data, int32_t size, int32_t channels,
                          int32_t sample_rate) override;
  int32_t SendDigitalResize(const std::string& gwid, int32_t stream_id, int32_t x1, int32_t y1, int32_t x2,
                            int32_t y2, int32_t width, int32_t height) override;
  int32_t UseExternalDecoder(bool on) override;
  int32_t StartMediaPush(int32_t conn_fd, const std::string& path) override;
  int32_t StopMediaPush(int32_t conn_fd) override;
  void OnSessionUpdate(const std::string& session_id, const std::string& gwid, int32_t stream_id) override;
  std::vector<std::pair<int32_t, int32_t>> GetGatewayStreams(const std::string& gwid) override;
  void UpdateFieldVersion(const std::string& gwid, const std::string& version) override;
  std::string GetGatewayMode(const std::string& gwid) override;

  // True when text is a dotted IPv4 address whose four parts are at most 255.
  static bool IsIpv4Address(const std::string& text);
  // The RTC server URLs built from a ";"-separated host text and a port (0: default per scheme).
  static std::string BuildServerUrlList(const std::string& hosts, int32_t port, int32_t default_port);

  // ---- What the adapters report, in gateway terms. ----
  void rtcOnMediaEngineState(const std::string& gwid, int32_t stream_id, int32_t state) override;
  void rtcOnStatistics(const std::string& gwid, int32_t stream_id, const RTCTrackStats& entry) override;
  void rtcOnNetworkStat(std::vector<NetworkStatInfo> stats) override;
  void rtcOnPeerConnectionState(const std::string& gwid, int32_t stream_id, int32_t state) override;
  void rtcOnRemoteEncodedVideo(const std::string& gwid, int32_t stream_id,
                               const MediaPacket& packet) override;
  void rtcOnRemoteEncodedAudio(const std::string& gwid, const MediaPacket& packet) override;
  int32_t rtcOnCustomDataFromSignal(const std::string& gwid, const char* data, int32_t length) override;
  int32_t rtcOnCustomDataFromDataChannel(const std::string& gwid, const char* data, int32_t length,
                                         bool reliable) override;
  int32_t rtcOnRemoteAudioFrame(const std::string& gwid, const AudioFrame& frame) override;
  void rtcOnRemoteVideoFrame(const std::string& gwid, int32_t stream_id, const VideoFrame& frame) override;
  // Frames of a stream with a window come along its route (the registry's, held by the adapter);
  // the operations above resolve the window by ids for anything else.
  void rtcOnRouteVideoFrame(const FrameRoutePtr& route, const VideoFrame& frame) override;
  void rtcOnRouteEncodedVideo(const FrameRoutePtr& route, const MediaPacket& packet) override;
  void rtcOnRemoteVideoAdded(const std::string& gwid, int32_t stream_id) override;
  void rtcOnRemoteAudioAdded(const std::string& gwid) override;
  void rtcOnRemoveVideoRemoved(const std::string& gwid, int32_t stream_id) override;
  void rtcOnRemoveAudioRemoved(const std::string& gwid) override;
  void rtcOnSignalJoin(const std::string& gwid) override;
  void rtcOnUserLeaved(const std::string& gwid, int32_t stream_id) override;
  void rtcOnDataChannelSendThreshold(const std::string& gwid, uint32_t size) override;
  void rtcOnEvent(EventInfo event) override;
  void rtcOnAudioReport(const std::string& gwid, const MediaReport& report) override;
  // ---- What the adapters ask while they join a room. ----
  std::string rtcGetServerUrl() override { return server_url_list_; }
  std::string rtcGetSignal() override { return GetRtcSignal(); }
  void rtcResetConfigStatus(const std::string& gwid, const std::vector<int32_t>& stream_ids) override;
  RoomRtcConfig rtcFetchRoomConfig(const std::string& room_id, int32_t* status) override;
  // Joins the gateway's room again on "control_task": 3000 ms later when delay_ms > 0, else
  // behind the running task.
  void ReJoin(const std::string& key, int32_t stream, int32_t delay_ms) override;

  RemoteImplRegistry& registry() { return registry_; }

  // Writes one received packet of a window into its recording and push storagers, under media_lock_.
  void StoreWindowPacket(int32_t conn_fd, const uint8_t* data, int32_t size, int64_t timestamp_ms,
                         bool is_audio, bool key_frame);
  // The same with media_lock_ already held by the caller.
  void StoreWindowPacketLocked(int32_t conn_fd, const uint8_t* data, int32_t size, int64_t timestamp_ms,
                               bool is_audio, bool key_frame);

  bool audio_send_enabled() const { return audio_send_; }
  bool audio_receive_enabled() const { return audio_receive_; }

  // ---- Connecting and disconnecting a gateway's streams (_connect, _disconnect). ----
  // Announces the gateway's asked-for streams to it ({"type":<type>,"streams":[...]}, envelope 14).
  void SendPubStream(const std::string& gwid, int32_t type);
  // Subscribes, on "control_task", what the gateway already publishes.
  void TrySubscribeGateway(const std::string& gwid);
  // Frees the windows: unsubscribes their streams, resets their state, closes recording and push,
  // tells each gateway which streams it no longer sends, reports the disconnections.
  void DoDisconnectPeer(const std::vector<int32_t>& windows, int32_t count);
  // Tears down, on "control_task", every gateway without a connecting or connected window.
  void CheckDisconnect();
  // The default record file name of a stream of gwid; the gateway id cannot leave the record folder.
  static std::string DefaultRecordName(const std::string& gwid);
  // ---- Window states and status (_state). ----
  // Publishes "ready", "connecting" or "connected" from the windows' connection states.
  void UpdateStatus();
  // A window's connection state (0 ready, 1 connecting, 2 connected, 3 disconnected); -1 out of range.
  int32_t ConnectionStatus(int32_t conn_fd) const;

  // ---- Gateway messages and latency (kelo_manager_server_messages.cpp, _latency.cpp). ----
  // Dispatches one gateway message by its inner type; parsed belongs to the caller.
  void OnMessageHandler(const std::string& sender, const std::string& text, const cJSON* parsed,
                        int32_t conn_fd, int32_t type, int32_t channel_type, bool reliable);
  // Sends every gateway's asked-for streams a latency probe (the 500 ms task, on "control_task").
  void SendLatencyDetect();
  // The per-frame latency work of the route's window; video_time is written only while an offset exists.
  void OnVideoFrameTigger(const FrameRoutePtr& route, int32_t width, int32_t height, int64_t media_time,
                          int64_t capture_ntp, int64_t* video_time);
  // Returns a window's latency figures to their reset values (a disconnect of the window).
  void ResetLatencyWindow(int32_t conn_fd);
  // A copy of a window's latency figures (tests and diagnostics); the initial values out of range.
  LatencyWindow latency_window(int32_t conn_fd) const;
  // A seam for tests: runs on the carrier's thread while an offset message of the window is being
  // taken in, after it was received and before its offsets are in the window.
  std::function<void(int32_t conn_fd)> offset_message_seam;

  // ---- Repeating tasks (kelo_manager_server_repeat.cpp). ----
  // Starts the 10 s stream announcement and the 500 ms probe task, each once.
  void StartRepeatTasks();
  // Removes both, so that no run overlaps the teardown.
  void StopRepeatTasks();
  int32_t pub_stream_task() const { return pub_stream_task_; }
  int32_t latency_task() const { return latency_task_; }

 protected:
  // Runs task on "control_task" and waits for it (at once when called there): its result, or
  // default_result when it throws or is dropped unrun. The manager's synchronous tasks all go
  // through here; a test may watch what they give back.
  virtual int32_t RunControlTask(std::function<int32_t()> task, const char* task_name,
                                 int32_t default_result);

  // Recording and push storagers per window; media_lock_ guards both maps and every write into them.
  std::mutex media_lock_;
  std::map<int32_t, std::unique_ptr<MediaStorager>> recorders_;
  std::map<int32_t, std::unique_ptr<MediaStorager>> pushers_;

 private:
  // The echo (type 0) and kLatencyOffset (type 1) handling of one window.
  void HandleLatencyEcho(const std::string& sender, const std::string& text, const cJSON* parsed,
                         int32_t conn_fd, int32_t channel_type);
  void HandleLatencyOffset(const std::string& sender, const std::string& text, const cJSON* parsed,
                           int32_t conn_fd, int32_t channel_type);
  // Sends one probe on a carrier (on "control_task").
  void SendProbe(const std::string& gwid, int32_t stream_id, int32_t transport);
  // Queues the application's callbacks of one frame with an offset; the tasks hold the route.
  void PostFrameLatency(const FrameRoutePtr& route, const LatencyWindow& offsets, int64_t now, int64_t c,
                        int64_t n, int64_t* video_time);
  // A decoded frame and an encoded packet of a window whose route is known (_frames).
  void OnWindowVideoFrame(const FrameRoutePtr& route, const VideoFrame& frame);
  void OnWindowEncodedVideo(const FrameRoutePtr& route, const MediaPacket& packet);
  bool ValidWindow(int32_t conn_fd) const {
    return conn_fd >= 0 && conn_fd < max_streams_ && static_cast<size_t>(conn_fd) < latency_states_.size();
  }

  // Calls the application's state callback for each (gwid, stream id, window) on "callback_thread".
  struct WindowStream {
    std::string gwid;
    int32_t stream_id = -1;
    int32_t conn_fd = -1;
  };
  void PostConnectedTask(const std::string& gwid, int32_t stream_id, int32_t conn_fd, const char* task_name);
  // The video task of a published stream: subscribe, preview in the window, render parameters.
  void StartWindowVideo(const std::string& gwid, int32_t stream_id, int32_t conn_fd);
  // Reports the state event and the named event of a peer or signalling state.
  void ReportStateEvents(const std::string& gwid, int32_t key, int32_t state, bool peer);

  bool windows_set_ = false;  // under render_config_mutex_, with render_configs_ and window_handles_
  bool audio_send_ = false;
  bool audio_receive_ = true;
  int32_t default_rtc_port_ = 300;
  // One per window, each behind its own lock; the vector is sized once, at initialisation.
  std::vector<std::unique_ptr<LockedLatencyWindow>> latency_states_;
  std::vector<uint8_t> first_frame_reported_;
  // 1 while a window waits for a new gateway connection: the engine reported the last one lost, and
  // frames that connection had already received (still decoded after the loss) connect nothing.
  std::vector<uint8_t> awaiting_connection_;
  std::vector<int64_t> first_frame_time_;
  int32_t pub_stream_task_ = -1;
  int32_t latency_task_ = -1;
  std::vector<void*> window_handles_;
  // Last, so that it goes first: the adapters are released before the tables they may report into.
  RemoteImplRegistry registry_;
};
