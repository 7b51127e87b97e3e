// The local bind list and the connect() of the MQTT library's sockets.
//
// The hook runs on the MQTT library's threads, inside the library's own locks, so it takes only
// its own leaf lock (never the wrapper's client lock, which a send holds while it calls into the
// library) and logs after releasing it.
#include "signal/kmqtt_bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "signal/kmqtt_log.h"
#include "signal/kmqtt_paho_wait.h"
#include "signal/kmqtt_wrapper.h"

namespace {

// Shorter addresses than this are ignored (the entry is connected unbound but still counted).
constexpr std::size_t kMinBindAddressLength = 7;

struct BindState {
  bool armed = false;
  in_addr server_addr{};
  in_port_t server_port = 0;  // network order
  std::string server_text;
  std::vector<KmqttBindEntry> list;
  std::size_t index = 0;
};

std::mutex g_bind_mutex;
BindState g_bind;  // guarded by g_bind_mutex

// True when the socket is an IPv4 connection to the armed server; then *entry is the entry of this
// attempt and the index has moved on to the next one.
bool TakeEntry(const sockaddr* to, socklen_t length, KmqttBindEntry* entry, std::size_t* next,
               std::size_t* size, std::string* server) {
  if (!to || length < static_cast<socklen_t>(sizeof(sockaddr_in)) || to->sa_family != AF_INET) return false;
  sockaddr_in target;
  std::memcpy(&target, to, sizeof(target));
  std::lock_guard<std::mutex> lock(g_bind_mutex);
  if (!g_bind.armed || g_bind.list.empty()) return false;
  if (target.sin_addr.s_addr != g_bind.server_addr.s_addr || target.sin_port != g_bind.server_port)
    return false;
  *entry = g_bind.list[g_bind.index];
  g_bind.index = (g_bind.index + 1) % g_bind.list.size();
  *next = g_bind.index;
  *size = g_bind.list.size();
  *server = g_bind.server_text;
  return true;
}

// Binds the socket to the entry's address and port. A fixed port may still be held by the previous
// connection from it (TIME_WAIT), hence SO_REUSEADDR.
bool BindSocket(int fd, const KmqttBindEntry& entry) {
  sockaddr_in local;
  std::memset(&local, 0, sizeof(local));
  local.sin_family = AF_INET;
  local.sin_port = htons(entry.port);
  if (inet_pton(AF_INET, entry.address.c_str(), &local.sin_addr) != 1) return false;
  if (entry.port != 0) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  return bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
}

}  // namespace

std::vector<KmqttBindEntry> KmqttMakeBindList(const char* const* addresses, const int* ports, int count) {
  std::vector<KmqttBindEntry> list;
  if (!addresses || count <= 0) return list;
  list.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* address = addresses[i];
    if (!address || std::strlen(address) < kMinBindAddressLength) continue;
    list[i].has_address = true;
    list[i].address = address;
    list[i].port = static_cast<uint16_t>(static_cast<unsigned int>(ports ? ports[i] : 0) & 0xFFFFu);
  }
  return list;
}

void KmqttBindArm(const std::string& server_ip, const std::string& server_port,
                  std::vector<KmqttBindEntry> list) {
  BindState state;
  state.armed = inet_pton(AF_INET, server_ip.c_str(), &state.server_addr) == 1;
  state.server_port = htons(static_cast<uint16_t>(std::atoi(server_port.c_str())));
  state.server_text = server_ip;
  state.list = std::move(list);
  std::lock_guard<std::mutex> lock(g_bind_mutex);
  g_bind = std::move(state);
}

void KmqttBindDisarm() {
  BindState empty;
  std::lock_guard<std::mutex> lock(g_bind_mutex);
  std::swap(g_bind, empty);
}

// Called by the MQTT library in place of connect().
extern "C" int kmqtt_bound_connect(int fd, const struct sockaddr* to, socklen_t length) {
  KmqttBindEntry entry;
  std::size_t next = 0;
  std::size_t size = 0;
  std::string server;
  if (TakeEntry(to, length, &entry, &next, &size, &server)) {
    KMQTT_log(KMQTT_LOG_ERROR, "mqtt:MQTTProtocol_connect %s %d\n",
              entry.has_address ? entry.address.c_str() : "(null)", entry.port);
    if (entry.has_address && !BindSocket(fd, entry)) {
      // The attempt goes on from an address the system chooses.
      KMQTT_log(KMQTT_LOG_ERROR, "mqtt:local bind error addreess %s, %s:%d", server.c_str(),
                entry.address.c_str(), entry.port);
    }
    KMQTT_log(KMQTT_LOG_ERROR, "mqtt:MQTTProtocol_connect current %d size %d\n", static_cast<int>(next),
              static_cast<int>(size));
  }
  KmqttNoteConnect(fd, KmqttConnectStep::kStarting);
  const int rc = connect(fd, to, length);
  const int error = errno;
  KmqttNoteConnect(fd,
                   rc != 0 && error == EINPROGRESS ? KmqttConnectStep::kUnderWay : KmqttConnectStep::kEnded);
  errno = error;
  return rc;
}
