/*
 * Opens libpulse connections, each with a loop thread of its own, and remembers for a while a
 * server that let a connect time out. Open builds the loop and context, starts the thread and
 * blocks in Wait, which OnState and OnTimer wake through the loop's signal. The server name and
 * the quiet period are shared by the whole process under server_mu, while a Connection's own flags
 * are guarded by its loop lock.
 */
#include "pulse/pulse_connection.h"

#include <chrono>
#include <mutex>

#include "log.h"

namespace nodrix {
namespace pulse {
namespace {

// How long a server that did not answer in time is not asked again: every device list and
// open would otherwise wait out the bound anew.
constexpr auto kQuietAfterTimeout = std::chrono::seconds(10);

std::mutex server_mu;
struct ServerState {
  std::string server;
  std::string timed_out;  // the server last given up on, while quiet_until lies ahead
  std::chrono::steady_clock::time_point quiet_until;
};
ServerState& State() {
  static ServerState* state = new ServerState;
  return *state;
}

struct Timer {
  pa_threaded_mainloop* loop = nullptr;
  bool fired = false;
};

void OnTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* timer = static_cast<Timer*>(userdata);
  timer->fired = true;
  pa_threaded_mainloop_signal(timer->loop, 0);
}

}  // namespace

void SetServer(const std::string& server) {
  std::lock_guard<std::mutex> lock(server_mu);
  State().server = server;
}

std::string Server() {
  std::lock_guard<std::mutex> lock(server_mu);
  return State().server;
}

std::unique_ptr<Connection> Connection::Open(const char* client_name, int timeout_ms, std::string* error,
                                             bool* silent) {
  const std::string server = Server();
  if (silent) *silent = false;
  {
    std::lock_guard<std::mutex> lock(server_mu);
    auto& state = State();
    // The quiet period holds for one server name only: after SetServer picks another, that one is
    // asked at once.
    if (state.timed_out == server && std::chrono::steady_clock::now() < state.quiet_until) {
      *error = "the sound server did not answer a moment ago";
      if (silent) *silent = true;
      return nullptr;
    }
  }
  std::unique_ptr<Connection> c(new Connection);
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) {
    *error = "no loop for the sound server connection";
    return nullptr;
  }
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name);
  if (!c->context_) {
    *error = "no sound server context";
    return nullptr;
  }
  pa_context_set_state_callback(c->context_, &Connection::OnState, c.get());
  if (pa_threaded_mainloop_start(c->loop_) < 0) {
    *error = "the sound server loop thread did not start";
    return nullptr;
  }
  // Declared after c, so every return below unlocks before c is destroyed; the destructor takes
  // the lock itself and must stop the loop without it.
  Lock lock(*c);
  if (pa_context_connect(c->context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0) {
    *error = c->LastError();
    return nullptr;
  }
  if (!c->Wait([&] { return pa_context_get_state(c->context_) == PA_CONTEXT_READY; }, timeout_ms)) {
    // Wait also ends early when the context fails, for instance on a refused connection. Only a
    // context that is still good here has timed out and starts the quiet period.
    if (!c->alive()) {
      *error = c->LastError();
      return nullptr;
    }
    *error = "no answer within " + std::to_string(timeout_ms) + " ms";
    if (silent) *silent = true;
    NLOG(kWarning, nullptr,
         "sound server " << (server.empty() ? "(default)" : server) << " did not answer within " << timeout_ms
                         << " ms; not asked again for " << kQuietAfterTimeout.count() << " s");
    std::lock_guard<std::mutex> state_lock(server_mu);
    State().timed_out = server;
    State().quiet_until = std::chrono::steady_clock::now() + kQuietAfterTimeout;
    return nullptr;
  }
  return c;
}

Connection::~Connection() {
  if (!loop_) return;
  if (pa_threaded_mainloop_in_thread(loop_)) {
    // The loop cannot end itself; this only happens through a fault of ours.
    NLOG(kError, this, "sound server connection released on its own thread; left running");
    return;
  }
  if (context_) {
    Lock lock(*this);
    // Disconnecting changes the context's state, which would otherwise run OnState and report a
    // wanted end as a break.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  // The lock is released by now: stopping joins the loop thread, which needs that lock to finish.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

std::string Connection::LastError() const {
  return context_ ? pa_strerror(pa_context_errno(context_)) : "not connected";
}

bool Connection::alive() const { return context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

void Connection::Signal() { pa_threaded_mainloop_signal(loop_, 0); }

bool Connection::Wait(const std::function<bool()>& done, int timeout_ms) {
  Timer timer;
  timer.loop = loop_;
  struct timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(timeout_ms) * PA_USEC_PER_MSEC);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  // A signal does not say what it was for, so the loop below checks its three conditions after
  // each wake-up; the timer makes sure there is one even when the server stays quiet.
  pa_time_event* event = api->time_new(api, &when, &OnTimer, &timer);
  while (!done() && !timer.fired && alive()) pa_threaded_mainloop_wait(loop_);
  // The event points at timer on this stack frame, so it has to go before the return.
  api->time_free(event);
  // Asked afresh, so a condition met just as the timer fired still counts as success.
  return done();
}

void Connection::OnState(pa_context* context, void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) self->was_ready_ = true;
  // A failure before READY is left to Open to report; broken_ limits on_broken_ to one call.
  if (!PA_CONTEXT_IS_GOOD(state) && self->was_ready_ && !self->broken_) {
    self->broken_ = true;
    if (self->on_broken_) self->on_broken_(self->LastError());
  }
  pa_threaded_mainloop_signal(self->loop_, 0);
}

}  // namespace pulse
}  // namespace nodrix
