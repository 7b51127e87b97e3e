#include "signalling/SignalHttpClient.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "log/engine_log.h"
#include "signalling/SignalTlsSettings.h"

namespace strova {
namespace {

// Binds the outgoing socket to an IPv4 or IPv6 address (any port) before it connects.
httplib::SocketOptions bindTo(const std::string& ip) {
  return [ip](int sock) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      len = sizeof(sockaddr_in6);
    } else {
      LOG_WARN("not an IP address, connection left unbound: " << ip);
      return;
    }
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      LOG_WARN("bind to local ip " << ip << " failed");
    }
  };
}

}  // namespace

// One exchange's socket, shut down when its deadline passes or its owner cancels, whichever comes
// first. httplib keeps its own descriptor; this duplicate of it is ours, so it can never name another
// socket opened meanwhile, and it is closed only once the exchange is over.
struct SignalHttpExchange {
  std::mutex mutex;
  std::condition_variable changed;
  int fd = -1;
  bool finished = false;
  const char* cut = nullptr;  // why the socket was shut down: "deadline" or "cancelled"

  // The socket-options hook: each socket httplib opens for this exchange, before it connects.
  void adopt(int sock) {
    std::lock_guard<std::mutex> lock(mutex);
    if (fd >= 0) ::close(fd);
    fd = ::dup(sock);
    if (cut != nullptr && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void cutLocked(const char* why) {
    if (cut != nullptr || finished) return;
    cut = why;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes a connect, read or write in progress
    changed.notify_all();
  }
  void cutNow(const char* why) {
    std::lock_guard<std::mutex> lock(mutex);
    cutLocked(why);
  }
  void finish() {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    if (fd >= 0) ::close(fd);
    fd = -1;
    changed.notify_all();
  }
};

void SignalHttpCancel::cancel() {
  std::vector<std::shared_ptr<SignalHttpExchange>> inFlight;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    inFlight = m_inFlight;
  }
  for (const auto& exchange : inFlight) exchange->cutNow("cancelled");
}

bool SignalHttpCancel::cancelled() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_cancelled;
}

bool SignalHttpCancel::attach(const std::shared_ptr<SignalHttpExchange>& exchange) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_cancelled) return false;
  m_inFlight.push_back(exchange);
  return true;
}

void SignalHttpCancel::detach(const std::shared_ptr<SignalHttpExchange>& exchange) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_inFlight.begin(); it != m_inFlight.end(); ++it) {
    if (*it == exchange) {
      m_inFlight.erase(it);
      break;
    }
  }
}

SignalHttpResponse SignalHttpClient::send(const SignalHttpRequest& request, SignalHttpCancel* cancel) {
  SignalHttpResponse out;
  auto exchange = std::make_shared<SignalHttpExchange>();
  if (cancel != nullptr && !cancel->attach(exchange)) {
    out.error = "cancelled";
    return out;
  }
  std::unique_ptr<httplib::ClientImpl> client;
  if (request.tls) {
    const SignalTlsSettings tls = signalTlsSettings();
    auto ssl = std::make_unique<httplib::SSLClient>(request.host, request.port);
    SSL_CTX_set_min_proto_version(ssl->ssl_context(), TLS1_2_VERSION);
    ssl->enable_server_certificate_verification(tls.verify);
    if (!tls.verify) {
      LOG_WARN("TLS certificate verification is OFF for " << request.host << ":" << request.port);
    } else if (!tls.caFile.empty()) {
      ssl->set_ca_cert_path(tls.caFile);
    }
    client = std::move(ssl);
  } else {
    client = std::make_unique<httplib::ClientImpl>(request.host, request.port);
  }
  client->set_connection_timeout(request.connectTimeoutSec, 0);
  client->set_read_timeout(5, 0);
  client->set_write_timeout(5, 0);
  httplib::SocketOptions bind = request.localIp.empty() ? httplib::SocketOptions() : bindTo(request.localIp);
  client->set_socket_options([bind, exchange](int sock) {
    if (bind) bind(sock);
    exchange->adopt(sock);
  });

  httplib::Request call;
  call.method = request.method == "POST" ? "POST" : "GET";
  call.path = request.target;
  if (call.method == "POST") {
    call.body = request.body;
    if (!request.contentType.empty()) call.headers.emplace("Content-Type", request.contentType);
  }
  bool tooLarge = false;
  call.response_handler = [&tooLarge](const httplib::Response& response) {
    const std::string length = response.get_header_value("Content-Length");
    if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > kHttpMaxReplyBytes) tooLarge = true;
    return !tooLarge;
  };
  call.content_receiver = [&out, &tooLarge](const char* data, size_t size, uint64_t, uint64_t) {
    if (size > kHttpMaxReplyBytes - out.body.size()) {
      tooLarge = true;
      return false;
    }
    out.body.append(data, size);
    return true;
  };

  std::thread deadline;
  try {
    deadline = std::thread([exchange] {
      std::unique_lock<std::mutex> lock(exchange->mutex);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHttpAttemptDeadlineMs);
      if (!exchange->changed.wait_until(lock, until,
                                        [&] { return exchange->finished || exchange->cut != nullptr; })) {
        exchange->cutLocked("deadline");
      }
    });
  } catch (const std::system_error&) {  // no thread to keep the deadline: no exchange either
    if (cancel != nullptr) cancel->detach(exchange);
    out.error = "no thread for the deadline";
    LOG_ERROR(request.method << " " << request.host << ":" << request.port << ": " << out.error);
    return out;
  }
  httplib::Result result = client->send(call);
  client.reset();
  exchange->finish();
  deadline.join();
  if (cancel != nullptr) cancel->detach(exchange);

  const std::string where =
      request.method + " " + request.host + ":" + std::to_string(request.port) + request.target;
  if (tooLarge) {
    out.body.clear();
    out.error = "reply larger than " + std::to_string(kHttpMaxReplyBytes) + " bytes";
    LOG_WARN(where << ": " << out.error << ", refused");
    return out;
  }
  if (exchange->cut != nullptr) {
    out.body.clear();
    if (std::string(exchange->cut) == "cancelled") {
      out.error = "cancelled";
      LOG_INFO(where << ": cancelled");
    } else {
      out.error = "no complete reply within " + std::to_string(kHttpAttemptDeadlineMs) + " ms";
      LOG_WARN(where << ": " << out.error << ", given up");
    }
    return out;
  }
  if (!result) {
    out.body.clear();
    out.error = httplib::to_string(result.error());
    return out;
  }
  out.responded = true;
  out.status = result->status;
  return out;
}

}  // namespace strova
