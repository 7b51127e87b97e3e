#include "signal/kmqtt_paho_wait.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace {

struct PahoWaits {
  std::mutex mutex;
  std::condition_variable wake;
  uint64_t wakeups = 0;  // guarded by mutex
  // The library's sockets whose connect is under way, with whether its last check of writable
  // sockets found the socket writable (then the library takes the connect as done after its next
  // wait for readable sockets). Guarded by mutex.
  std::map<int, bool> connecting;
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

}  // namespace

void KmqttNoteConnect(int fd, bool under_way) {
  PahoWaits& w = Waits();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (under_way)
      w.connecting[fd] = false;
    else
      w.connecting.erase(fd);
    ++w.wakeups;
  }
  w.wake.notify_all();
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
  const bool writable_check = IsWritableCheck(fds, count);
  std::vector<nfds_t> added;  // connecting sockets whose POLLOUT this wait adds
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.connecting.empty()) return poll(fds, count, timeout);
    if (!writable_check) {
      for (nfds_t i = 0; i < count; ++i) {
        auto it = w.connecting.find(fds[i].fd);
        if (it == w.connecting.end() || (fds[i].events & POLLOUT)) continue;
        added.push_back(i);
        // Found writable by the check before this wait: the library takes the connect after it.
        if (it->second) w.connecting.erase(it);
      }
    }
  }
  if (writable_check) {
    const int ready = poll(fds, count, timeout);
    std::lock_guard<std::mutex> lock(w.mutex);
    for (nfds_t i = 0; i < count; ++i) {
      auto it = w.connecting.find(fds[i].fd);
      if (it != w.connecting.end())
        it->second = ready > 0 && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP));
    }
    return ready;
  }
  if (added.empty()) return poll(fds, count, timeout);

  for (nfds_t i : added) fds[i].events |= POLLOUT;
  int ready = poll(fds, count, timeout);
  bool connect_ended = false;
  for (nfds_t i : added) {
    fds[i].events &= ~POLLOUT;
    if (ready > 0 && (fds[i].revents & POLLOUT)) {
      connect_ended = true;
      fds[i].revents &= ~POLLOUT;
    }
  }
  if (ready > 0) {
    ready = 0;
    for (nfds_t i = 0; i < count; ++i)
      if (fds[i].revents != 0) ++ready;
  }
  if (connect_ended) t_skip_next_sleep = true;
  return ready;
}
