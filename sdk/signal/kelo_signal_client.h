#pragma once
// The library's MQTT signalling client: registers the operator device with the service, watches
// the connection (15-second reconnection task, kick-out, refused credentials), answers its own
// queries (registration, gateway list, gateway information), hands every other message to the
// session manager and publishes status and event reports.
//
//   auto client = std::make_shared<KeloSignalClient>(thread, servers, 4, "op1", "console", 0,
//                                                    "op1", password, ca_path, 0);
//   client->SetStateCallback(user, OnSignalState);
//   client->SetCallback(manager);            // weak reference
//   if (client->StartSync() < 0) ...;        // 0 once registered
//   ...
//   client->Stop();                          // before the last reference goes
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/kelo_thread.h"
#include "signal/kelo_signal_client_interface.h"
#include "signal/kmqtt_wrapper.h"
#include "signal/signal_state.h"

struct cJSON;

class KeloSignalClient : public KeloSignalClientInterface {
 public:
  // thread: the task thread for the client's own tasks (a "kelo_mqtt" thread of its own when
  // empty). servers: "host:port" texts tried in order. mqtt_timeout_ms: 0 means 5000. The three
  // credentials are used only when all three are given; without them the connection has no user
  // name, no password and no TLS.
  KeloSignalClient(std::shared_ptr<KeloThread> thread, const std::vector<std::string>& servers,
                   int max_streams, const char* device_id, const char* device_name, int mqtt_timeout_ms,
                   const char* user_name, const char* password, const char* ca_path, int force_login);
  // A client that was not stopped is stopped first, so no wrapper callback can reach a freed client.
  ~KeloSignalClient();
  KeloSignalClient(const KeloSignalClient&) = delete;
  KeloSignalClient& operator=(const KeloSignalClient&) = delete;

  void SetCallback(std::weak_ptr<KeloSignalClientCallback>&& callback) override;
  int StartSync() override;
  int SendMessage(const char* msg, int length, const char* target, const char* source, int type) override;
  std::string GetGwList() override;
  std::string GetLocalGwList() override;
  std::string GetGwInfo(const std::string& gwid) override;
  std::string GetGwVersion(const std::string& gwid) override;
  void ReportStatus(const char* status) override;
  void UpdateConnected(const std::string& session_id, const std::string& room_id, int64_t ftt, int width,
                       int height, const std::string& sdk_mode) override;
  void UpdateDisconnect(const std::string& session_id, const std::string& room_id, int width, int height,
                        const std::string& sdk_mode) override;
  void UpdateStates(const std::string& session_id, MediaInfo media_info, JitterNackSamples samples, int width,
                    int height, const std::string& room_id, const std::string& sdk_mode) override;
  void UpdateEvent(std::list<EventInfo>& events, const std::string& sdk_mode) override;
  int GetReportInterval() override;
  int GetMonitorInterval() override;
  // Safe on the task thread (the drain then runs at once); not from the wrapper's callbacks, whose
  // thread the MQTT connection's release waits for.
  int Stop() override;
  // Stores the state callback and its user pointer (both may be null).
  void SetStateCallback(void* user, SignalStateCallback callback);

  // The wrapper's callbacks (user pointer: the client).
  static int OnMqttEvent(void* user, const char* text, int length, int state);
  static void OnMqttMessage(void* user, const char* msg, int msg_length, const char* source,
                            int source_length, int type);
  static void OnMqttLog(void* user, const char* text, int level);

 private:
  int InitClient(int force_login);
  void CheckConnection();
  int SendRegistration();
  int32_t TakeRepeatTask();
  void RaiseState(int state, int length = 0, const char* text = nullptr);
  void HandleRegistrationReply(const std::string& body);
  void HandleGatewayList(const std::string& source, const std::string& body);
  void HandleGatewayInfo(const std::string& source, const std::string& body);
  void Forward(const char* msg, int msg_length, const char* source, int source_length, int type);
  // Sends the gateway-information request and waits for its reply; empty when none came.
  // timed_out tells whether the wait expired.
  std::string QueryGatewayInfo(const std::string& gwid, bool* timed_out);
  // Adds "DeviceID", "Timestamp", "DeviceType" and "Ver" to a report object.
  void FillReportHeader(cJSON* report, int64_t timestamp_ms);
  // The service's time in milliseconds: the monotonic clock plus report_fix_time.
  int64_t ReportTimeMs() const;
  // Sends a report object to "server" and returns the printed text.
  std::string SendReport(cJSON* report, int type);
  // Prints a report object, logs the text (multi-line, after log_prefix) and sends it to "server"
  // as a report, the text as printed even when printing gave nothing.
  void LogAndSendReport(cJSON* report, const char* log_prefix);

  std::string user_name_;
  std::string password_;
  std::string ca_path_;
  const char* user_name_ptr_ = nullptr;
  const char* password_ptr_ = nullptr;
  const char* ca_path_ptr_ = nullptr;

  std::atomic<int> stopped_{0};
  std::mutex registration_mutex_;
  std::condition_variable registration_cond_;
  bool registered_ = false;  // guarded by registration_mutex_

  std::string device_id_;
  std::string device_name_;
  std::vector<std::string> servers_;
  RegistrationItem registration_item_{};
  int mqtt_timeout_ms_ = 5000;

  std::mutex gw_list_mutex_;
  std::condition_variable gw_list_cond_;
  std::string gw_list_;           // guarded by gw_list_mutex_
  bool gw_list_arrived_ = false;  // guarded by gw_list_mutex_

  int force_login_ = 0;
  std::mutex callback_mutex_;
  std::weak_ptr<KeloSignalClientCallback> callback_;  // guarded by callback_mutex_

  std::atomic<int> report_interval_{60};
  std::atomic<int> monitor_interval_{2};
  std::atomic<int64_t> report_fix_time_{0};

  std::mutex session_mutex_;
  struct SessionStart {
    int64_t ms = 0;
    uint64_t order = 0;  // of the connect reports, the oldest first
  };
  std::map<std::string, SessionStart> session_start_ms_;  // guarded by session_mutex_
  uint64_t session_start_order_ = 0;                      // guarded by session_mutex_
  // The start time of a session's connect report into *stime; false when it has none. With forget
  // the session's entry goes (its disconnect report was sent).
  bool SessionStartMs(const std::string& session_id, bool forget, int64_t* stime);

  std::mutex state_callback_mutex_;
  SignalStateCallback state_callback_ = nullptr;  // guarded by state_callback_mutex_
  void* state_user_ = nullptr;                    // guarded by state_callback_mutex_

  std::atomic<bool> kicked_out_{false};
  int64_t start_time_ms_ = 0;
  std::atomic<int32_t> event_seq_{0};  // numbers the reported events

  std::mutex gw_info_mutex_;
  std::condition_variable gw_info_cond_;
  std::string gw_info_reply_;  // guarded by gw_info_mutex_

  std::mutex repeat_mutex_;
  int32_t repeat_task_id_ = -1;  // guarded by repeat_mutex_
  std::atomic<bool> connected_{false};
  std::shared_ptr<KeloThread> thread_;
};
