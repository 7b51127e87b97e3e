/*
 * Runs one WebSocket client connection at a time on an asio loop and reports its events to a
 * transport_listener. run() occupies a network thread; open() builds a connection, stores its
 * handle and passes it to the endpoint, whose connect step resolves, binds and connects the
 * socket. The open, fail, close and message handlers then carry the generation number given to
 * open(). The timer map, the handle and the TLS settings have no lock, so apart from stop() and
 * post() the methods belong on the thread inside run().
 */
#pragma once
// The websocketpp implementation of transport, as a template over plain and TLS configurations.
// Included only by plain_transport.cpp and tls_transport.cpp (websocketpp is slow to compile).
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <asio/ssl/host_name_verification.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "log_internal.h"
#include "transport.h"

namespace sio {
namespace detail {

// websocketpp's transport endpoint with its connect step replaced, so that the socket can be bound to a
// local address before it connects (the stock step lets asio reopen the socket, which loses a binding).
template <class TransportConfig>
class bound_endpoint : public websocketpp::transport::asio::endpoint<TransportConfig> {
  using base = websocketpp::transport::asio::endpoint<TransportConfig>;

 public:
  using transport_con_ptr = typename base::transport_con_ptr;

  // Only stores the values. async_connect copies them when an attempt starts, so this has to be
  // called before connect(), and a later call does not change a running attempt. An empty ip means
  // no binding, and the port is then ignored.
  void set_local_bind(const std::string& ip, uint16_t port) {
    bind_ip_ = ip;
    bind_port_ = port;
  }

 protected:
  // Called by websocketpp's client role for each new connection.
  void async_connect(transport_con_ptr tcon, websocketpp::uri_ptr u,
                     websocketpp::transport::connect_handler cb) {
    using tcp = asio::ip::tcp;
    tcon->set_uri(u);
    // Shared by the timer, resolver and connect handlers. Whichever ends first sets done, so cb
    // runs once per attempt.
    struct attempt {
      bool done = false;
      std::shared_ptr<tcp::resolver> resolver;
    };
    auto at = std::make_shared<attempt>();
    at->resolver = std::make_shared<tcp::resolver>(this->get_io_service());
    auto finish = [at, cb](const std::error_code& ec) {
      if (at->done) return;
      at->done = true;
      // After a timeout during name lookup this drops the lookup; otherwise nothing is left to
      // cancel.
      at->resolver->cancel();
      cb(ec);
    };
    // One timer covers name lookup and TCP connect together: a lookup of 3 s leaves 2 s for the
    // connect.
    auto timer = tcon->set_timer(kConnectTimeoutMs, [tcon, finish](const std::error_code& ec) {
      if (ec) return;  // cancelled: the connect step ended first
      std::error_code ignored;
      tcon->get_raw_socket().close(ignored);
      finish(websocketpp::transport::error::make_error_code(websocketpp::transport::error::timeout));
    });
    std::string bind_ip = bind_ip_;
    uint16_t bind_port = bind_port_;
    at->resolver->async_resolve(
        u->get_host(), u->get_port_str(),
        [tcon, timer, finish, at, bind_ip, bind_port](const std::error_code& ec,
                                                      tcp::resolver::results_type results) {
          // The timeout may have fired during the lookup; the socket must not be opened again
          // after that.
          if (at->done) return;
          if (ec) {
            timer->cancel();
            finish(ec);
            return;
          }
          std::error_code e;
          tcp::endpoint local;
          bool bind = !bind_ip.empty();
          if (bind) {
            // Accepts numeric addresses only, so a host name given as local address ends the
            // attempt here.
            asio::ip::address addr = asio::ip::make_address(bind_ip, e);
            if (e) {
              timer->cancel();
              SIO_LOG_ERROR << "bad local address '" << bind_ip << "': " << e.message();
              finish(e);
              return;
            }
            local = tcp::endpoint(addr, bind_port);
          }
          // The first resolved address of the local address's family (any family without a binding).
          tcp::endpoint remote;
          bool found = false;
          // With an IPv4 binding and results of one IPv6 and then one IPv4 address, the second is
          // taken. Only one address is tried; a failed connect does not move on to the next.
          for (const auto& r : results) {
            if (!bind || r.endpoint().protocol() == local.protocol()) {
              remote = r.endpoint();
              found = true;
              break;
            }
          }
          if (!found) {
            timer->cancel();
            finish(std::make_error_code(std::errc::address_family_not_supported));
            return;
          }
          auto& sock = tcon->get_raw_socket();
          // Opened by hand because the option and the bind need an open socket, and the socket's
          // own async_connect keeps one that is already open.
          sock.open(remote.protocol(), e);
          if (!e && bind) {
            // Lets a fixed local port be bound again while an earlier connection from it is in
            // TIME_WAIT. It has to be set before bind.
            sock.set_option(tcp::socket::reuse_address(true), e);
            if (!e) sock.bind(local, e);
            if (e) SIO_LOG_ERROR << "cannot bind to " << bind_ip << ":" << bind_port << ": " << e.message();
          }
          if (e) {
            timer->cancel();
            finish(e);
            return;
          }
          sock.async_connect(remote, [timer, finish](const std::error_code& ec2) {
            timer->cancel();
            finish(ec2);
          });
        });
  }

 private:
  static constexpr long kConnectTimeoutMs = 5000;
  std::string bind_ip_;
  uint16_t bind_port_ = 0;
};

// websocketpp derives its endpoint from transport_type, so this alias is what puts
// bound_endpoint's async_connect in use. The base method is not virtual; the new one works by
// hiding it.
struct plain_config : websocketpp::config::asio_client {
  using type = plain_config;
  using transport_type = bound_endpoint<websocketpp::config::asio_client::transport_config>;
};

struct tls_config : websocketpp::config::asio_tls_client {
  using type = tls_config;
  using transport_type = bound_endpoint<websocketpp::config::asio_tls_client::transport_config>;
};

// Config picks the socket type and Tls whether a TLS context is set up. The two must match, since
// the plain endpoint has no set_tls_init_handler to compile against.
template <class Config, bool Tls>
class asio_transport final : public transport {
  using client_type = websocketpp::client<Config>;
  using message_ptr = typename client_type::message_ptr;

 public:
  explicit asio_transport(transport_listener* listener) : listener_(listener) {
    // websocketpp decides its 64-bit byte order lazily in an unguarded static on first use; settle it
    // once here, before any network thread runs, so that two clients' threads never race on it.
    static std::once_flag byteOrder;
    std::call_once(byteOrder, [] { websocketpp::lib::net::_htonll(1); });
    ep_.clear_access_channels(websocketpp::log::alevel::all);
    ep_.clear_error_channels(websocketpp::log::elevel::all);
    ep_.init_asio();
    // Keeps ep_.run() from returning while no connection or timer is pending.
    ep_.start_perpetual();
    if constexpr (Tls) {
      ep_.set_tls_init_handler([this](websocketpp::connection_hdl) { return make_tls_context(); });
    }
  }

  // stop() does not wait for run() to return, so the network thread has to be out of run() before
  // destruction.
  ~asio_transport() override { stop(); }

  // An exception from a handler comes out of ep_.run(); it is logged and the loop goes back in, so
  // one failing callback does not end the network thread. asio allows this without a restart.
  void run() override {
    while (!stopped_.load()) {
      try {
        ep_.run();
        if (stopped_.load() || ep_.get_io_service().stopped()) break;
      } catch (const std::exception& e) {
        SIO_LOG_ERROR << "network loop: " << e.what();
      } catch (...) {
        SIO_LOG_ERROR << "network loop: unknown exception";
      }
    }
  }

  // The flag is set first so that the thread leaving ep_.run() sees it. Nothing clears it, so a
  // stopped transport stays stopped.
  void stop() override {
    stopped_.store(true);
    ep_.get_io_service().stop();
  }

  // Runs fn later on the thread inside run(), which is how other threads reach the methods bound
  // to it.
  void post(std::function<void()> fn) override { ep_.get_io_service().post(std::move(fn)); }

  // Ids count up from 1. The map keeps the timer alive, since destroying it would cancel the wait.
  uint64_t start_timer(std::chrono::milliseconds after, std::function<void()> fn) override {
    uint64_t id = next_timer_++;
    auto timer = std::make_shared<asio::steady_timer>(ep_.get_io_service());
    timer->expires_after(after);
    timers_[id] = timer;
    timer->async_wait([this, id, fn = std::move(fn)](const std::error_code& ec) {
      if (ec) return;
      auto it = timers_.find(id);
      // A completion already queued when cancel_timer() runs still arrives without an error; the
      // missing map entry is what keeps fn from running.
      if (it == timers_.end()) return;
      // Erased before fn runs, so fn may start timers or cancel this id without meeting a stale
      // entry.
      timers_.erase(it);
      fn();
    });
    return id;
  }

  void cancel_timer(uint64_t id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->cancel();
    timers_.erase(it);
  }

  // Returns false only when no connection can be made from the URI; later failures arrive through
  // on_transport_fail. An earlier connection is dropped first, without a callback.
  bool open(const connect_target& target, uint64_t gen, std::string* error) override {
    abort();
    // websocketpp asks for the TLS context inside get_connection: the settings must be in place before.
    host_ = target.host;
    tls_ = target.tls;
    // Otherwise a certificate error from the previous attempt would be added to this one's failure
    // text.
    verify_error_.clear();
    websocketpp::lib::error_code ec;
    auto con = ep_.get_connection(target.uri, ec);
    if (ec) {
      if (error) *error = "bad address " + target.uri + ": " + ec.message();
      return false;
    }
    ep_.set_local_bind(target.local_ip, target.local_port);
    con->set_open_handler([this, gen](websocketpp::connection_hdl) { listener_->on_transport_open(gen); });
    con->set_fail_handler([this, gen](websocketpp::connection_hdl h) {
      std::string why = "connection failed";
      websocketpp::lib::error_code e;
      if (auto c = ep_.get_con_from_hdl(h, e)) {
        why = c->get_ec().message();
        // 0 means no HTTP response was read and 101 is the successful upgrade, so only a refusal
        // such as 403 adds " (HTTP 403)".
        if (c->get_response_code() != 0 && c->get_response_code() != 101) {
          why += " (HTTP " + std::to_string(static_cast<int>(c->get_response_code())) + ")";
        }
      }
      if (!verify_error_.empty()) why += " (certificate: " + verify_error_ + ")";
      listener_->on_transport_fail(gen, why);
    });
    con->set_close_handler([this, gen](websocketpp::connection_hdl h) {
      std::string why = "closed";
      websocketpp::lib::error_code e;
      if (auto c = ep_.get_con_from_hdl(h, e)) {
        why = "closed, code " + std::to_string(c->get_remote_close_code());
        if (c->get_ec()) why += ", " + c->get_ec().message();
      }
      listener_->on_transport_close(gen, why);
    });
    con->set_message_handler([this, gen](websocketpp::connection_hdl, message_ptr msg) {
      if (msg->get_opcode() != websocketpp::frame::opcode::text) {
        SIO_LOG_WARN << "ignored a binary frame of " << msg->get_payload().size() << " bytes";
        return;
      }
      listener_->on_transport_message(gen, std::move(msg->get_raw_payload()));
    });
    // Stored before connect() so that close() and abort() can reach a connection still being set
    // up.
    hdl_ = con->get_handle();
    ep_.connect(con);
    return true;
  }

  // Text is dropped quietly when there is no current connection; a connection that cannot send
  // gives an error, which is only logged.
  void send(const std::string& text) override {
    websocketpp::lib::error_code ec;
    auto con = ep_.get_con_from_hdl(hdl_, ec);
    if (!con) return;
    ec = con->send(text, websocketpp::frame::opcode::text);
    if (ec) SIO_LOG_WARN << "send failed: " << ec.message();
  }

  // The handlers are cleared first, so the listener gets no event for a close it asked for. An
  // open connection does the closing handshake; in any other state it is terminated, and code and
  // reason go unused.
  void close(int code, const std::string& reason) override {
    websocketpp::lib::error_code ec;
    auto con = ep_.get_con_from_hdl(hdl_, ec);
    hdl_.reset();
    if (!con) return;
    silence(con);
    if (con->get_state() == websocketpp::session::state::open) {
      con->close(static_cast<websocketpp::close::status::value>(code), reason, ec);
    } else {
      con->terminate(ec);
    }
  }

  // Cuts the connection without a closing handshake. Closing the socket makes pending operations
  // end with an error, which the cleared handlers no longer report.
  void abort() override {
    websocketpp::lib::error_code ec;
    auto con = ep_.get_con_from_hdl(hdl_, ec);
    hdl_.reset();
    if (!con) return;
    silence(con);
    std::error_code ignored;
    con->get_raw_socket().close(ignored);
    con->terminate(ec);
  }

 private:
  // websocketpp tests a handler before calling it, so an empty one mutes the event. These four
  // match those set in open(); one added there has to be cleared here too.
  template <class Con>
  static void silence(const Con& con) {
    con->set_open_handler(nullptr);
    con->set_fail_handler(nullptr);
    con->set_close_handler(nullptr);
    con->set_message_handler(nullptr);
  }

  // Builds a context from host_ and tls_ as open() left them. With verify_peer off it returns
  // early, and neither the chain nor the host name is checked.
  std::shared_ptr<asio::ssl::context> make_tls_context() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    std::error_code ec;
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1,
                     ec);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    if (!tls_.verify_peer) {
      ctx->set_verify_mode(asio::ssl::verify_none, ec);
      return ctx;
    }
    // A failed load is only logged: verification stays on, so a chain without a trusted root still
    // fails the handshake.
    if (tls_.ca_file.empty()) {
      ctx->set_default_verify_paths(ec);
      if (ec) SIO_LOG_ERROR << "cannot load the system's CA store: " << ec.message();
    } else {
      ctx->load_verify_file(tls_.ca_file, ec);
      if (ec) SIO_LOG_ERROR << "cannot load CA file '" << tls_.ca_file << "': " << ec.message();
    }
    ctx->set_verify_mode(asio::ssl::verify_peer, ec);
    asio::ssl::host_name_verification check(host_);
    ctx->set_verify_callback(
        [this, check](bool preverified, asio::ssl::verify_context& vc) mutable {
          bool ok = check(preverified, vc);
          if (!ok && verify_error_.empty()) {
            // An error code still at X509_V_OK means the chain passed and the host name comparison
            // refused it.
            int err = X509_STORE_CTX_get_error(vc.native_handle());
            verify_error_ = err != X509_V_OK ? X509_verify_cert_error_string(err)
                                             : "the certificate does not name " + host_;
          }
          return ok;
        },
        ec);
    return ctx;
  }

  client_type ep_;
  // Not owned; it has to outlive the callbacks.
  transport_listener* listener_;
  std::atomic<bool> stopped_{false};
  std::map<uint64_t, std::shared_ptr<asio::steady_timer>> timers_;
  uint64_t next_timer_ = 1;
  websocketpp::connection_hdl hdl_;
  std::string host_;
  tls_settings tls_;
  std::string verify_error_;
};

}  // namespace detail
}  // namespace sio
