#pragma once
// One HTTP or HTTPS exchange of the scheduling service (a POST of the configuration request, a GET of
// the user signature): a new connection per call, time-outs, an optional local address to bind to, and
// TLS verified as the process-wide signalling TLS setting says. Keeps cpp-httplib out of other files.
#include <string>

namespace strova {

struct SignalHttpRequest {
  bool tls = false;
  std::string host;
  int port = 0;
  std::string method;  // "GET" or "POST"
  std::string target;  // path and query
  std::string body;
  std::string contentType;
  int connectTimeoutSec = 2;
  std::string localIp;  // empty: no binding
};

struct SignalHttpResponse {
  bool responded = false;  // false: no connection, time-out or TLS failure
  int status = 0;
  std::string body;
  std::string error;  // why there was no response
};

class SignalHttpClient {
 public:
  static SignalHttpResponse send(const SignalHttpRequest& request);
};

}  // namespace strova
