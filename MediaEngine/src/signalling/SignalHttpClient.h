#pragma once
// One HTTP or HTTPS exchange of the scheduling service (a POST of the configuration request, a GET of
// the user signature): a new connection per call, time-outs, an optional local address to bind to, and
// TLS verified as the process-wide signalling TLS setting says. Keeps cpp-httplib out of other files.
//
// Whatever the server does, an exchange ends within kHttpAttemptDeadlineMs and takes at most
// kHttpMaxReplyBytes of body; its owner can cut it short from another thread (SignalHttpCancel).
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace strova {

// The whole of one exchange (connection, request, status line, headers and body), beside the
// time-outs of each connect (connectTimeoutSec), read and write (5 s).
constexpr int kHttpAttemptDeadlineMs = 10000;
// The most body bytes taken from one reply; a longer one (by its length header or as it arrives) is
// refused without reading the rest.
constexpr size_t kHttpMaxReplyBytes = 1u << 20;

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
  bool responded = false;  // false: no connection, time-out, TLS failure, a limit or cancellation
  int status = 0;
  std::string body;
  std::string error;  // why there was no response
};

struct SignalHttpExchange;

// Cancels the exchanges of one owner (an engine's signalling client) from any thread: the exchange in
// flight ends at once (its socket is shut down), and every later one fails before it connects.
class SignalHttpCancel {
 public:
  void cancel();
  bool cancelled() const;

 private:
  friend class SignalHttpClient;
  bool attach(const std::shared_ptr<SignalHttpExchange>& exchange);  // false once cancelled
  void detach(const std::shared_ptr<SignalHttpExchange>& exchange);

  mutable std::mutex m_mutex;
  bool m_cancelled = false;
  std::vector<std::shared_ptr<SignalHttpExchange>> m_inFlight;
};

class SignalHttpClient {
 public:
  static SignalHttpResponse send(const SignalHttpRequest& request, SignalHttpCancel* cancel = nullptr);
};

}  // namespace strova
