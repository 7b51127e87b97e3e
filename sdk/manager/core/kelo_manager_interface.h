#pragma once
// The mode-independent base of both session managers: the operations the exported functions and
// the signal client call, the application's callback pairs, the task threads "callback_thread"
// and "control_task", the message loop, the configuration copy, the per-window state and the
// event batch. A manager is always created as its mode class with shared ownership.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/frame_route.h"
#include "base/init_config.h"
#include "base/media_report.h"
#include "base/report_types.h"
#include "base/room_config.h"
#include "common/clock_helpers.h"
#include "common/kelo_thread.h"
#include "common/message_loop.h"
#include "kelo_remote.h"
#include "manager/core/diagnosis_report.h"
#include "signal/kelo_signal_client_callback.h"
#include "strova_types.h"

class KeloSignalClientInterface;
namespace quvix {
class IMediaEngine;
}

// A gateway's data-channel send threshold: (user data, channel id up to its last "_", threshold).
typedef void (*DataChannelSendThresholdCallbackFn)(void* user_data, const char* id, uint32_t threshold);
// A gateway's user report (no registration fills it).
typedef void (*UserReportCallbackFn)(void* user_data, const char* gwid, const char* data, int32_t length);

// Send options of SendControlData.
struct ControlDataOptions {
  uint8_t reliable = 1;
  int32_t max_retransmits = -1;
  int32_t max_lifetime_ms = -1;
};

// Five render values of one window, kept for the mode managers.
struct RenderSettings {
  int32_t rotation = 0;
  int32_t scale = 0;
  int32_t config = 0;
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
};

// One stream's recording: the file name pattern and how long one file runs (seconds, 0: no limit).
struct RecordEntry {
  std::string file;
  int32_t duration = 0;
};

// The previous media report's values of one window.
struct MediaSnapshot {
  int64_t frame_count = 0;
  int64_t key_frames = 0;
  int64_t key_frame_requests = 0;
  int64_t lost = 0;
  int32_t jitter = 0;
};

// An application callback: (user data, function).
template <typename Fn>
struct CallbackPair {
  void* user_data = nullptr;
  Fn fn = nullptr;
};

class KeloManagerInterface : public KeloSignalClientCallback {
 public:
  KeloManagerInterface();
  // Joins both task threads; Destroy must have run (it joins the message thread).
  ~KeloManagerInterface();
  KeloManagerInterface(const KeloManagerInterface&) = delete;
  KeloManagerInterface& operator=(const KeloManagerInterface&) = delete;

  // ---- The operations, in their fixed order. ----
  void OnMqttMessageCallBack(const char* msg, int msg_length, const char* source, int source_length,
                             int type) override;
  bool SetSignalFlag(int32_t flag) override;
  // Common initialisation; the mode classes run it first.
  virtual int32_t InitJson(const char* device_id, const InitConfig& config);
  // Ends the manager's own activity; always 1.
  virtual int32_t Destroy();
  virtual void SetGatewayVersionFlag(bool flag);
  virtual int32_t ConnectPeer(const std::string& gwid, const std::string& record_config, int32_t num,
                              const int32_t* streams_id, const int32_t* window_fds,
                              int32_t engine_variant) = 0;
  virtual void SetWindows(const int32_t* window_fds, void* const* windows, int32_t num) = 0;
  virtual int32_t DisconnectPeer(const int32_t* window_fds, int32_t num);
  virtual bool IsConnFdInUse(int32_t conn_fd);
  virtual int32_t SendPeerRtcConfig(const std::string& gwid, int32_t stream_id, const char* config);
  virtual int32_t SendEncodeConfig(const std::string& gwid, int32_t stream_id, const char* encode_config);
  virtual int32_t SendRemoteSSH(const std::string& gwid, int32_t stream_id, const char* config);
  virtual int32_t SendControlData(const std::string& gwid, const char* data, int32_t length,
                                  const ControlDataOptions* options) = 0;
  virtual int32_t SendDiagRequest(const std::string& gwid);
  virtual int32_t SetRenderConfig(const int32_t* conn_fds, const int32_t* rotations, const int32_t* scales,
                                  const int32_t* configs, int32_t num) = 0;
  virtual int32_t AudioMute(const std::string& gwid, int32_t mute);
  // Extension render content: the slot first, the other values passed on unchanged.
  virtual int32_t AddExtensionRenderContent(int32_t conn_fd, int32_t value, void* content, int32_t a1,
                                            int32_t a2, int32_t a3, int32_t a4, int32_t a5, int32_t a6,
                                            int32_t a7, int32_t a8, int32_t a9);
  virtual int32_t ModifyExtensionRenderContent(int32_t conn_fd, int32_t value1, int32_t value2, void* content,
                                               int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5,
                                               int32_t a6, int32_t a7, int32_t a8, int32_t a9);
  virtual void DeleteExtensionRenderContent(int32_t conn_fd, int32_t value);
  virtual int32_t ExternAudioData(const std::string& gwid, const void* data, int32_t size, int32_t channels,
                                  int32_t sample_rate);
  virtual int32_t SendDigitalResizeDouble(const std::string& gwid, int32_t stream_id, int32_t x1, int32_t y1,
                                          int32_t x2, int32_t y2, int32_t x3, int32_t y3, int32_t x4,
                                          int32_t y4, int32_t width, int32_t height);
  virtual int32_t SendDigitalResize(const std::string& gwid, int32_t stream_id, int32_t x1, int32_t y1,
                                    int32_t x2, int32_t y2, int32_t width, int32_t height) = 0;
  virtual int32_t SendControlDataViaSignal(const char* body, size_t length, const char* gwid);
  virtual int32_t SendSignalMessage(const std::string& target, const std::string& message, int32_t type);
  virtual int32_t CheckConnFds(int32_t limit, const int32_t* conn_fds, int32_t count);
  virtual int32_t UseExternalDecoder(bool on);
  virtual void ConvertFrameFormat(const char* gwid, int32_t stream_id, int32_t conn_fd, const uint8_t* data,
                                  int32_t width, int32_t height, int64_t timestamp, int32_t source_format);
  virtual int32_t StartMediaPush(int32_t conn_fd, const std::string& path) = 0;
  virtual int32_t StopMediaPush(int32_t conn_fd) = 0;
  virtual void OnSessionUpdate(const std::string& session_id, const std::string& gwid, int32_t stream_id) = 0;
  virtual std::vector<std::pair<int32_t, int32_t>> GetGatewayStreams(const std::string& gwid) = 0;
  virtual void UpdateFieldVersion(const std::string& gwid, const std::string& version);
  virtual std::string GetGatewayMode(const std::string& gwid) = 0;

  // ---- Other operations of the base. ----
  // Queues one event for the service's event report (any thread).
  void UpdateEventInfo(EventInfo event);
  // Joins an engine to a room with the seven values unchanged; the engine's result.
  int32_t JoinEngineRoom(quvix::IMediaEngine* engine, int32_t app_id, const char* room_id,
                         const char* user_id, const char* user_sig, int32_t value1, int32_t value2,
                         const char* schedule_address);
  // ---- Gateway requests (kelo_manager_requests.cpp). ----
  // Asks the gateway for a permission state; stores nothing.
  void PermissionRequest(const std::string& gwid, int32_t permission);
  // Stores the permission state asked for a gateway, then asks for it.
  void UpdatePermission(const std::string& gwid, int32_t permission);
  // True when the gateway's stored permission state is 1; creates no entry.
  bool HasOperationPermission(const std::string& gwid);
  // At most one key-frame request per window in 60000 ms; the first call only arms the timer.
  void RequestKeyFrame(const std::string& gwid, int32_t stream_id, int32_t conn_fd);
  // Tells the gateway the SDK's release tag.
  void SendSdkVersion(const std::string& gwid);
  // A user-operation event (108000, level 2, source "controler", Msg = operation + " ") for a gateway.
  static EventInfo UserOperationEvent(const std::string& operation, const std::string& gwid);
  // Turns the event's attributes into its Attr text and queues it.
  void ReportUserOperation(EventInfo event);
  // Gateways this manager talks to: peer messages (envelope 6) and gateway data (envelope 10) are
  // taken only from them. The senders register their gateway; the mode managers register a
  // gateway when they take it on.
  void RegisterGateway(const std::string& gwid);
  bool IsKnownGateway(const std::string& gwid) const;

  // ---- Dispatch (kelo_manager_dispatch.cpp). ----
  // Starts waiting for gwid's diagnosis reply: a fresh promise whose future gets the next reply's
  // text. A reply that arrives while nobody waits, or from another gateway, is dropped.
  std::future<std::string> ArmDiagReply(const std::string& gwid);
  // Stops waiting: later replies are dropped.
  void DisarmDiagReply();
  // Hands a diagnosis reply from source to the waiting request (MQTT receive thread); false when
  // dropped.
  bool HandDiagReply(const std::string& source, const std::string& msg);

  // ---- Window bookkeeping and frame conversion (kelo_manager_frames.cpp). ----
  // The application's external PCM as the engine takes it, stamped now.
  static AudioFrame ExternalAudioFrame(const void* data, int32_t size, int32_t channels, int32_t sample_rate);
  // Clears a window's statistics when its stream is disconnected; the slot must be valid.
  void ResetWindowState(int32_t conn_fd);
  // Whether state differs from the one the window last reported to the application (a window
  // starts disconnected, 0), and if so takes it as the last reported; the state callback is made
  // only when it does, so the application hears each change once whichever path notices it. A
  // window out of range always reports.
  bool TakeReportedState(int32_t conn_fd, int32_t state);
  // Fixes the window's frame size at its first frame; the slot must be valid.
  void SetWindowFrameSize(int32_t conn_fd, int32_t width, int32_t height, int32_t size);
  // Brings a decoded frame (I420, or NV12 for frame type 3) into the window's frame buffer at the
  // window's first size; the slot must be valid.
  void RenderResize(int32_t conn_fd, const uint8_t* data, int32_t width, int32_t height, int32_t size,
                    int32_t frame_type = 0);
  // The frame tail both managers share: a decoded frame of the route's window to the frame
  // callback in the registered format, stamped video_time. at_own_size: the frame goes at its own
  // size (server mode with "disable_up_sample" 1; peer-to-peer mode has no such setting and always
  // passes false). Otherwise it goes at the window's first size: a frame of that size is converted
  // as it is, one of another size is scaled into the window's buffer first, and a frame without
  // data reaches the callback with a null pointer and its own size once the window has a buffer.
  void DeliverWindowFrame(const FrameRoute& route, const VideoFrame& frame, int64_t video_time,
                          bool at_own_size);
  // The codec number the encoded-frame callback gives: the engine's H.265 (1) as 1, AV1 (4) as 2,
  // anything else 0.
  static int32_t EncodedCodecNumber(int32_t engine_codec);
  // The window slot of the first (slot, stream id) pair with this stream id, -1 when none.
  static int32_t FindConnFdOfStream(int32_t stream_id,
                                    const std::vector<std::pair<int32_t, int32_t>>& streams);
  // The id of this process in decimal.
  static std::string GetProcessIdText();

  // ---- RTC configuration (kelo_manager_rtc_config.cpp). ----
  // Asks the service for a room's signalling addresses and waits up to 5 s for this room's outcome.
  RtcRoomConfig GetRtcConfig(const std::string& room_id, RtcConfigStatus* status);
  // Clears the cache and the status (also a sticky interruption).
  void SetRtcConfigDefault();
  // Interrupts every pending and later request until SetRtcConfigDefault; always 1.
  int32_t SetRtcConfigInterrupted(const int32_t* window_fds, int32_t num);
  // The public-cloud signalling credential, "NONE_SIG" when there is none.
  std::string GetRtcSignal() const;
  // Wall-clock milliseconds since 1970.
  static int64_t GetSystemTimeMs();

  // ---- Record configuration (kelo_manager_record_config.cpp). ----
  // One entry per element of the configuration's "file_names" array; empty when it has none.
  static std::vector<RecordEntry> parseRecordConfig(const std::string& config);
  // A gateway id as it may stand in a file or push name: "/", "\\", control characters and ".."
  // are replaced by "_", so the name stays in its folder, and so is "%", so the id is text in the
  // name and never one of its placeholders ("%ST", "%D", "%T").
  static std::string SafeNamePart(const std::string& gwid);
  // Publishes a status ("ready", ...) through the signal client, when it still exists.
  void ReportStatus(const char* status);
  // The hook handed to the media library: forwards its log lines while file logging is on.
  static void MediaLogForwarder(const char* line, void* user_data);

  // ---- Media reports (any thread; the work runs on "control_task" or "callback_thread"). ----
  // A video statistics entry of a window (conn_fd -1: the stream has no window).
  void OnMediaReport(const std::string& gwid, int32_t conn_fd, int32_t stream_id, const MediaReport& report);
  // Received audio; gwid is not used.
  void OnAudioReport(const std::string& gwid, const MediaReport& report);
  // A window's stream closed: sends what its accumulator still holds, reported under gwid as room.
  void OnCloseMediaReport(const std::string& gwid, int32_t conn_fd);
  // One decoded video frame of a window at steady time now_ms. The route form is the frame path's:
  // the posted task keeps the route instead of a copy of the gateway id.
  void CalculateLagRate(const std::string& gwid, int32_t conn_fd, int32_t stream_id, int64_t now_ms);
  void CalculateLagRate(const FrameRoutePtr& route, int64_t now_ms);

  // ---- Diagnosis. ----
  // Checks the gateway's reply against the request time t and fills the summary: 1 accepted, else
  // KELO_ERR_DIAG_FAILED with the failure text in the summary's diag_error.
  static int32_t CheckDiagnosis(const std::string& reply, int64_t t,
                                const std::vector<std::pair<int32_t, int32_t>>& entries,
                                DiagnosisSummary& summary);

  // The signal client, held weakly; set by the initialisation.
  void SetSignalClient(std::weak_ptr<KeloSignalClientInterface> client);
  std::shared_ptr<KeloSignalClientInterface> LockSignalClient() const;
  // The public-cloud signalling credential (set by the initialisation in public mode).
  void SetRtcSignal(const std::string& signal);

  // A window's session id, copied under its lock, and the one last reported (written by the
  // control thread, read by the report and frame paths).
  std::string SessionId(int32_t conn_fd) const;
  // Whether the window's session id differs from the one last reported, compared under the lock
  // without copying (the frame path asks per frame); when it does, *session gets it. *empty tells
  // whether the window has no session id.
  bool UnreportedSessionId(int32_t conn_fd, std::string* session, bool* empty) const;
  void SetSessionId(int32_t conn_fd, const std::string& session_id);
  void SetReportedSessionId(int32_t conn_fd, const std::string& session_id);

  // ---- The application's callback pairs, written by the registrations. ----
  // The frame callback and its output format are registered together and read together: the
  // decoding threads read them for every frame while the application may register again.
  struct FrameOutput {
    CallbackPair<RemoteFrameCallbackFn> cb;
    int32_t format = 0;
  };
  FrameOutput frame_output() const;
  void SetFrameOutput(void* user_data, RemoteFrameCallbackFn fn, int32_t format);
  CallbackPair<RemoteEncodedFrameCallbackFn> remote_encoded_frame_cb;
  CallbackPair<VideotimeCallbackFn> videotime_cb;
  CallbackPair<LatencyCallbackFn> latency_cb;
  CallbackPair<ReportDataCallbackFn> report_data_cb;
  CallbackPair<UserReportCallbackFn> user_report_cb;
  CallbackPair<StateCallbackFn> state_cb;
  CallbackPair<MediaStateCallbackFn> media_state_cb;
  CallbackPair<MediaStateInfoCallbackFn> media_state_info_cb;
  CallbackPair<AudioMediaStateInfoCallbackFn> audio_media_state_info_cb;
  CallbackPair<AllLatencyCallbackFn> all_latency_cb;
  CallbackPair<DataChannelSendThresholdCallbackFn> dc_send_threshold_cb;
  CallbackPair<DiagReportCallbackFn> diag_report_cb;
  CallbackPair<PermissionStateCallbackFn> permission_state_cb;
  CallbackPair<FieldSideNetworkStateCallbackFn> field_side_network_state_cb;

  // Read-only views for the exported functions and tests.
  // A copy: the server manager's connect task renames the mode while reports read it elsewhere.
  std::string sdk_mode_name() const {
    std::lock_guard<std::mutex> lock(sdk_mode_name_mutex_);
    return sdk_mode_name_;
  }
  const std::string& self_id() const { return self_id_; }
  int32_t max_streams() const { return max_streams_; }
  const std::string& push_path() const { return push_path_cfg_; }
  const std::string& file_path() const { return file_path_cfg_; }
  const std::string& rtc_server_ip() const { return rtc_server_ip_cfg_; }
  int32_t rtc_server_port() const { return rtc_server_port_cfg_; }
  uint16_t min_port() const { return min_port_cfg_; }
  uint16_t max_port() const { return max_port_cfg_; }
  int32_t signal_flag() const { return signal_flag_.load(); }
  bool gateway_version_flag() const { return gateway_version_flag_.load(); }
  int32_t frame_format() const { return frame_output().format; }
  const InitConfig& config() const { return config_; }
  KeloThread& callback_thread() { return callback_thread_; }
  KeloThread& control_thread() { return control_thread_; }

 protected:
  // Hands strova the configured FEC rates (off: -1, -1) and logs them under the mode's name.
  static void ApplyFecRates(const InitConfig& config, const char* mode);
  // Sends one message with self_id as its source after registering gwid (when not empty) as a
  // gateway this manager talks to; none_result when the signal client is gone, else its result.
  int32_t SendToPeer(const std::string& gwid, const std::string& target, const std::string& text,
                     int32_t type, int32_t none_result);
  // Sends {"body","desPeerId","type"} to a gateway stream by the stream target rule.
  void SendStreamBody(const std::string& gwid, int32_t stream_id, const std::string& body, int32_t type);
  // The envelope target of a gateway stream: gwid for stream ids of one character, else gwid_<id>.
  static std::string StreamTarget(const std::string& gwid, int32_t stream_id, std::string* des_peer_id);
  // Handles one peer message (envelope 6) and one gateway data message (envelope 10).
  void DispatchPeerMessage(const char* msg, const std::string& source);
  void DispatchGatewayData(const char* msg, const std::string& source);
  // Stores an RTC configuration reply (envelope 20) and wakes the waiters.
  void StoreRtcConfigReply(const char* msg);
  // The steady clock the key-frame limit reads (replaceable by tests).
  int64_t (*steady_now_ms_)() = &GetSteadyTimeMs;

  void set_sdk_mode_name(const std::string& name) {
    std::lock_guard<std::mutex> lock(sdk_mode_name_mutex_);
    sdk_mode_name_ = name;
  }

  std::weak_ptr<KeloSignalClientInterface> signal_client_;
  std::string self_id_;
  std::string device_name_cfg_;
  int32_t max_streams_ = 0;
  std::string push_path_cfg_;
  std::string file_path_cfg_;
  std::string rtc_server_ip_cfg_;
  int32_t rtc_server_port_cfg_ = 0;
  bool has_rtc_signal_ = false;
  std::string rtc_signal_;
  std::string server_url_list_;
  std::string server_url_;
  uint16_t min_port_cfg_ = 50000;
  uint16_t max_port_cfg_ = 60000;
  int32_t latency_mode_cfg_ = 1;
  std::string playout_device_;
  std::string record_device_;
  std::mutex render_config_mutex_;
  std::vector<std::pair<std::string, int64_t>> record_files_;
  std::map<int32_t, RenderSettings> render_configs_;
  std::vector<int64_t> connect_start_ms_;
  std::vector<int64_t> first_frame_ms_;
  std::atomic<bool> diag_running_{false};
  MessageLoop message_loop_;
  std::thread message_thread_;
  std::promise<std::string> diag_reply_promise_;
  // Guards diag_reply_promise_, diag_reply_pending_, diag_gwid_ and diag_ended_: the reply
  // hand-over, the diagnosis request and its end all take it.
  std::mutex diag_mutex_;
  // Wakes the running diagnosis from its pauses and its wait for the reply: a reply came, or
  // the manager is going.
  std::condition_variable diag_wake_;
  bool diag_reply_pending_ = false;
  bool diag_ended_ = false;  // set once by Destroy: a running diagnosis stops at once
  std::string diag_gwid_;    // the gateway being diagnosed: replies are taken only from it
  mutable std::mutex known_gateways_mutex_;
  std::set<std::string> known_gateways_;
  int32_t auto_permission_cfg_ = 1;
  int32_t play_mode_cfg_ = 0;
  std::atomic<int32_t> signal_flag_{1};
  std::mutex permission_mutex_;
  std::map<std::string, int32_t> permission_states_;
  std::vector<int32_t> signal_states_;
  std::vector<int32_t> window_states_;
  std::vector<int32_t> peer_states_;
  std::vector<int32_t> reported_states_;  // per window: the state the application last heard
  mutable std::mutex session_mutex_;      // guards session_ids_ and reported_session_ids_
  std::vector<std::string> session_ids_;
  std::vector<std::string> reported_session_ids_;
  std::list<EventInfo> pending_events_;
  std::vector<int32_t> first_widths_;
  std::vector<int32_t> first_heights_;
  std::vector<std::vector<uint8_t>> frame_buffers_;
  std::vector<int64_t> last_frame_ms_;
  std::vector<int64_t> lag_start_ms_;
  std::vector<int64_t> lag100_total_ms_;
  std::vector<int64_t> lag150_total_ms_;
  std::vector<MediaInfo> media_report_;
  std::vector<JitterNackSamples> media_network_report_;
  std::vector<MediaSnapshot> media_snapshots_;
  std::vector<int32_t> lag100_count_;
  std::vector<int32_t> lag150_count_;
  std::vector<double> lag100_rate_;
  std::vector<double> lag150_rate_;
  std::vector<int64_t> latencies_;
  std::vector<int32_t> decode_costs_;
  std::vector<int32_t> receive_costs_;
  std::vector<int32_t> render_costs_;
  std::vector<int32_t> loss_values_;
  std::vector<int32_t> frame_rates_;
  std::vector<int32_t> bit_rates_;
  std::vector<int32_t> rtt_values_;
  std::vector<int64_t> control_rtts_;
  std::vector<int64_t> key_frame_request_ms_;
  std::vector<int64_t> max_frame_interval_;
  std::vector<int64_t> frame_interval_sum_;
  std::vector<int64_t> frame_interval_count_;
  std::vector<int64_t> lag100_excess_ms_;
  std::vector<int64_t> lag150_excess_ms_;
  mutable std::mutex frame_output_mutex_;
  FrameOutput frame_output_;
  // One conversion buffer per window and its size in bytes, touched only by the window's frames.
  std::vector<uint8_t*> convert_buffers_;
  std::vector<size_t> convert_sizes_;
  // Written on the application's thread, read for every encoded packet on receive threads.
  std::atomic<bool> use_external_decoder_{false};
  InitConfig config_;
  int32_t event_flush_task_id_ = -1;
  std::mutex event_mutex_;
  std::vector<int32_t> decode_reported_;
  std::mutex rtc_config_mutex_;
  std::condition_variable rtc_config_cond_;
  std::map<std::string, RtcRoomConfig> rtc_configs_;
  int32_t rtc_config_status_ = kDefault;
  // The latest reply naming each room (stored or not) and the latest reply naming none, by the
  // running number of replies: a waiter ends on a reply newer than its request. A room has an entry
  // from its first request on (seq 0 until a reply comes); replies for rooms without one are dropped,
  // so the rooms here and in rtc_configs_ are the ones this manager asked for.
  struct RtcReply {
    uint64_t seq = 0;
    int32_t code = -1;
  };
  std::map<std::string, RtcReply> rtc_replies_;
  uint64_t rtc_reply_seq_ = 0;
  uint64_t rtc_roomless_reply_seq_ = 0;
  std::atomic<bool> gateway_version_flag_{true};
  mutable std::mutex signal_client_mutex_;  // guards signal_client_
  // The task threads come last, so they are stopped and joined first when the manager goes:
  // a task still running then finds every other member alive.
  KeloThread callback_thread_;
  KeloThread control_thread_;

 private:
  mutable std::mutex sdk_mode_name_mutex_;  // guards sdk_mode_name_
  std::string sdk_mode_name_;

  // Media report tasks, on "control_task" (the callbacks on "callback_thread").
  void MeasureLag(const std::string& gwid, int32_t conn_fd, int32_t stream_id, int64_t now_ms);
  void EvaluateMediaReport(const std::string& gwid, int32_t conn_fd, int32_t stream_id,
                           const MediaReport& report);
  void RaiseDecodeEvents(const std::string& gwid, int32_t conn_fd, int32_t stream_id,
                         const MediaReport& report);
  void ReportMediaState(int32_t conn_fd, const MediaReport& report);
  void CloseMediaReport(const std::string& room_id, const std::string& session_id, int32_t conn_fd);
  // Sends window conn_fd's accumulated samples as a states report through client.
  void SendStatesReport(KeloSignalClientInterface& client, const std::string& session_id,
                        const std::string& room_id, int32_t conn_fd);
  // The evaluation of one diagnosis, on the message-loop thread.
  void RunDiagnosis(const std::string& gwid, int32_t duration_s, int64_t request_ms,
                    std::shared_future<std::string> reply);
  // Ends a running diagnosis and every later one: its pauses and its wait for the reply return
  // at once, and it reports the end (kelo_manager_diagnosis.cpp).
  void EndDiagnosis();
  // A pause of the evaluation: false after ms, true at once when the diagnosis was ended.
  bool PauseDiagnosis(int64_t ms);
  enum class DiagWait { kReply, kTimeout, kEnded };
  // Waits up to ms for the reply; kEnded at once when the diagnosis was ended.
  DiagWait WaitDiagReply(const std::shared_future<std::string>& reply, int64_t ms);
  bool monitor_interval_warned_ = false;  // "control_task" only

  // Gives every per-window list exactly max_streams_ entries.
  void SizeWindowLists();
  // Appends one event to the batch and sends the batch when the event asks for it ("control_task").
  void QueueEvent(EventInfo event);
  // Sends the whole batch through the signal client (also when empty) and empties it; the caller
  // holds event_mutex_.
  void SendPendingEventsLocked();
};
