#include "signalling/SignalHttpClient.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <memory>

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

SignalHttpResponse SignalHttpClient::send(const SignalHttpRequest& request) {
  SignalHttpResponse out;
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
  if (!request.localIp.empty()) client->set_socket_options(bindTo(request.localIp));

  httplib::Result result = request.method == "POST"
                               ? client->Post(request.target, request.body, request.contentType)
                               : client->Get(request.target);
  if (!result) {
    out.error = httplib::to_string(result.error());
    return out;
  }
  out.responded = true;
  out.status = result->status;
  out.body = result->body;
  return out;
}

}  // namespace strova
