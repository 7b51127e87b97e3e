#pragma once
// The WebSocket transport under the socket.io client, and the event loop of the client's network thread.
// Kept free of websocketpp and asio so that only the two transport sources compile them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sio {
namespace detail {

struct tls_settings {
  bool verify_peer = true;
  std::string ca_file;  // empty: the system's default store
};

struct connect_target {
  std::string uri;       // ws(s)://host:port/socket.io/?...
  std::string host;      // expected certificate name (DNS name or IP literal)
  std::string local_ip;  // empty: no binding
  uint16_t local_port = 0;
  tls_settings tls;  // used by the TLS transport only
};

// Receives what happens on the connection opened with a generation number; runs on the loop thread.
class transport_listener {
 public:
  virtual ~transport_listener() = default;
  virtual void on_transport_open(uint64_t gen) = 0;
  virtual void on_transport_message(uint64_t gen, std::string text) = 0;
  virtual void on_transport_fail(uint64_t gen, const std::string& why) = 0;   // never opened
  virtual void on_transport_close(uint64_t gen, const std::string& why) = 0;  // was open
};

class transport {
 public:
  virtual ~transport() = default;

  // Runs the loop on the calling thread until stop(); catches and logs what a handler throws.
  virtual void run() = 0;
  // Ends run() soon; pending work is dropped. Any thread.
  virtual void stop() = 0;
  // Queues fn for the loop thread. Any thread.
  virtual void post(std::function<void()> fn) = 0;

  // Loop thread only below.
  virtual uint64_t start_timer(std::chrono::milliseconds after, std::function<void()> fn) = 0;
  virtual void cancel_timer(uint64_t id) = 0;
  // Starts one connection (the previous one must be aborted or closed first). False with *error when the
  // attempt cannot even start; otherwise exactly one of open/fail follows, then close after an open.
  virtual bool open(const connect_target& target, uint64_t gen, std::string* error) = 0;
  virtual void send(const std::string& text) = 0;
  // Starts the closing handshake and forgets the connection: no listener call follows.
  virtual void close(int code, const std::string& reason) = 0;
  // Drops the connection at once: no listener call follows.
  virtual void abort() = 0;
};

std::unique_ptr<transport> make_plain_transport(transport_listener* listener);
std::unique_ptr<transport> make_tls_transport(transport_listener* listener);

}  // namespace detail
}  // namespace sio
