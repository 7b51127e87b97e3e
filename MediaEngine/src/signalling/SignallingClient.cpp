// The signalling client's record, its setters and rotation over local addresses, Join and the
// host-name check.
#include "signalling/SignallingClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>

#include "engine/EngineEventTable.h"
#include "log/engine_log.h"
#include "sio/log.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {
namespace {

// The socket.io client's own lines go to the engine log.
void forwardSioLog(void*, sio::log_level level, const char* line) {
  const int engineLevel = level == sio::log_level::error     ? kLogError
                          : level == sio::log_level::warning ? kLogWarn
                                                             : kLogInfo;
  if (!logEnabled(engineLevel)) return;
  // The line names the client's own statement, so that the session library limits each of its
  // sites apart (a server's flood of unknown events holds back only the lines of that site).
  const char* file = nullptr;
  int siteLine = 0;
  sio::log_site(&file, &siteLine);
  emitLogLine(engineLevel, file ? file : __FILE__, file ? siteLine : __LINE__, "sio", line);
}

void installSioLogOnce() {
  static std::once_flag once;
  std::call_once(once, [] { sio::set_log_sink(forwardSioLog, nullptr); });
}

}  // namespace

int64_t getSteadyTimeMs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000000;
}

SignallingClient::SignallingClient(const std::string& userSig, uint32_t sdkAppId, const std::string& roomId,
                                   const std::string& userId, int mode, int autoRecord, bool invisibility,
                                   const std::string& scheduleUrls, const std::string& version)
    : m_userSig(userSig),
      m_sdkAppId(sdkAppId),
      m_roomId(roomId),
      m_userId(userId),
      m_version(version),
      m_schedueUrl(splitAddressList(scheduleUrls)),
      m_mode(mode),
      m_autoRecord(autoRecord),
      m_invisibility(invisibility),
      m_lastStatsTime(getSteadyTimeMs()) {
  installSioLogOnce();
}

SignallingClient::~SignallingClient() {
  LOG_INFO("begin");
  abortWaitingRequests();
  if (m_client) closeSocketIo(true);
  LOG_INFO("end");
}

void SignallingClient::setLocalAddr(const std::vector<std::string>& addrs, uint16_t port) {
  for (const auto& addr : addrs) LOG_INFO("local ip:" << addr << " local port:" << port);
  m_localAddrs = addrs;
  m_localPort = port;
}

void SignallingClient::setMediaState(int state) {
  LOG_INFO("media state:" << m_mediaState.load() << " to " << state);
  m_mediaState = state;
}

void SignallingClient::setSignalUrls(const std::string& urls) {
  LOG_INFO("signalUrls:" << urls);
  m_signllingUrls.clear();
  for (const auto& piece : splitAddressList(urls)) m_signllingUrls.push_back(withSignalScheme(piece));
  m_useSignalUrlDirect = !m_signllingUrls.empty();
}

void SignallingClient::setLumoData(const std::string& data) {
  LOG_INFO("lumoData:" << maskSecret(data));
  m_lumoData = data;
}

std::string SignallingClient::nextLocalAddr() {
  std::string addr;
  int index = m_localAddrIndex.load();
  const int size = static_cast<int>(m_localAddrs.size());
  if (index >= 0 && index < size) addr = m_localAddrs[index++];
  if (index >= size) index = 0;
  m_localAddrIndex = index;
  return addr;
}

std::string SignallingClient::mediaServer() const {
  std::lock_guard<std::mutex> lock(m_mediaServerMutex);
  return m_mediaServer;
}

void SignallingClient::setMediaServer(const std::string& address) {
  std::lock_guard<std::mutex> lock(m_mediaServerMutex);
  m_mediaServer = address;
}

void SignallingClient::report(const EngineEvent& event) {
  if (m_observer) observer()->onEvent(event);
}

bool SignallingClient::Join() {
  if (m_joined.load() || !m_client) return false;
  if (m_observer) observer()->onSignalingState(1);
  m_lastReconnectTime = getSteadyTimeMs();
  m_left = false;
  const std::string localIp = nextLocalAddr();
  LOG_INFO("use local ip:" << localIp << " to connect:" << m_signalUrl
                           << " roomId:" << logtext::Outside(m_roomId));
  m_client->connect(m_signalUrl, localIp, m_localPort);
  const UrlParts parts = parseUrl(m_signalUrl);
  parsDns(parts.host, static_cast<uint16_t>(parts.port));
  return true;
}

bool SignallingClient::parsDns(const std::string& host, uint16_t port) {
  LOG_INFO("getaddrinfo begin, requstUrl:" << host << ":" << port
                                           << " userId:" << logtext::OutsideId(m_userId, 2)
                                           << " roomId:" << logtext::OutsideShare(m_roomId, 2));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results);
  bool ok = rc == 0;
  if (!ok) {
    if (m_observer) {
      EngineEvent event(EV_SIGNAL_DNS_ERROR);
      event.setAttr("url", host);
      event.setAttr("port", static_cast<int>(port));
      event.setAttr("err_msg", "DNS Error");
      event.setLevel(4);
      observer()->onEvent(event);
    }
  } else {
    if (results) {
      char text[INET6_ADDRSTRLEN] = {0};
      const void* addr =
          results->ai_family == AF_INET6
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(results->ai_addr)->sin6_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(results->ai_addr)->sin_addr);
      inet_ntop(results->ai_family, addr, text, sizeof(text));
      LOG_INFO("host:" << host << "getaddrinfo server ip " << text << ":" << port);
      ::freeaddrinfo(results);
    }
  }
  LOG_INFO("getaddrinfo end, requstUrl:" << host << " userId:" << logtext::OutsideId(m_userId, 2)
                                         << " roomId:" << logtext::OutsideShare(m_roomId, 2));
  return ok;
}

}  // namespace strova
