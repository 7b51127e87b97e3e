#pragma once
// The session manager of peer-to-peer mode: one sending engine with the local audio channel and
// one receiving engine per connection slot, all made at initialisation. This holds the set-up
// and teardown; connecting slots comes later.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IMediaObserver.h"
#include "manager/kelo_manager_interface.h"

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
  int32_t ConnectPeer(const std::string& gwid, const std::string& record_config, int32_t num,
                      const int32_t* streams_id, const int32_t* window_fds, int32_t engine_variant) override;
  void SetWindows(const int32_t* window_fds, void* const* windows, int32_t num) override;
  int32_t DisconnectPeer(const int32_t* window_fds, int32_t num) override;
  int32_t SendControlData(const std::string& gwid, const char* data, int32_t length,
                          const ControlDataOptions* options) override;
  int32_t SetRenderConfig(const int32_t* conn_fds, const int32_t* rotations, const int32_t* scales,
                          const int32_t* configs, int32_t num) override;
  int32_t AddExtensionRenderContent(int32_t conn_fd, int32_t value, void* content, int32_t a1, int32_t a2,
                                    int32_t a3, int32_t a4, int32_t a5, int32_t a6, int32_t a7, int32_t a8, int32_t a9) override;
  int32_t ModifyExtensionRenderContent(int32_t conn_fd, int32_t value1, int32_t value2, void* content, int32_t a1,
                                       int32_t a2, int32_t a3, int32_t a4, int32_t a5, int32_t a6, int32_t a7,
                                       int32_t a8, int32_t a9) override;
  void DeleteExtensionRenderContent(int32_t conn_fd, int32_t value) override;
  int32_t ExternAudioData(const std::string& gwid, const void* data, int32_t size, int32_t channels,
                          int32_t sample_rate) override;
  int32_t SendDigitalResizeDouble(const std::string& gwid, int32_t stream_id, int32_t x1, int32_t y1, int32_t x2,
                                  int32_t y2, int32_t x3, int32_t y3, int32_t x4, int32_t y4, int32_t width,
                                  int32_t height) override;
  int32_t SendDigitalResize(const std::string& gwid, int32_t stream_id, int32_t x1, int32_t y1, int32_t x2,
                            int32_t y2, int32_t width, int32_t height) override;
  int32_t UseExternalDecoder(bool on) override;
  int32_t StartMediaPush(int32_t conn_fd, const std::string& path) override;
  int32_t StopMediaPush(int32_t conn_fd) override;
  void OnSessionUpdate(const std::string& session_id, const std::string& gwid, int32_t stream_id) override;
  std::vector<std::pair<int32_t, int32_t>> GetGatewayStreams(const std::string& gwid) override;
  std::string GetGatewayMode(const std::string& gwid) override;

  // An engine's data channel drained below its send threshold: the application's threshold
  // callback gets the channel id up to its last "_".
  void onDataChannelSendThreshold(const char* userId, unsigned int threshold, void* userData) override;

  // The sending engine's URL of the scheduling server, built at initialisation.
  const std::string& rtc_server_url() const { return rtc_server_url_; }
  size_t receiving_engine_count() const { return down_pcs_.size(); }
  bool has_sending_engine() const { return up_pc_ != nullptr; }
  const std::vector<std::string>& slot_user_ids() const { return user_ids_; }

 private:
  struct IceServerEntry {
    std::string url;
    std::string username;
    std::string credential;
  };

  // Makes and configures every engine; 1, or 0xfefffffd when no scheduling host is known.
  int32_t CreateP2PManager();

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
  std::mutex init_mutex_;
  bool initialized_ = false;
  std::string extern_ip_;
  std::vector<IceServerEntry> ice_servers_;
  std::string rtc_server_url_;
};
