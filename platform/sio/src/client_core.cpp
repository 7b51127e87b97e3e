/*
 * Runs a Socket.IO connection over an Engine.IO transport, from connecting through the handshake
 * to events, acknowledgements and reconnection. Calls from other threads check atomic flags and
 * post a task; the network thread does the work and owns phase_, gen_, the timers and states_,
 * which therefore need no lock. Transport reports carry a generation number, and those that don't
 * match gen_ are dropped as belonging to an abandoned connection. Lost and failed connections go
 * through handle_drop, which schedules another do_connect or gives up. Shutdown first silences
 * user callbacks, then stops the loop so that the thread can end.
 */
#include "client_core.h"

#include <chrono>
#include <cmath>

#include "log_internal.h"
#include "outside_text.h"

namespace sio {
namespace detail {
namespace {

constexpr int64_t kHandshakeTimeoutMs = 20000;  // from WebSocket open to the Engine.IO open packet
// Counted per namespace: with 1000 events waiting, the next emit pushes out the oldest.
constexpr size_t kMaxBufferedEmits = 1000;

std::string time_stamp() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::to_string(ms);
}

}  // namespace

client_core::client_core(bool tls) : tls_(tls) {}

// Destroying a std::thread that is still joinable would terminate the process, hence the detach.
client_core::~client_core() {
  if (thread_.joinable()) thread_.detach();  // only reachable if the owner never ended the thread
}

// Needs a shared_ptr owner already in place. On failure it sets shut_, so later connect and emit
// calls are refused instead of posting to a loop that doesn't run.
bool client_core::start() {
  try {
    transport_ = tls_ ? make_tls_transport(this) : make_plain_transport(this);
  } catch (const std::exception& e) {
    SIO_LOG_ERROR << "cannot create the transport: " << e.what();
    shut_.store(true);
    return false;
  }
  auto self = shared_from_this();
  try {
    // The thread's copy of self keeps the core alive until run() returns, which is why posted
    // tasks and timers can capture a bare this. The thread id is stored before the loop starts, so
    // on_loop_thread() already holds in the first callback.
    thread_ = std::thread([self] {
      self->loop_id_.store(std::this_thread::get_id());
      self->transport_->run();
    });
  } catch (const std::exception& e) {
    SIO_LOG_ERROR << "cannot start the network thread: " << e.what();
    shut_.store(true);
    return false;
  }
  return true;
}

// Returns a copy so that listeners are called without settings_mutex_ held; a listener that sets
// another listener would otherwise lock the same mutex twice.
client_core::settings client_core::current_settings() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return settings_;
}

void client_core::set_tls_options(const tls_options& options) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  settings_.tls = options;
}

// A new value counts from the next read of the settings: a reconnection timer already running
// keeps its delay.
void client_core::set_reconnect(int which, long value) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  if (which == 0) settings_.delay_ms = value;
  if (which == 1) settings_.max_delay_ms = value;
  if (which == 2) settings_.attempts = value;
}

void client_core::set_listener(std::function<void(client_listeners&)> edit) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  edit(settings_.listeners);
}

// Checks the flag only before the call, so a callback that is already running when silenced_ is
// set runs to its end.
template <class Fn, class... Args>
void client_core::call_user(const char* what, const Fn& fn, Args&&... args) {
  if (silenced_.load()) return;
  invoke_user(what, fn, std::forward<Args>(args)...);
}

// An empty function is skipped. Exceptions stop here and are logged, because one that escaped
// would unwind through the transport's loop and end the network thread's function, terminating the
// process.
template <class Fn, class... Args>
void client_core::invoke_user(const char* what, const Fn& fn, Args&&... args) {
  if (!fn) return;
  try {
    fn(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    SIO_LOG_ERROR << what << " threw: " << e.what();
  } catch (...) {
    SIO_LOG_ERROR << what << " threw an unknown exception";
  }
}

// ---- entry points (any thread) ----

bool client_core::connect(const std::string& url, const std::string& local_ip, uint16_t local_port,
                          const std::map<std::string, std::string>& query) {
  if (shut_.load() || !transport_) {
    SIO_LOG_ERROR << "connect to " << url << " refused: the client is closed";
    return false;
  }
  // The exchange tests and claims in one step, so of two simultaneous calls just one goes on.
  // close(), a shutdown, a bad address and giving up in handle_drop release the claim.
  if (active_.exchange(true)) {
    SIO_LOG_WARN << "connect to " << url << " refused: a connection is already in force";
    return false;
  }
  url_parts parts;
  std::string error;
  bool ok = parse_url(url, &parts, &error);
  for (const auto& kv : query) {
    if (kv.first == "EIO" || kv.first == "transport" || kv.first == "t" || kv.first == "sid") {
      SIO_LOG_WARN << "query key '" << kv.first << "' belongs to the protocol and is not sent";
    }
  }
  // A bad address is reported twice: by the false result and by the fail listener, which is posted
  // so that it runs on the network thread and not inside the caller's connect().
  if (!ok) {
    SIO_LOG_ERROR << "unusable address: " << error;
    active_.store(false);
    transport_->post([this] {
      auto l = current_settings().listeners;
      call_user("fail listener", l.fail);
    });
    return false;
  }
  // The address fields belong to the network thread, so they are copied into the task and assigned
  // there. shut_ is tested again because a shutdown may have started after the first test.
  transport_->post([this, parts, local_ip, local_port, query] {
    if (shut_.load()) return;
    url_ = parts;
    local_ip_ = local_ip;
    local_port_ = local_port;
    query_ = query;
    attempts_ = 0;
    do_connect();
  });
  return true;
}

// Repeated calls for one namespace return the same socket. A new one made during an open session
// sends its CONNECT from the posted task; otherwise the open packet's handler sends it along with
// the others.
socket_ptr client_core::get_socket(const std::string& nsp) {
  if (!valid_namespace(nsp)) {
    SIO_LOG_ERROR << "bad namespace '" << nsp << "'";
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(sockets_mutex_);
  auto it = sockets_.find(nsp);
  if (it != sockets_.end()) return it->second;
  // The weak pointer avoids a cycle: the core owns its sockets, so a strong pointer back would
  // keep both alive. Plain new is used because the constructor is private and make_shared can't
  // reach it.
  socket_ptr s(new sio::socket(weak_from_this(), nsp));
  sockets_[nsp] = s;
  if (transport_) {
    transport_->post([this, nsp] {
      states_[nsp];
      if (phase_ == phase::open) send_connect(nsp);
    });
  }
  return s;
}

socket_ptr client_core::find_socket(const std::string& nsp) {
  std::lock_guard<std::mutex> lock(sockets_mutex_);
  auto it = sockets_.find(nsp);
  return it == sockets_.end() ? nullptr : it->second;
}

// active_ is released at once, not in the task, so a connect() right after close() is accepted;
// its task is posted behind do_close.
void client_core::close() {
  if (!transport_) return;
  active_.store(false);
  transport_->post([this] { do_close(); });
}

// Once this returns true after joining, the loop has ended and no callback is running. The join
// also waits for a callback already under way, so the caller must not hold a lock which that
// callback needs.
bool client_core::sync_close(std::string* error) {
  if (on_loop_thread()) {
    const char* why = "sync_close on the client's own network thread refused: it would wait for itself";
    SIO_LOG_ERROR << why;
    if (error) *error = why;
    return false;
  }
  silenced_.store(true);
  shut_.store(true);
  active_.store(false);
  if (transport_) transport_->post([this] { do_shutdown(); });
  // Of two threads closing together, one joins while the other waits for the mutex and then finds
  // the thread no longer joinable.
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
  return true;
}

void client_core::release() {
  if (!on_loop_thread()) {
    sync_close(nullptr);
    return;
  }
  SIO_LOG_ERROR
      << "client destroyed on its own network thread: the synchronous close is refused (it would "
         "wait for itself); the thread ends after the running callback returns and calls nothing more";
  silenced_.store(true);
  shut_.store(true);
  active_.store(false);
  transport_->post([this] { do_shutdown(); });
  // The thread holds the core until its loop ends. When another thread is already joining it (its own
  // sync_close), that thread ends it.
  std::unique_lock<std::mutex> lock(thread_mutex_, std::try_to_lock);
  // Waiting for the mutex here would deadlock: its holder may be joining this very thread. After a
  // detach, the thread's own reference keeps the core alive until the loop ends.
  if (lock.owns_lock() && thread_.joinable()) thread_.detach();
}

void client_core::emit(const std::string& nsp, std::string name, message_list args, socket::ack_handler ack) {
  if (shut_.load() || !transport_) {
    SIO_LOG_WARN << "emit '" << name << "' dropped: the client is closed";
    return;
  }
  transport_->post(
      [this, nsp, name = std::move(name), args = std::move(args), ack = std::move(ack)]() mutable {
        socket_state& st = states_[nsp];
        pending_emit e{std::move(name), std::move(args), std::move(ack)};
        if (st.open && phase_ == phase::open) {
          send_event(nsp, st, std::move(e));
          return;
        }
        // An event dropped here takes its acknowledgement handler with it, and that handler is
        // never called.
        if (st.buffer.size() >= kMaxBufferedEmits) {
          SIO_LOG_ERROR << "send buffer of " << nsp << " full: dropped the oldest event '"
                        << st.buffer.front().name << "'";
          st.buffer.pop_front();
        }
        st.buffer.push_back(std::move(e));
      });
}

// ---- network thread ----

void client_core::do_connect() {
  // Settings are read anew for each attempt, so TLS options changed between attempts apply to the
  // next one.
  settings s = current_settings();
  connect_target target;
  target.uri = build_socket_uri(tls_, url_, query_, time_stamp());
  target.host = url_.host;
  target.local_ip = local_ip_;
  target.local_port = local_port_;
  target.tls.verify_peer = s.tls.verify_peer;
  target.tls.ca_file = s.tls.ca_file;
  if (tls_ && !s.tls.verify_peer) {
    SIO_LOG_WARN << "TLS certificate verification is OFF for " << url_.host << ":" << url_.port
                 << ": the server is not authenticated";
  }
  phase_ = phase::connecting;
  // From here on, reports about an earlier connection carry an older number and are ignored.
  ++gen_;
  SIO_LOG_INFO << "connecting to " << target.uri
               << (local_ip_.empty() ? std::string()
                                     : " from " + local_ip_ + ":" + std::to_string(local_port_));
  std::string error;
  // An immediate failure follows the same retry rules as a later one. phase_ must already be
  // connecting, or handle_drop would return without doing anything.
  if (!transport_->open(target, gen_, &error)) handle_drop(error);
}

// One timer serves two deadlines, the handshake and the server's silence. An id of 0 means no
// timer is running, so the callback clears it first and handle_drop doesn't cancel a timer that
// has already fired.
void client_core::restart_ping_timer(int64_t ms) {
  if (ping_timer_) transport_->cancel_timer(ping_timer_);
  ping_timer_ = transport_->start_timer(std::chrono::milliseconds(ms), [this, ms] {
    ping_timer_ = 0;
    handle_drop("no ping from the server within " + std::to_string(ms) + " ms");
  });
}

void client_core::on_transport_open(uint64_t gen) {
  if (gen != gen_ || phase_ != phase::connecting) return;
  phase_ = phase::handshaking;
  restart_ping_timer(kHandshakeTimeoutMs);
}

void client_core::on_transport_message(uint64_t gen, std::string text) {
  if (gen != gen_ || (phase_ != phase::handshaking && phase_ != phase::open)) return;
  if (text.empty()) return;
  // Any non-empty packet extends the deadline, not just a ping. With an interval of 25000 and a
  // timeout of 20000, the connection is dropped 45000 ms after the last one.
  if (phase_ == phase::open) restart_ping_timer(handshake_.ping_interval_ms + handshake_.ping_timeout_ms);
  switch (static_cast<eio_type>(text[0])) {
    case eio_type::open: {
      if (phase_ != phase::handshaking) {
        SIO_LOG_WARN << "ignored a second open packet";
        return;
      }
      std::string error;
      if (!decode_handshake(std::string_view(text).substr(1), &handshake_, &error)) {
        handle_drop(error);
        return;
      }
      phase_ = phase::open;
      opened_.store(true);
      attempts_ = 0;
      restart_ping_timer(handshake_.ping_interval_ms + handshake_.ping_timeout_ms);
      SIO_LOG_INFO << "session " << handshake_.sid << " open with " << url_.host << ":" << url_.port
                   << " (ping " << handshake_.ping_interval_ms << "+" << handshake_.ping_timeout_ms << " ms)";
      uint64_t my_gen = gen_;
      call_user("open listener", current_settings().listeners.open);
      if (gen_ != my_gen || phase_ != phase::open) return;  // the listener closed it
      std::vector<std::string> names;
      {
        // The names are copied so that the sends below happen without sockets_mutex_ held.
        std::lock_guard<std::mutex> lock(sockets_mutex_);
        for (const auto& kv : sockets_) names.push_back(kv.first);
      }
      for (const auto& nsp : names) send_connect(nsp);
      return;
    }
    case eio_type::close:
      handle_drop("the server closed the session");
      return;
    case eio_type::ping:
      // The pong returns the ping's payload: "2probe" is answered with "3probe".
      transport_->send("3" + text.substr(1));
      return;
    case eio_type::pong:
    case eio_type::noop:
      return;
    case eio_type::message:
      if (phase_ == phase::open) handle_packet(text.substr(1));
      return;
    default:
      SIO_LOG_WARN << "ignored an Engine.IO packet of type '" << text[0] << "'";
      return;
  }
}

void client_core::on_transport_fail(uint64_t gen, const std::string& why) {
  if (gen != gen_) return;
  handle_drop("connect failed: " + why);
}

void client_core::on_transport_close(uint64_t gen, const std::string& why) {
  if (gen != gen_) return;
  handle_drop("connection " + why);
}

void client_core::send_packet(const packet& p) { transport_->send("4" + encode_packet(p)); }

void client_core::send_connect(const std::string& nsp) {
  packet p;
  p.type = packet_type::connect;
  p.nsp = nsp;
  send_packet(p);
}

// The name becomes the first array element: "move" with arguments 1 and 2 is sent as ["move",1,2].
// Ids are shared by all namespaces and keep counting across reconnections, so a late
// acknowledgement can't match a newer request. The handler is stored before the packet leaves.
void client_core::send_event(const std::string& nsp, socket_state& st, pending_emit e) {
  packet p;
  p.type = packet_type::event;
  p.nsp = nsp;
  message_list items;
  items.reserve(e.args.size() + 1);
  items.push_back(message::create_string(e.name));
  for (auto& a : e.args) items.push_back(std::move(a));
  p.data = message::create_array(std::move(items));
  if (e.ack) {
    p.id = next_id_++;
    st.acks[p.id] = std::move(e.ack);
  }
  send_packet(p);
}

// The open state is kept twice: socket_state::open for the network thread, and this copy, under
// the socket's mutex, for opened() on other threads.
void client_core::set_socket_open(const std::string& nsp, bool open) {
  if (socket_ptr s = find_socket(nsp)) {
    std::lock_guard<std::mutex> lock(s->mutex_);
    s->opened_ = open;
  }
}

// Waiting acknowledgement handlers are discarded uncalled even when the namespace isn't open, but
// the listener hears only of one that was. The send buffer is left alone, so events buffered
// before a drop go out after a reconnection.
void client_core::close_socket(const std::string& nsp, socket_state& st) {
  if (!st.acks.empty()) {
    SIO_LOG_WARN << nsp << ": " << st.acks.size() << " acknowledgement(s) will never arrive";
    st.acks.clear();
  }
  if (!st.open) return;
  st.open = false;
  set_socket_open(nsp, false);
  call_user("socket-close listener", current_settings().listeners.socket_close, nsp);
}

void client_core::handle_packet(const std::string& text) {
  packet p;
  std::string error;
  if (!decode_packet(text, &p, &error)) {
    SIO_LOG_WARN << "ignored a bad packet (" << error << "): " << text.substr(0, 200);
    return;
  }
  socket_ptr sock = find_socket(p.nsp);
  if (!sock) {
    // A server may send these again and again: the log hook limits the lines of each site.
    SIO_LOG_WARN << "ignored a packet for namespace " << logtext::Outside(p.nsp) << ", which has no socket";
    return;
  }
  socket_state& st = states_[p.nsp];
  switch (p.type) {
    case packet_type::connect: {
      st.open = true;
      set_socket_open(p.nsp, true);
      SIO_LOG_INFO << "namespace " << p.nsp << " open";
      // Buffered events leave in the order they were emitted and ahead of the socket-open
      // listener, so events emitted by that listener follow them.
      while (!st.buffer.empty() && st.open && phase_ == phase::open) {
        pending_emit e = std::move(st.buffer.front());
        st.buffer.pop_front();
        send_event(p.nsp, st, std::move(e));
      }
      call_user("socket-open listener", current_settings().listeners.socket_open, p.nsp);
      return;
    }
    case packet_type::disconnect:
      SIO_LOG_INFO << "the server closed namespace " << p.nsp;
      close_socket(p.nsp, st);
      return;
    case packet_type::connect_error:
      SIO_LOG_WARN << "the server refused namespace " << p.nsp << ": " << logtext::Outside(p.data->to_json());
      // The flags are cleared directly, not through close_socket, so a refusal reaches the error
      // listener without a socket-close call, and buffered events stay for a later CONNECT.
      st.open = false;
      set_socket_open(p.nsp, false);
      call_user("socket error listener", sock->error_listener(), p.data);
      return;
    case packet_type::event: {
      const message_list& items = p.data->get_array();
      const std::string& name = items[0]->get_string();
      // Handlers get just the first argument: for ["a",1,2] that is 1, and for ["a"] a null
      // message.
      message_ptr data = items.size() > 1 ? items[1] : message::create_null();
      // Ids start at 0, so 0 is a real request; a negative id means the server wants no answer.
      const bool need_ack = p.id >= 0;
      // One decision for the handler and the answer: an event that arrived before the client was
      // closed is handled and answered, also when another thread closes the client meanwhile (the
      // shutdown is queued behind this callback); one that arrives after is neither. Deciding
      // twice would answer an event its handler never saw with an empty list.
      if (silenced_.load()) return;
      message_list ack;
      socket::event_handler handler = sock->find_handler(name);
      if (handler) {
        invoke_user("event handler", handler, name, data, need_ack, ack);
      } else {
        // Events nobody handles, sent again and again: the log hook limits the lines of each site.
        SIO_LOG_INFO << p.nsp << ": no handler for event '" << logtext::Outside(name) << "'";
      }
      // The reply doesn't depend on a handler: without one the list is empty, and if the handler
      // threw, whatever it had added is still sent.
      if (need_ack && phase_ == phase::open) {
        packet reply;
        reply.type = packet_type::ack;
        reply.nsp = p.nsp;
        reply.id = p.id;
        reply.data = message::create_array(std::move(ack));
        send_packet(reply);
      }
      return;
    }
    case packet_type::ack: {
      auto it = st.acks.find(p.id);
      if (it == st.acks.end()) {
        SIO_LOG_WARN << p.nsp << ": acknowledgement " << p.id << " matches no request";
        return;
      }
      // Taking the handler out before calling it means a request is answered at most once; a
      // duplicate acknowledgement ends in the warning above.
      socket::ack_handler handler = std::move(it->second);
      st.acks.erase(it);
      call_user("acknowledgement handler", handler, p.data->get_array());
      return;
    }
    default:
      return;
  }
}

// Does nothing when idle, closed or already in backoff, so one loss isn't counted twice. gen_ goes
// up before abort(), so anything the old connection still reports is ignored.
void client_core::handle_drop(const std::string& why) {
  if (phase_ != phase::connecting && phase_ != phase::handshaking && phase_ != phase::open) return;
  bool was_open = phase_ == phase::open;
  ++gen_;
  if (ping_timer_) transport_->cancel_timer(ping_timer_);
  ping_timer_ = 0;
  transport_->abort();
  opened_.store(false);
  SIO_LOG_WARN << (was_open ? "connection lost: " : "connection attempt failed: ") << why;
  phase_ = phase::backoff;  // listeners below may call close(), which is queued behind this
  for (auto& kv : states_) close_socket(kv.first, kv.second);
  settings s = current_settings();
  // attempts_ counts reconnections since the last open session. With a limit of 2, drops at counts
  // 0 and 1 schedule another attempt, and the drop at 2 gives up.
  if (s.attempts < 0 || attempts_ < static_cast<unsigned long>(s.attempts)) {
    schedule_reconnect();
    return;
  }
  phase_ = phase::closed;
  // Released before the listeners run, so that a listener may call connect() again.
  active_.store(false);
  // was_open describes the last attempt alone: a session that was lost and then used up its
  // reconnections ends with the fail listener, not the close listener.
  if (was_open) {
    call_user("close listener", s.listeners.close, close_reason::drop);
  } else {
    SIO_LOG_ERROR << "giving up after " << attempts_ << " reconnection attempt(s)";
    call_user("fail listener", s.listeners.fail);
  }
}

void client_core::schedule_reconnect() {
  settings s = current_settings();
  // The delay grows by half with each attempt. With the defaults of 3000 and 7000 it runs 3000,
  // 4500, 6750, and then 7000 instead of 10125. A maximum of 0 or less turns the cap off.
  double delay = static_cast<double>(s.delay_ms) * std::pow(1.5, std::min(attempts_, 64u));
  if (s.max_delay_ms > 0 && delay > s.max_delay_ms) delay = static_cast<double>(s.max_delay_ms);
  if (delay < 0) delay = 0;
  unsigned delay_ms = static_cast<unsigned>(delay);
  phase_ = phase::backoff;
  if (reconnect_timer_) transport_->cancel_timer(reconnect_timer_);
  reconnect_timer_ = transport_->start_timer(std::chrono::milliseconds(delay_ms), [this] {
    reconnect_timer_ = 0;
    if (phase_ != phase::backoff) return;
    ++attempts_;
    SIO_LOG_INFO << "reconnection attempt " << attempts_;
    call_user("reconnecting listener", current_settings().listeners.reconnecting);
    if (phase_ != phase::backoff) return;
    do_connect();
  });
  SIO_LOG_INFO << "reconnecting in " << delay_ms << " ms (" << attempts_ << " attempt(s) so far)";
  // The listener gets the number of attempts already made, so 0 after the first drop, and the
  // delay just armed.
  call_user("reconnect listener", s.listeners.reconnect, attempts_, delay_ms);
}

// Closing while connecting or in backoff also ends in the close listener with the normal reason;
// when idle or already closed, nothing is reported.
void client_core::do_close() {
  if (reconnect_timer_) transport_->cancel_timer(reconnect_timer_);
  reconnect_timer_ = 0;
  if (ping_timer_) transport_->cancel_timer(ping_timer_);
  ping_timer_ = 0;
  if (phase_ == phase::idle || phase_ == phase::closed) return;
  bool was_open = phase_ == phase::open;
  // Open namespaces are told before the connection closes, since nothing can be sent on it
  // afterwards.
  if (was_open) {
    for (auto& kv : states_) {
      if (!kv.second.open) continue;
      packet p;
      p.type = packet_type::disconnect;
      p.nsp = kv.first;
      send_packet(p);
    }
  }
  // Without the new generation, the transport's report of this close could reach handle_drop as if
  // the connection had been lost.
  ++gen_;
  transport_->close(1000, "client close");
  opened_.store(false);
  phase_ = phase::closed;
  // Unlike a drop, a close by the user also discards the buffered events, so they don't turn up in
  // a later connection.
  for (auto& kv : states_) {
    if (!kv.second.buffer.empty()) {
      SIO_LOG_WARN << kv.first << ": " << kv.second.buffer.size() << " unsent event(s) dropped by close";
      kv.second.buffer.clear();
    }
    close_socket(kv.first, kv.second);
  }
  SIO_LOG_INFO << "closed by the user";
  call_user("close listener", current_settings().listeners.close, close_reason::normal);
}

// Calls no listeners and sends no namespace DISCONNECT. Both timers go first so that neither can
// start a reconnection or report a drop during the wait.
void client_core::do_shutdown() {
  if (reconnect_timer_) transport_->cancel_timer(reconnect_timer_);
  if (ping_timer_) transport_->cancel_timer(ping_timer_);
  reconnect_timer_ = ping_timer_ = 0;
  ++gen_;
  if (phase_ == phase::open) {
    // An open connection closes gracefully, so what was queued before the close (an acknowledgement
    // of an event that arrived before it) still reaches the server; a short wait bounds it.
    phase_ = phase::closed;
    transport_->close(1000, "");
    transport_->start_timer(std::chrono::milliseconds(kShutdownFlushMs), [this] { finish_shutdown(); });
    return;
  }
  finish_shutdown();
}

void client_core::finish_shutdown() {
  transport_->abort();
  opened_.store(false);
  phase_ = phase::closed;
  // Buffered events and unanswered acknowledgement handlers are destroyed here on the network
  // thread, uncalled.
  states_.clear();
  // Comes last because it ends the loop that sync_close is waiting on in its join.
  transport_->stop();
}

}  // namespace detail
}  // namespace sio
