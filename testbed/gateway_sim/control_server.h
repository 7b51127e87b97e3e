#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the simulator's control endpoint: one request per
// connection, JSON in and out, handled on its own thread.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace gateway {

class ControlServer {
 public:
  // (method, path, body) → (status, JSON text)
  using Handler = std::function<std::pair<int, std::string>(
      const std::string& method, const std::string& path, const std::string& body)>;
  explicit ControlServer(Handler handler) : handler_(std::move(handler)) {}
  ~ControlServer() { Stop(); }

  // Listens on port (0: any); false when the port cannot be bound.
  bool Start(uint16_t port);
  uint16_t port() const { return port_; }
  void Stop();

 private:
  void Serve();
  void HandleConnection(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace gateway
