#pragma once
// The state machine behind sio::client: Engine.IO session, namespaces, acknowledgements, reconnection.
// Everything except the marked entry points runs on the network thread that runs the transport's loop.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "packet.h"
#include "sio/client.h"
#include "transport.h"
#include "url.h"

namespace sio {
namespace detail {

struct client_listeners {
  client::con_listener open;
  client::con_listener fail;
  client::close_listener close;
  client::con_listener reconnecting;
  client::reconnect_listener reconnect;
  client::socket_listener socket_open;
  client::socket_listener socket_close;
};

class client_core final : public transport_listener, public std::enable_shared_from_this<client_core> {
 public:
  explicit client_core(bool tls);
  ~client_core() override;

  // Entry points, any thread.
  bool start();  // makes the transport and the network thread
  bool is_tls() const { return tls_; }
  void set_tls_options(const tls_options& options);
  void set_reconnect(int which, long value);  // 0 delay, 1 max delay, 2 attempts
  void set_listener(std::function<void(client_listeners&)> edit);
  bool connect(const std::string& url, const std::string& local_ip, uint16_t local_port,
               const std::map<std::string, std::string>& query);
  socket_ptr get_socket(const std::string& nsp);
  void close();
  bool sync_close(std::string* error);
  void release();  // the owner goes away: sync_close, or on the network thread a background end
  void emit(const std::string& nsp, std::string name, message_list args, socket::ack_handler ack);
  bool opened() const { return opened_.load(); }

  // transport_listener, network thread.
  void on_transport_open(uint64_t gen) override;
  void on_transport_message(uint64_t gen, std::string text) override;
  void on_transport_fail(uint64_t gen, const std::string& why) override;
  void on_transport_close(uint64_t gen, const std::string& why) override;

 private:
  enum class phase { idle, connecting, handshaking, open, backoff, closed };

  struct pending_emit {
    std::string name;
    message_list args;
    socket::ack_handler ack;
  };
  struct socket_state {
    bool open = false;
    std::deque<pending_emit> buffer;
    std::map<int64_t, socket::ack_handler> acks;
  };
  struct settings {
    tls_options tls;
    long delay_ms = 3000;
    long max_delay_ms = 7000;
    long attempts = -1;
    client_listeners listeners;
  };

  bool on_loop_thread() const { return std::this_thread::get_id() == loop_id_.load(); }
  settings current_settings() const;
  template <class Fn, class... Args>
  void call_user(const char* what, const Fn& fn, Args&&... args);
  // Calls user code even when the client is being closed (for a callback already under way).
  template <class Fn, class... Args>
  void invoke_user(const char* what, const Fn& fn, Args&&... args);

  void do_connect();
  void handle_drop(const std::string& why);
  void schedule_reconnect();
  void do_close();
  void do_shutdown();
  void finish_shutdown();
  // How long a shutdown waits for an open connection's graceful close before it cuts the socket.
  static constexpr int kShutdownFlushMs = 200;
  void restart_ping_timer(int64_t ms);
  void handle_packet(const std::string& text);
  void send_packet(const packet& p);
  void send_connect(const std::string& nsp);
  void send_event(const std::string& nsp, socket_state& st, pending_emit e);
  void close_socket(const std::string& nsp, socket_state& st);
  void set_socket_open(const std::string& nsp, bool open);
  socket_ptr find_socket(const std::string& nsp);

  const bool tls_;
  std::unique_ptr<transport> transport_;
  std::thread thread_;
  std::mutex thread_mutex_;  // serialises joining
  std::atomic<std::thread::id> loop_id_{};

  mutable std::mutex settings_mutex_;
  settings settings_;

  std::mutex sockets_mutex_;
  std::map<std::string, socket_ptr> sockets_;

  std::atomic<bool> active_{false};    // a connect() is in force (not closed, not given up)
  std::atomic<bool> shut_{false};      // sync_close or release started: nothing connects again
  std::atomic<bool> silenced_{false};  // no user callback may start any more
  std::atomic<bool> opened_{false};

  // Network thread only.
  phase phase_ = phase::idle;
  url_parts url_;
  std::string local_ip_;
  uint16_t local_port_ = 0;
  std::map<std::string, std::string> query_;
  uint64_t gen_ = 0;
  unsigned attempts_ = 0;
  uint64_t reconnect_timer_ = 0;
  uint64_t ping_timer_ = 0;
  eio_handshake handshake_;
  int64_t next_id_ = 0;
  std::map<std::string, socket_state> states_;
};

}  // namespace detail
}  // namespace sio
