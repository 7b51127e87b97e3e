#pragma once
// A socket.io client (Engine.IO 4 / socket.io 5 over WebSocket, plain or TLS) for one server address.
//
// Threads: each client owns one network thread. Every listener, event handler and acknowledgement runs on
// it; the other calls are accepted from any thread. Destroying the client (or sync_close) closes the
// connection and returns only after the network thread has ended; no callback runs afterwards and pending
// acknowledgements are never delivered. That wait is impossible on the network thread itself: there
// sync_close is refused with an error, and the destructor logs an error and lets the thread end by itself
// after the running callback returns (no further callback runs).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sio/message.h"
#include "sio/socket.h"

namespace sio {

namespace detail {
class client_core;
}

// TLS settings of a TLS client. Certificates and host names are checked unless verify_peer is false,
// which is logged as a warning at every connect.
struct tls_options {
  bool verify_peer = true;
  std::string ca_file;  // PEM file of trusted CAs; empty: the system's store
};

enum class close_reason {
  normal,  // close() was called
  drop,    // the connection was lost and no reconnection follows
};

class client {
 public:
  enum class transport_kind { plain, tls };

  // ws:// for plain, wss:// (TLS 1.2 or newer) for tls, whatever the scheme of the address.
  explicit client(transport_kind kind = transport_kind::plain);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  bool is_tls() const;
  void set_tls_options(const tls_options& options);  // used from the next connection attempt on

  // Reconnection: the first attempt waits delay_ms, each further one 1.5 times longer, up to max_delay_ms.
  // attempts < 0 means no limit, 0 means no reconnection. Defaults: 3000, 7000, unlimited.
  void set_reconnect_delay(unsigned delay_ms);
  void set_reconnect_delay_max(unsigned max_delay_ms);
  void set_reconnect_attempts(int attempts);

  // Listeners (set before connect; a later change applies to the next call).
  using con_listener = std::function<void()>;
  using close_listener = std::function<void(close_reason reason)>;
  // attempts: reconnection attempts made so far; delay_ms: the wait before the one now scheduled.
  using reconnect_listener = std::function<void(unsigned attempts, unsigned delay_ms)>;
  using socket_listener = std::function<void(const std::string& nsp)>;
  void set_open_listener(con_listener l);             // the transport opened (Engine.IO handshake done)
  void set_fail_listener(con_listener l);             // gave up: unusable address or attempts used up
  void set_close_listener(close_listener l);          // close() or a final drop
  void set_reconnecting_listener(con_listener l);     // a reconnection attempt starts
  void set_reconnect_listener(reconnect_listener l);  // a reconnection attempt is scheduled
  void set_socket_open_listener(socket_listener l);   // the server accepted a namespace
  void set_socket_close_listener(socket_listener l);  // a namespace closed (server or connection loss)
  void clear_listeners();

  // Connects to the host and port of url (http(s)://host[:port][/path]; the path is ignored), binding
  // the local end to local_ip:local_port when local_ip is not empty (port 0: any port). Extra query keys
  // are percent-encoded after the protocol's own. Returns false, and calls the fail listener on the
  // network thread, for an unusable address; false without a listener call while a connection is already
  // running or after sync_close.
  bool connect(const std::string& url, const std::string& local_ip = std::string(), uint16_t local_port = 0,
               const std::map<std::string, std::string>& query = {});

  // The socket of a namespace ("/" by default), made on first use; its CONNECT goes out after every
  // transport open, reconnections included. nullptr for a namespace that is not "/..." or holds a ','.
  socket_ptr socket(const std::string& nsp = "/");

  // Closes the connection without waiting (a back-off in progress is cancelled, nothing reconnects);
  // socket-close and close(normal) follow on the network thread.
  void close();

  // Closes and waits until the network thread has ended; no callback runs afterwards. Refused (returns
  // false, *error set, an error logged) when called on the network thread. The client cannot connect again.
  bool sync_close(std::string* error = nullptr);

  // The transport is open (Engine.IO handshake done).
  bool opened() const;

 private:
  std::shared_ptr<detail::client_core> core_;
};

}  // namespace sio
