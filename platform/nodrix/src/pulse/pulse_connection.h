#pragma once
// A connection to the PulseAudio server with a loop thread of its own. The device lists and every
// open microphone or playout stream each use one, so a broken server ends only what used it.
//
// Everything that touches the context or its streams runs with the loop locked (Lock), either on
// the loop thread (callbacks, which run locked) or on another thread holding a Lock.
#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <string>

namespace nodrix {
namespace pulse {

// How long connecting to the server, or waiting for a stream to start, may take.
constexpr int kConnectTimeoutMs = 2000;

// The server to connect to, in libpulse's server syntax ("unix:/path/native", "tcp:host:port");
// empty (the default) lets libpulse choose: PULSE_SERVER, the user's runtime folder, the
// system-wide socket. A server is never spawned.
void SetServer(const std::string& server);
std::string Server();

class Connection {
 public:
  // Connects within timeout_ms; null with the reason in *error when no server is ready by then.
  // *silent (when given) tells a server that is there but did not answer in time (or did not a
  // moment ago) from one that is not there.
  static std::unique_ptr<Connection> Open(const char* client_name, int timeout_ms, std::string* error,
                                          bool* silent = nullptr);
  // Disconnects and ends the loop thread; must not run on the loop thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // The server's last error as text (loop locked).
  std::string LastError() const;

  // Loop locked: waits until done() holds, the connection breaks or timeout_ms pass; callbacks
  // that change what done() reads must call Signal(). Returns done().
  bool Wait(const std::function<bool()>& done, int timeout_ms);
  void Signal();
  // Loop locked: whether the context is still connected.
  bool alive() const;
  // Called once, on the loop thread with the loop locked, when the connection to the server
  // breaks after it was made.
  void OnBroken(std::function<void(const std::string& reason)> fn) { on_broken_ = std::move(fn); }

  class Lock {
   public:
    explicit Lock(const Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  Connection() = default;
  static void OnState(pa_context* c, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool was_ready_ = false;
  bool broken_ = false;
  std::function<void(const std::string&)> on_broken_;
};

}  // namespace pulse
}  // namespace nodrix
