// Initialisation and shut-down of the library, and its reaction to the signal client's states.
#include <chrono>
#include <vector>

#include "api/export_frame.h"
#include "api/init_config_parser.h"
#include "base/service_defaults.h"
#include "common/crash_handler.h"
#include "common/free_memory.h"
#include "common/kelo_thread.h"
#include "common/log_site_limit.h"
#include "common/sha256.h"
#include "common/system_helpers.h"
#include "common/text_helpers.h"
#include "common/version_info.h"
#include "kelo_remote.h"
#include "log_text.h"
#include "manager/p2p/kelo_manager.h"
#include "manager/server/kelo_manager_server.h"
#include "signal/kelo_signal_client.h"

#include <cjson/cJSON.h>

namespace {

void DestroyLibrary();

// Completes the configuration for public cloud mode; true when the mode is public.
bool CompleteForCloudMode(InitConfig& config) {
  SdkLogger& logger = SdkLogger::Instance();
  if (config.cloud_mode != "public") {
    if (!config.password.empty() || !config.certificate.empty()) {
      KELO_LOG_TAG_OWN(kLogWarning, LogTag::kInit,
                       "private mode: the configured password and certificate are not used");
    }
    config.password.clear();
    config.certificate.clear();
    logger.set_app_id(config.app_id);
    return false;
  }
  const ServerAddress server_a{DefaultAccessServerHostA(), kDefaultAccessServerPort};
  const ServerAddress server_b{DefaultAccessServerHostB(), kDefaultAccessServerPort};
  if (config.server_list.empty()) {
    config.server_list = {server_a, server_b};
  } else if (!IsAllowedHostName(config.server_list.front().host)) {
    KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "The configured domain name format is illegal.");
    config.server_list.push_back(server_a);
    config.server_list.push_back(server_b);
  }
  if (config.sdk_mode != "server2" && (config.rtc_server_ip.empty() || config.rtc_server_port == 0)) {
    config.rtc_server_ip = DefaultSchedulingServerHost();
    config.rtc_server_port = kDefaultSchedulingServerPort;
  }
  config.password = Sha256Base64(config.password.c_str());
  logger.set_app_id(ProjectIdToNumber(config.projectid.c_str()));
  logger.set_report_upload(true);
  return true;
}

// Creates the manager of the configured mode on "kelo_globle"; the mode text, or "" when a
// manager still exists.
std::string InitManagerTask(const InitConfig& config) {
  if (CurrentManager()) return std::string();
  if (config.sdk_mode == "p2p") {
    ExchangeManager(std::make_shared<KeloManager>());
    return "p2p";
  }
  ExchangeManager(std::make_shared<KeloManagerServer>());
  return config.sdk_mode == "server" ? "server" : "server2";
}

int DestroyTask() {
  auto manager = CurrentManager();
  if (manager) {
    manager->DisconnectPeer(nullptr, 0);
    manager->Destroy();
  }
  // The library's reference goes under the state lock; the object itself goes with the last copy,
  // outside it.
  ExchangeManager(nullptr).reset();
  manager.reset();
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kDisconnect, "[CALL]KELO_destroy, succ");
  return KELO_OK;
}

void OnSignalStateTask(int state) {
  // The application hears every state the client reports, its "registered" report included.
  const SignalStateCallbackPair cb = CurrentSignalStateCallback();
  if (cb.fn) cb.fn(cb.user_data, state);
  if (auto manager = CurrentManager()) {
    // The manager follows the MQTT link so that its diagnosis reads the real state.
    if (state == kSignalLost) manager->SetSignalFlag(0);
    if (state == kSignalConnected || state == kSignalRegistered) manager->SetSignalFlag(1);
  }
  if (state == kSignalKickedOut) {
    KELO_LOG_OWN(kLogError, "[CALL]KELO_onSignalStateCB, mqtt kickout, need Stop sdk");
    KELO_destroy();
  } else if (state == kSignalRefused) {
    KELO_LOG_OWN(kLogError, "[CALL]KELO_onSignalStateCB, device_id or password is incorrect");
    KELO_destroy();
  }
}

// The signal client's state callback: hands the state to "kelo_globle" and returns at once. The
// delayed form queues even when the client reports from "kelo_globle" itself, so the handler never
// runs (and never destroys the library) inside one of the client's own tasks.
void SignalStateHook(void* /*user*/, int state, int /*length*/, const char* /*text*/) {
  g_globle_thread->ASync([state] { OnSignalStateTask(state); }, 0, "KELO_onSignalStateCB:118");
}

// Releases a parsed configuration document on every path.
struct JsonRoot {
  cJSON* root = nullptr;
  ~JsonRoot() { cJSON_Delete(root); }
};

// The lines logged while the configuration is read wait for it to say whether there are log files:
// a configuration that turns file logging on gets them in "RunInfo.txt" under the folder in force
// before it was read, one with "log_enable" 0 creates no file. A configuration that cannot be used
// has them, its reason among them, written to "RunInfo.txt" all the same, and the file is closed
// again before the call returns: no session follows that would log into it.
class HeldConfigLines {
 public:
  HeldConfigLines() { SdkLogger::Instance().HoldFileLines(); }
  // Every return before Accepted is a refused configuration.
  ~HeldConfigLines() {
    if (ended_) return;
    SdkLogger::Instance().EndHeldFileLines(true);
    SdkLogger::Instance().CloseFiles();
  }
  HeldConfigLines(const HeldConfigLines&) = delete;
  HeldConfigLines& operator=(const HeldConfigLines&) = delete;
  void Accepted(bool file_logging) {
    ended_ = true;
    SdkLogger::Instance().EndHeldFileLines(file_logging);
  }

 private:
  bool ended_ = false;
};

int InitJsonLocked(const char* json) {
  SdkLogger& logger = SdkLogger::Instance();
  HeldConfigLines held;
  InitConfig config;
  JsonRoot parsed;
  int rc = ParseInitConfig(&parsed.root, json, config);
  if (rc < 0) return rc;
  rc = CheckInitConfig(config);
  if (rc < 0) return rc;

  config.config_json = json;
  held.Accepted(config.log_enable > 0);
  logger.SetLogDir(config.output_path);
  logger.set_report_upload(config.log_update != 0);
  logger.SetMode(config.log_enable);
  const bool is_public = CompleteForCloudMode(config);
  VersionInfo::Instance().Init();  // filled and printed at every initialisation
  logger.set_data_transport(config.data_transport);

  std::string client_id = config.device_id;
  if (is_public && !config.projectid.empty()) client_id = config.projectid + "/" + config.device_id;

  const std::string mode =
      g_globle_thread->Sync([config] { return InitManagerTask(config); }, "KELO_initJson:282", std::string());
  if (mode.empty()) {
    KELO_LOG_OWN(kLogWarning, "[CALL]KELO_initJson, repeat init, skip, g_manager didn't destory.");
    return KELO_ERR_REPEAT_INIT;
  }
  g_init_flag.exchange(true);
  auto manager = CurrentManager();
  if (!manager) {
    // A kick-out handled on "kelo_globle" meanwhile already destroyed what this call made.
    KELO_LOG_OWN(kLogError, "[CALL]KELO_initJson, start sync failed, ret=-100");
    return KELO_ERR_SIGNAL_START;
  }

  auto client = CurrentSignalClient();
  if (!client) {
    std::vector<std::string> servers;
    for (const ServerAddress& server : config.server_list) {
      servers.push_back(server.host + ":" + std::to_string(server.port));
    }
    client = std::make_shared<KeloSignalClient>(
        g_globle_thread, servers, config.max_streams, client_id.c_str(), config.device_name.c_str(),
        config.mqtt_timeout, config.device_id.c_str(), config.password.c_str(), config.certificate.c_str(),
        config.force_login);
    client->SetStateCallback(nullptr, &SignalStateHook);
    ExchangeSignalClient(client);
  }
  if (is_public) manager->SetRtcSignal(config.password);
  manager->SetSignalClient(client);
  client->SetCallback(std::weak_ptr<KeloSignalClientCallback>(manager));

  const int start = client->StartSync();
  if (start < 0) {
    client.reset();
    manager.reset();
    DestroyLibrary();
    KELO_LOG_OWN(kLogError, "[CALL]KELO_initJson, start sync failed, ret=" << start);
    return KELO_ERR_SIGNAL_START;
  }
  const int result = manager->InitJson(client_id.c_str(), config);
  client.reset();
  manager.reset();
  if (result < 0) DestroyLibrary();
  // The configuration as cJSON prints it: its line breaks are its own, its texts escaped.
  KELO_LOG_TAG_MULTILINE(kLogKey, LogTag::kInit,
                         "[CALL]KELO_initJson, MODE="
                             << (is_public ? "public" : "private") << ", sdkmode=" << logtext::Escaped(mode)
                             << ", config=" << MaskPassword(config.config_json) << ", ret=" << result);
  return result;
}

// True, with its line logged, while a session runs.
bool RepeatInit() {
  if (!g_init_flag.load()) return false;
  KELO_LOG_OWN(kLogWarning, "[CALL]KELO_initJson, repeat init, skip");
  return true;
}

// Reads a configuration file and initialises from it; the call line names KELO_init.
int InitFromFile(const std::string& path) {
  InstallCrashHandler("dumpfile");
  const std::string text = SdkLogger::Instance().ReadFileText(path);
  const int result = KELO_initJson(text.c_str());
  KELO_LOG_TAG_MULTILINE(kLogKey, LogTag::kInit,
                         "[CALL]KELO_init, load " << logtext::Escaped(path) << ", config= "
                                                  << MaskPassword(text) << ", ret= " << result);
  return result;
}

}  // namespace

KELO_API const char* KELO_getVersion(void) { return kSdkVersion; }

KELO_API int KELO_init(void) { return InitFromFile("./config.json"); }

KELO_API int KELO_initJsonPath(const char* path) {
  if (NullParam("KELO_initJsonPath", "path", path)) return KELO_ERR_NULL_PARAM;
  return InitFromFile(path);
}

KELO_API int KELO_initJson(const char* json) {
  if (NullParam("KELO_initJson", "json", json)) return KELO_ERR_NULL_PARAM;
  if (RepeatInit()) return KELO_ERR_REPEAT_INIT;
  std::lock_guard<std::mutex> lock(g_init_mutex);
  // A call that waited for the lock while another initialised must not touch that session's log
  // files (the configuration's lines are held, and a refused one closes the files).
  if (RepeatInit()) return KELO_ERR_REPEAT_INIT;
  try {
    return InitJsonLocked(json);
  } catch (const std::exception& e) {
    // Nothing may leave the library: a failure inside becomes a failed start.
    KELO_LOG_OWN(kLogError, "[CALL]KELO_initJson, exception: " << e.what());
    DestroyLibrary();
    return KELO_ERR_SIGNAL_START;
  }
}

namespace {

// Ends the session; the log files stay open (the initialisation's failure paths log after it).
void DestroyLibrary() {
  if (auto client = ExchangeSignalClient(nullptr)) {
    client->Stop();
    client.reset();
    KELO_LOG_OWN(kLogWarning, "[CALL]KELO_destroy, signal client succ");
  }
  if (!g_init_flag.load()) {
    KELO_LOG_OWN(kLogWarning, "[CALL]KELO_destroy, not init, skip");
    return;
  }
  if (CurrentManager()) {
    g_globle_thread->Sync([] { return DestroyTask(); }, "KELO_destroy:750", -1);
  } else {
    KELO_LOG_OWN(kLogWarning, "[CALL]KELO_destroy, already destroyed");
  }
  g_init_flag.exchange(false);
  // The session's threads have ended: what they freed goes back to the system, not kept for the
  // next session, whose threads would allocate in other arenas beside it.
  const auto trim_start = std::chrono::steady_clock::now();
  const int64_t returned = ReturnFreeMemory();
  const auto trim_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - trim_start);
  KELO_LOG_OWN(kLogInfo, "[CALL]KELO_destroy, free memory returned to the system: "
                             << returned / 1024 << " KiB in " << trim_ms.count() << " ms");
  // The next session counts its repeated lines from nothing.
  ForgetRepeatedLines();
}

}  // namespace

// The application's end of the session also closes the log files: nothing of the library stays
// open until the next initialisation.
KELO_API void KELO_destroy(void) {
  DestroyLibrary();
  // The counts of the lines the log sites held back reach the files before they close.
  FlushLogSites();
  SdkLogger::Instance().CloseFiles();
}
