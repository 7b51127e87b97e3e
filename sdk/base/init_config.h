#pragma once
// The configuration record: what the JSON configuration of the initialisation holds once it is
// parsed and checked (api/init_config_parser.h).
#include <cstdint>
#include <string>
#include <vector>

// The most streams (connection slots) a configuration may ask for; each slot has its own state.
constexpr int32_t kMaxStreamsLimit = 256;

// One MQTT access server.
struct ServerAddress {
  std::string host;
  int32_t port = 0;
};

// One TURN server: "url;username;credential" in the configuration.
struct TurnServer {
  std::string url;
  std::string username;
  std::string credential;
};

struct InitConfig {
  std::string device_id;
  std::string device_name;
  int32_t max_streams = 8;
  std::string cloud_mode;
  std::vector<ServerAddress> server_list;
  std::string sdk_mode = "server";
  int32_t ice_timeout = 10000;
  int32_t mqtt_timeout = 0;
  int32_t log_enable = 0;
  int32_t log_update = 1;
  int32_t data_transport = 0;
  std::string password;
  std::string certificate;
  std::string projectid;
  int32_t app_id = 1111;
  int32_t monitor_enable = 0;
  std::string monitor_host;
  std::string monitor_port;
  std::string monitor_job;
  std::string file_path;
  std::string rtsp_path;
  std::string push_path;
  std::string rtc_server_ip;
  int32_t rtc_server_port = 0;
  int32_t latency_mode = 1;
  std::string vip;
  std::string nip;
  std::string local_ip;
  std::string extern_ip;
  int32_t min_port = 50000;
  int32_t max_port = 50100;
  std::vector<TurnServer> turn;
  std::string audio_record;
  std::string audio_play;
  std::string output_path;  // "logs/" after parsing when the key is absent
  int32_t audio_enable = 0;
  int32_t audio_receive = 1;
  // Whether the configuration names "audio_enable" and "audio_receive" (peer-to-peer mode, which
  // applies neither, says so).
  bool audio_enable_given = false;
  bool audio_receive_given = false;
  int32_t auto_permission = 1;
  int32_t play_mode = 0;
  int32_t decode_hw_acc = 0;
  int32_t disable_up_sample = 0;
  std::string config_json;  // the whole configuration text, stored by the initialisation
  int32_t ping_test = 0;
  int32_t fec_enable = 0;
  int32_t up_fec_rate = 0;
  int32_t down_fec_rate = 0;
  int32_t audio_external = 0;
  int32_t dc_double_trans_enable = -1;  // completed by CheckInitConfig
  int32_t media_trans_mode = 0;         // at most 3 after CheckInitConfig
  int32_t force_login = 0;
};
