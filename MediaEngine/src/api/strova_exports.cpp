// The engine factories, DestroyStrovaEngine, the version getters and the process-wide setters.
#include <algorithm>
#include <string>

#include "engine/EngineRegistry.h"
#include "engine/EngineSettings.h"
#include "log/engine_log.h"
#include "rtc/peer_connection_interface.h"
#include "strova_api.h"

namespace {

// Used both for the factories' log line and as the result of GetStrovaVersion. It has static
// storage, so callers may keep that pointer while the library is loaded and must not free it.
const char kStrovaBuildText[] = "strova release2.4.0:db38728 2024/11/04-14:27:43";

// The first line prints a literal that is independent of kStrovaBuildText, so changing one does
// not change the other.
void logFactoryVersion(const char* factory) {
  STROVA_LOG_AS(strova::kLogInfo, factory,
                "sdkVersion: "
                    << "1.0.0.0");
  STROVA_LOG_AS(strova::kLogInfo, factory, "sdkVersion version: " << kStrovaBuildText);
}

// The common last step of the three factories. Exceptions from create() end here and become a null
// result, so they do not cross the C interface; callers have to check for null.
quvix::IMediaEngine* createEngine(const strova::EngineConfig& config) {
  try {
    return strova::EngineRegistry::instance().create(config);
  } catch (const std::exception& e) {
    STROVA_LOG_AS(strova::kLogError, "CreateStrovaEngine", "engine construction failed: " << e.what());
  } catch (...) {
    STROVA_LOG_AS(strova::kLogError, "CreateStrovaEngine", "engine construction failed");
  }
  return nullptr;
}

}  // namespace

extern "C" {

STROVA_API quvix::IMediaEngine* CreateStrovaEngine(bool dataDoubleTrans, int multiTransMode) {
  logFactoryVersion("CreateStrovaEngine");
  strova::EngineConfig config;
  config.p2p = false;
  config.mode = 0;
  config.data_double_trans = dataDoubleTrans;
  config.multi_trans_mode = multiTransMode;
  config.turn_mode = 0;
  return createEngine(config);
}

STROVA_API quvix::IMediaEngine* CreateStrovaEngineLumo(bool dataDoubleTrans, int multiTransMode,
                                                       int turnMode) {
  logFactoryVersion("CreateStrovaEngineLumo");
  STROVA_LOG_AS(strova::kLogInfo, "CreateStrovaEngineLumo",
                "RtcStreamConfig, data_doule_trans:" << dataDoubleTrans << ", multi_trans_mode:"
                                                     << multiTransMode << ", lumo_turn_mode:" << turnMode);
  strova::EngineConfig config;
  config.p2p = false;
  // Mode 1 sets this factory apart from CreateStrovaEngine, which passes 0 here and also fixes
  // turn_mode at 0.
  config.mode = 1;
  config.data_double_trans = dataDoubleTrans;
  config.multi_trans_mode = multiTransMode;
  config.turn_mode = turnMode;
  return createEngine(config);
}

STROVA_API quvix::IMediaEngine* CreateStrovaEngineP2P(uint8_t mode, int doubleTrans) {
  logFactoryVersion("CreateStrovaEngineP2P");
  strova::EngineConfig config;
  config.p2p = true;
  config.mode = mode;
  // Any nonzero value turns the option on, so 1, 2 and -1 all give true.
  config.data_double_trans = doubleTrans != 0;
  config.multi_trans_mode = 0;
  config.turn_mode = 0;
  return createEngine(config);
}

STROVA_API void DestroyStrovaEngine(quvix::IMediaEngine* engine) {
  STROVA_LOG_AS(strova::kLogInfo, "DestroyStrovaEngine",
                "DestroyStrovaEngine begin! mediaEngine: " << static_cast<const void*>(engine));
  // A null engine is accepted: only the begin and end lines are logged.
  if (engine != nullptr) {
    try {
      strova::EngineRegistry::instance().destroy(engine);
    } catch (...) {
      // The failure is swallowed and the end line below is still written, so that line alone does
      // not prove that the teardown succeeded.
      STROVA_LOG_AS(strova::kLogError, "DestroyStrovaEngine", "engine teardown failed");
    }
  }
  STROVA_LOG_AS(strova::kLogInfo, "DestroyStrovaEngine",
                "DestroyStrovaEngine end! mediaEngine: " << static_cast<const void*>(engine));
}

STROVA_API const char* GetNodrixVersion() { return rtc::PeerConnectionInterface::Version(); }

STROVA_API const char* GetStrovaVersion() { return kStrovaBuildText; }

// The level is stored without a range check, and getLogLevel returns the same number.
STROVA_API void RtcSetLogLevel(int level) { strova::g_logLevel.store(level); }

STROVA_API int getLogLevel() { return strova::g_logLevel.load(); }

STROVA_API int RtcSetPortRange(uint16_t minPort, uint16_t maxPort) {
  // The ports are promoted to int, so the subtraction cannot wrap. The smallest accepted distance
  // is 100: 10000 to 10100 passes, while 10000 to 10099 gives 99 and is refused.
  if (minPort < maxPort && maxPort - minPort > 99) {
    // The mutex must be held while the settings reference is used. Writing both ports under one
    // lock keeps a reader that takes the same mutex from seeing a new minimum with an old maximum.
    std::lock_guard<std::mutex> lock(strova::registryMutex());
    strova::EngineSettings& settings = strova::engineSettingsLocked();
    settings.min_port = minPort;
    settings.max_port = maxPort;
    STROVA_LOG_AS(strova::kLogInfo, "RtcSetPortRange",
                  "RtcSetPortRange succ, min_port=" << minPort << ", max_port=" << maxPort);
    return 0;
  }
  STROVA_LOG_AS(strova::kLogInfo, "RtcSetPortRange",
                "RtcSetPortRange failed, max_port must > min_port + 100");
  // A refused range leaves the earlier settings untouched.
  return -1;
}

STROVA_API int RtcSetFecRate(int upRate, int downRate) {
  STROVA_LOG_AS(strova::kLogInfo, "RtcSetFecRate",
                "RtcSetFecRate up_fec_rate:" << upRate << " down_fec_rate:" << downRate);
  // Out-of-range rates are corrected, not refused: 150 becomes 100 and -5 becomes -1. The log line
  // above shows the values as passed in.
  const int up = std::clamp(upRate, -1, 100);
  const int down = std::clamp(downRate, -1, 100);
  strova::g_upFecRate.store(up);
  strova::g_downFecRate.store(down);
  // Only the upward rate in effect is returned; a corrected downward rate is not reported to the
  // caller.
  return up;
}

STROVA_API void RtcSetDecodeConfig(int hwAcc) {
  std::lock_guard<std::mutex> lock(strova::registryMutex());
  strova::engineSettingsLocked().hw_acc = hwAcc;
  STROVA_LOG_AS(strova::kLogInfo, "RtcSetDecodeConfig", "RtcSetDecodeConfig succ, hw_acc=" << hwAcc);
}

STROVA_API void RtcSetUsePingTest(bool usePingTest) {
  {
    // The inner block releases the mutex before the log line is written.
    std::lock_guard<std::mutex> lock(strova::registryMutex());
    strova::engineSettingsLocked().use_ping_test = usePingTest;
  }
  STROVA_LOG_AS(strova::kLogInfo, "RtcSetUsePingTest",
                "RtcSetUsePingTest, use_ping_test=" << (usePingTest ? 1 : 0));
}

// The argument is ignored and no setting changes; an engine gets this option from the arguments of
// its factory.
STROVA_API void RtcSetDataChannelDoubleTrans(int) {
  STROVA_LOG_AS(strova::kLogInfo, "RtcSetDataChannelDoubleTrans", "RtcSetDataChannelDoubleTrans, deprecated");
}

STROVA_API void RtcSetMediaMultiTrans(int) {
  STROVA_LOG_AS(strova::kLogInfo, "RtcSetMediaMultiTrans", "RtcSetMediaMultiTrans, deprecated");
}

STROVA_API void RtcLumoSetTurnMode(int) {
  STROVA_LOG_AS(strova::kLogInfo, "RtcLumoSetTurnMode", "RtcLumoSetTurnMode deprecated");
}

STROVA_API void RtcSetDefaultTurnRelay(const char* host, uint16_t port, const char* username,
                                       const char* credential) {
  // The null test must come before host[0] is read. The user name and credential may be empty
  // texts but not null.
  if (host == nullptr || host[0] == '\0' || port == 0 || username == nullptr || credential == nullptr) {
    STROVA_LOG_AS(strova::kLogError, "RtcSetDefaultTurnRelay", "RtcSetDefaultTurnRelay failed, param error");
    return;
  }
  strova::setP2PTurnRelay(host, port, username, credential);
  // The credential is a secret: only the host and port are logged.
  STROVA_LOG_AS(strova::kLogInfo, "RtcSetDefaultTurnRelay",
                "RtcSetDefaultTurnRelay host=" << host << ", port=" << port);
}

STROVA_API void RtcSetLumoTurnHost(const char* host) {
  // An empty host does not clear an earlier one; the call returns before anything is changed.
  if (host == nullptr || host[0] == '\0') {
    STROVA_LOG_AS(strova::kLogError, "RtcSetLumoTurnHost", "RtcSetLumoTurnHost failed, param error");
    return;
  }
  strova::setLumoTurnHost(host);
  STROVA_LOG_AS(strova::kLogInfo, "RtcSetLumoTurnHost", "RtcSetLumoTurnHost host=" << host);
}

}  // extern "C"
