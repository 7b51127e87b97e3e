#pragma once
// One namespace of a socket.io client ("/lumolite"): server events in, events with acknowledgements out.
// Obtained from sio::client::socket(); every handler runs on the client's network thread.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sio/message.h"

namespace sio {

namespace detail {
class client_core;
}

class socket {
 public:
  // Server event: its name, its first argument (a null message when it has none), whether the server asked
  // for an acknowledgement, and the list to acknowledge with. The list is sent when the handler returns
  // (possibly empty) whenever the server asked for one.
  using event_handler =
      std::function<void(const std::string& name, const message_ptr& data, bool need_ack, message_list& ack)>;
  // The server's whole acknowledgement argument list, in order.
  using ack_handler = std::function<void(const message_list& args)>;
  // The server refused the namespace (its CONNECT_ERROR data).
  using error_handler = std::function<void(const message_ptr& data)>;

  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;
  ~socket();

  // Handlers are looked up by event name only; an event named "disconnect" is an event like any other.
  // Any thread.
  void on(const std::string& event, event_handler handler);
  void off(const std::string& event);
  void off_all();
  void set_error_listener(error_handler handler);

  // Sends the event [name, args...]; with an ack handler it asks for an acknowledgement, matched by id and
  // delivered on the network thread. Any thread. Before the namespace is open the event waits in a send
  // buffer and goes out when it opens; acknowledgements of a lost connection or of a closed or destroyed
  // client are never delivered.
  void emit(const std::string& name, message_list args = {}, ack_handler ack = nullptr);

  const std::string& get_namespace() const { return nsp_; }
  // The server accepted the namespace on the current connection.
  bool opened() const;

 private:
  friend class detail::client_core;
  socket(std::weak_ptr<detail::client_core> core, std::string nsp);

  event_handler find_handler(const std::string& event) const;
  error_handler error_listener() const;

  std::weak_ptr<detail::client_core> core_;
  const std::string nsp_;
  mutable std::mutex mutex_;
  std::map<std::string, event_handler> handlers_;
  error_handler error_handler_;
  bool opened_ = false;  // guarded by mutex_
};

using socket_ptr = std::shared_ptr<socket>;

}  // namespace sio
