/*
 * Gives users a thin handle on a shared client_core and passes each call straight to it. The
 * constructor creates the core and starts its network thread; the destructor hands the core its
 * end. Listener setters don't store anything here: they send the core a small edit of its listener
 * set.
 */
#include "sio/client.h"

#include "client_core.h"

namespace sio {

// start() runs here and not inside the core's own constructor because it calls shared_from_this,
// which needs a shared_ptr that already owns the core.
client::client(transport_kind kind)
    : core_(std::make_shared<detail::client_core>(kind == transport_kind::tls)) {
  core_->start();
}

client::~client() { core_->release(); }

bool client::is_tls() const { return core_->is_tls(); }

void client::set_tls_options(const tls_options& options) { core_->set_tls_options(options); }

void client::set_reconnect_delay(unsigned delay_ms) { core_->set_reconnect(0, static_cast<long>(delay_ms)); }

void client::set_reconnect_delay_max(unsigned max_delay_ms) {
  core_->set_reconnect(1, static_cast<long>(max_delay_ms));
}

// A negative count is stored as -1, which handle_drop reads as no limit; 0 makes the first drop
// final.
void client::set_reconnect_attempts(int attempts) { core_->set_reconnect(2, attempts < 0 ? -1L : attempts); }

void client::set_open_listener(con_listener l) {
  // Capturing l by reference works because set_listener runs the edit before it returns, under the
  // settings lock.
  core_->set_listener([&](detail::client_listeners& ls) { ls.open = std::move(l); });
}

void client::set_fail_listener(con_listener l) {
  core_->set_listener([&](detail::client_listeners& ls) { ls.fail = std::move(l); });
}

void client::set_close_listener(close_listener l) {
  core_->set_listener([&](detail::client_listeners& ls) { ls.close = std::move(l); });
}

void client::set_reconnecting_listener(con_listener l) {
  core_->set_listener([&](detail::client_listeners& ls) { ls.reconnecting = std::move(l); });
}

void client::set_reconnect_listener(reconnect_listener l) {
  core_->set_listener([&](detail::client_listeners& ls) { ls.reconnect = std::move(l); });
}

void client::set_socket_open_listener(socket_listener l) {
  core_->set_listener([&](detail::client_listeners& ls) { ls.socket_open = std::move(l); });
}

void client::set_socket_close_listener(socket_listener l) {
  core_->set_listener([&](detail::client_listeners& ls) { ls.socket_close = std::move(l); });
}

void client::clear_listeners() {
  // Assigning a fresh set empties all listeners under one lock, so a concurrent reader sees either
  // the old set or the empty one.
  core_->set_listener([](detail::client_listeners& ls) { ls = detail::client_listeners(); });
}

bool client::connect(const std::string& url, const std::string& local_ip, uint16_t local_port,
                     const std::map<std::string, std::string>& query) {
  return core_->connect(url, local_ip, local_port, query);
}

socket_ptr client::socket(const std::string& nsp) { return core_->get_socket(nsp); }

void client::close() { core_->close(); }

bool client::sync_close(std::string* error) { return core_->sync_close(error); }

bool client::opened() const { return core_->opened(); }

}  // namespace sio
