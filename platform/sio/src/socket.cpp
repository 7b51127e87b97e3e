/*
 * Keeps the event handlers and the error listener of one namespace and passes emits on to the
 * client core. mutex_ guards the handlers and opened_, so they can be used from several threads.
 * The core is held weakly, so a socket may outlive its client.
 */
#include "sio/socket.h"

#include "client_core.h"
#include "log_internal.h"

namespace sio {

socket::socket(std::weak_ptr<detail::client_core> core, std::string nsp)
    : core_(std::move(core)), nsp_(std::move(nsp)) {}

socket::~socket() = default;

// An event has one handler: a new one replaces the old, and an empty one removes it.
void socket::on(const std::string& event, event_handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handler) {
    handlers_[event] = std::move(handler);
  } else {
    handlers_.erase(event);
  }
}

void socket::off(const std::string& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.erase(event);
}

void socket::off_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.clear();
  error_handler_ = nullptr;
}

void socket::set_error_listener(error_handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  error_handler_ = std::move(handler);
}

void socket::emit(const std::string& name, message_list args, ack_handler ack) {
  // The locked pointer keeps the core alive until emit returns. If the core is gone, the event is
  // dropped with a warning and ack is not called.
  auto core = core_.lock();
  if (!core) {
    SIO_LOG_WARN << "emit '" << name << "' on " << nsp_ << " dropped: the client is gone";
    return;
  }
  core->emit(nsp_, name, std::move(args), std::move(ack));
}

bool socket::opened() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}

// Returns a copy, so the caller can run the handler without holding mutex_, and the copy stays
// callable after off removes the entry.
socket::event_handler socket::find_handler(const std::string& event) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handlers_.find(event);
  return it == handlers_.end() ? nullptr : it->second;
}

socket::error_handler socket::error_listener() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_handler_;
}

}  // namespace sio
