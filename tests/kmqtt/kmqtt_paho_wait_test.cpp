// The MQTT library's waits as the wrapper reroutes them: the library's receive thread must take a
// new connection in as soon as its TCP connect ends, however the connect and the thread's wait for
// readable sockets fall in time. The library adds a socket to its set before connecting it, from
// another thread, so its wait can begin on the socket before the connect is known to the wrapper.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "signal/kmqtt_paho_wait.h"

extern "C" int kmqtt_paho_poll(pollfd* fds, nfds_t count, int timeout);
extern "C" int kmqtt_paho_usleep(useconds_t microseconds);

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far longer than any wait that ends by a connect, so that one that runs out its time shows.
constexpr int kLongWaitMs = 10000;
constexpr auto kEndedEarly = 5s;

// A listening TCP socket on 127.0.0.1; connections to it complete in its backlog.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address_);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address_), length) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length) != 0)
      ADD_FAILURE() << "no listening socket on 127.0.0.1";
  }
  ~Listener() { close(fd_); }
  // A non-blocking client socket, not yet connected.
  int NewClient() const { return socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }
  // Starts the client's connect as the library does, bypassing the wrapper's hook.
  void Connect(int client) const {
    const int rc = connect(client, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_));
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << "connect: " << errno;
  }

 private:
  int fd_ = -1;
  sockaddr_in address_{};
};

struct WaitResult {
  int ready = -1;
  short revents = -1;
  Clock::duration took{};
  Clock::time_point ended{};
  Clock::duration next_sleep_took{};  // the library's idle sleep right after, on the same thread
};

// The library's wait for readable sockets on fd, on a thread of its own (as its receive thread),
// followed by a long idle sleep when asked.
std::future<WaitResult> WaitReadable(int fd, int timeout_ms, bool then_sleep = false) {
  return std::async(std::launch::async, [fd, timeout_ms, then_sleep] {
    WaitResult result;
    pollfd set{fd, POLLIN, 0};
    const auto start = Clock::now();
    result.ready = kmqtt_paho_poll(&set, 1, timeout_ms);
    result.ended = Clock::now();
    result.took = result.ended - start;
    result.revents = set.revents;
    if (then_sleep) {
      const auto sleep_start = Clock::now();
      kmqtt_paho_usleep(kLongWaitMs * 1000);
      result.next_sleep_took = Clock::now() - sleep_start;
    }
    return result;
  });
}

// On purpose: the other thread's wait must be under way before the connect moves on.
void LetTheWaitBegin() { std::this_thread::sleep_for(100ms); }

TEST(PahoWaits, AWaitUnderWayTakesInAConnectNotedAfterItBegan) {
  // The library's wait begins with the socket already connecting but not yet noted (the hook notes
  // it when connect() returns): once noted, the wait ends on the finished connect, not at its time.
  Listener listener;
  const int client = listener.NewClient();
  listener.Connect(client);
  auto wait = WaitReadable(client, kLongWaitMs, true);
  LetTheWaitBegin();
  KmqttNoteConnect(client, KmqttConnectStep::kUnderWay);
  const WaitResult result = wait.get();
  EXPECT_LT(result.took, kEndedEarly) << "the wait ran out its time";
  EXPECT_EQ(result.ready, 0) << "nothing is readable: only the connect ended";
  EXPECT_EQ(result.revents, 0);
  EXPECT_LT(result.next_sleep_took, kEndedEarly) << "the idle sleep after a connect ended is skipped";

  // The library's check of writable sockets then finds it connected: the library takes the
  // connect after its next wait, which must not wait. The wait after that watches the socket for
  // reading only.
  pollfd writable{client, POLLOUT, 0};
  EXPECT_EQ(kmqtt_paho_poll(&writable, 1, 0), 1);
  const WaitResult taken = WaitReadable(client, kLongWaitMs).get();
  EXPECT_LT(taken.took, kEndedEarly) << "the wait before the library takes the connect ran out its time";
  EXPECT_EQ(taken.ready, 0);
  pollfd readable{client, POLLIN, 0};
  const auto start = Clock::now();
  EXPECT_EQ(kmqtt_paho_poll(&readable, 1, 200), 0);
  EXPECT_GE(Clock::now() - start, 199ms) << "a connected socket still ends the wait";
  KmqttNoteConnect(client, KmqttConnectStep::kEnded);
  close(client);
}

TEST(PahoWaits, ASocketIsWatchedOnceItsConnectHasBegun) {
  // Added to the library's set before its connect, the socket reads as hung up until connect() is
  // called: the wait leaves it out until then, and then takes the connect in.
  Listener listener;
  const int client = listener.NewClient();
  KmqttNoteConnect(client, KmqttConnectStep::kStarting);
  auto wait = WaitReadable(client, kLongWaitMs);
  LetTheWaitBegin();
  const auto connect_began = Clock::now();
  listener.Connect(client);
  KmqttNoteConnect(client, KmqttConnectStep::kUnderWay);
  const WaitResult result = wait.get();
  EXPECT_LT(result.took, kEndedEarly) << "the wait ran out its time";
  EXPECT_GE(result.ended, connect_began) << "the unconnected socket ended the wait as hung up";
  EXPECT_EQ(result.ready, 0);
  EXPECT_EQ(result.revents, 0);
  KmqttNoteConnect(client, KmqttConnectStep::kEnded);
  close(client);
}

TEST(PahoWaits, AConnectEndsTheIdleSleep) {
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto sleep = std::async(std::launch::async, [] {
    const auto start = Clock::now();
    kmqtt_paho_usleep(kLongWaitMs * 1000);
    return Clock::now() - start;
  });
  LetTheWaitBegin();
  KmqttNoteConnect(client, KmqttConnectStep::kStarting);
  EXPECT_LT(sleep.get(), kEndedEarly);
  KmqttNoteConnect(client, KmqttConnectStep::kEnded);
  close(client);
}

TEST(PahoWaits, OtherWaitsKeepTheirTimeAndReportWhatIsReadable) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);

  // A connect elsewhere in the middle of the wait does not end it early.
  const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto wait = WaitReadable(pair[0], 400);
  LetTheWaitBegin();
  KmqttNoteConnect(other, KmqttConnectStep::kStarting);
  KmqttNoteConnect(other, KmqttConnectStep::kEnded);
  const WaitResult quiet = wait.get();
  EXPECT_EQ(quiet.ready, 0);
  EXPECT_GE(quiet.took, 399ms);
  EXPECT_LT(quiet.took, kEndedEarly);
  close(other);

  // Data on the socket ends the wait with the socket ready.
  auto data = WaitReadable(pair[0], kLongWaitMs);
  LetTheWaitBegin();
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  const WaitResult ready = data.get();
  EXPECT_EQ(ready.ready, 1);
  EXPECT_EQ(ready.revents, POLLIN);
  EXPECT_LT(ready.took, kEndedEarly);
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
