#include "signal/kmqtt_paho_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace {

enum class ConnectState {
  kStarting,       // not yet connecting: nothing to watch on the socket
  kUnderWay,       // its readiness to write tells that the connect ended
  kWritableFound,  // the library's last check of writable sockets found it writable: the library
                   // takes the connect as done after its next wait for readable sockets, which
                   // must then not wait
};

struct PahoWaits {
  std::mutex mutex;
  std::condition_variable wake;
  uint64_t wakeups = 0;                    // guarded by mutex
  std::map<int, ConnectState> connecting;  // the library's sockets by fd; guarded by mutex
  // Readable on every change of a connect, so that a wait for readable sockets under way ends and
  // looks again. Read empty by that wait (the library has one receive thread). -1 if none could be
  // made: the waits then end at their own time, as the library's do.
  int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
};

// Never destroyed: the library's threads outlive this file's static objects at exit.
PahoWaits& Waits() {
  static PahoWaits* waits = new PahoWaits;
  return *waits;
}

// Set by the wait for readable sockets when it returned early for a connecting socket: the
// library's next idle sleep on this thread (its receive thread) is skipped.
thread_local bool t_skip_next_sleep = false;

// The library's check of writable sockets polls with POLLOUT alone; its wait for readable sockets
// asks for POLLIN.
bool IsWritableCheck(const pollfd* fds, nfds_t count) {
  for (nfds_t i = 0; i < count; ++i)
    if (fds[i].events != POLLOUT) return false;
  return count > 0;
}

int WritableCheck(PahoWaits& w, pollfd* fds, nfds_t count, int timeout) {
  const int ready = poll(fds, count, timeout);
  std::lock_guard<std::mutex> lock(w.mutex);
  for (nfds_t i = 0; i < count; ++i) {
    auto it = w.connecting.find(fds[i].fd);
    if (it == w.connecting.end() || it->second == ConnectState::kStarting) continue;
    const bool writable = ready > 0 && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP));
    it->second = writable ? ConnectState::kWritableFound : ConnectState::kUnderWay;
  }
  return ready;
}

// What one round of a wait for readable sockets asks of poll(): the library's set as the connects
// stand now, followed by the wake descriptor.
struct WaitRound {
  std::vector<pollfd> set;
  std::vector<bool> out_added;  // POLLOUT added for a connect under way
};

WaitRound PrepareRound(PahoWaits& w, const pollfd* fds, nfds_t count) {
  WaitRound round;
  round.set.assign(fds, fds + count);
  round.out_added.assign(count, false);
  std::lock_guard<std::mutex> lock(w.mutex);
  for (nfds_t i = 0; i < count; ++i) {
    round.set[i].revents = 0;
    auto it = w.connecting.find(fds[i].fd);
    if (it == w.connecting.end() || (fds[i].events & POLLOUT)) continue;
    switch (it->second) {
      case ConnectState::kStarting:
        // Unconnected, the socket would read as hung up: it is left out until its connect begins.
        round.set[i].fd = -1;
        break;
      case ConnectState::kWritableFound:
        // The library takes the connect once this wait returns, which it then does at once. The
        // socket is not watched for it again.
        w.connecting.erase(it);
        [[fallthrough]];
      case ConnectState::kUnderWay:
        round.set[i].events |= POLLOUT;
        round.out_added[i] = true;
        break;
    }
  }
  round.set.push_back(pollfd{w.wake_fd, POLLIN, 0});
  return round;
}

int ReadableWait(PahoWaits& w, pollfd* fds, nfds_t count, int timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
  for (;;) {
    WaitRound round = PrepareRound(w, fds, count);
    int left = -1;
    if (timeout >= 0) {
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      left = rest > 0 ? static_cast<int>(rest) : 0;
    }
    const int ready = poll(round.set.data(), count + 1, left);
    if (ready < 0) return ready;
    const bool woken = round.set[count].revents & POLLIN;
    if (woken) {
      uint64_t drained = 0;
      while (read(w.wake_fd, &drained, sizeof(drained)) < 0 && errno == EINTR) {
      }
    }
    bool connect_ended = false;
    int library_ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
      short revents = round.set[i].revents;
      if (round.out_added[i] && (revents & POLLOUT)) {
        connect_ended = true;
        revents &= ~POLLOUT;
      }
      fds[i].revents = revents;
      if (revents != 0) ++library_ready;
    }
    if (connect_ended) t_skip_next_sleep = true;
    if (library_ready > 0 || connect_ended || !woken) return library_ready;
    if (timeout >= 0 && Clock::now() >= deadline) return 0;
    // A connect changed meanwhile: look again with its new state for the time that is left.
  }
}

}  // namespace

void KmqttNoteConnect(int fd, KmqttConnectStep step) {
  PahoWaits& w = Waits();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    switch (step) {
      case KmqttConnectStep::kStarting:
        w.connecting[fd] = ConnectState::kStarting;
        break;
      case KmqttConnectStep::kUnderWay:
        w.connecting[fd] = ConnectState::kUnderWay;
        break;
      case KmqttConnectStep::kEnded:
        w.connecting.erase(fd);
        break;
    }
    ++w.wakeups;
  }
  w.wake.notify_all();
  if (w.wake_fd >= 0) {
    const uint64_t one = 1;
    while (write(w.wake_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }
}

// Called by the MQTT library in place of usleep().
extern "C" int kmqtt_paho_usleep(useconds_t microseconds) {
  if (t_skip_next_sleep) {
    t_skip_next_sleep = false;
    return 0;
  }
  PahoWaits& w = Waits();
  std::unique_lock<std::mutex> lock(w.mutex);
  const uint64_t seen = w.wakeups;
  w.wake.wait_for(lock, std::chrono::microseconds(microseconds), [&] { return w.wakeups != seen; });
  return 0;
}

// Called by the MQTT library in place of poll().
extern "C" int kmqtt_paho_poll(pollfd* fds, nfds_t count, int timeout) {
  PahoWaits& w = Waits();
  if (IsWritableCheck(fds, count)) return WritableCheck(w, fds, count, timeout);
  if (w.wake_fd < 0 || count == 0) return poll(fds, count, timeout);
  return ReadableWait(w, fds, count, timeout);
}
