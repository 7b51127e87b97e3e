// The sound server's sources and sinks in the device lists, as the connection layer and an
// engine's device managers hand them out, beside the declared virtual devices; and the lists
// when no server answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <tuple>

#include "time_scale.h"
#include "IMediaMicManager.h"
#include "IMediaPlayoutManager.h"
#include "media_pair.h"
#include "pulse/pulse_connection.h"
#include "pulse_daemon.h"
#include "rtc/device_info.h"
#include "rtc/virtual_device_list.h"
#include "strova_api.h"

using namespace std::chrono_literals;

namespace {

using Entry = std::tuple<int, std::string, std::string>;  // index, name, id

// Turns the records into tuples, so that one comparison checks index, name, id and the order of
// the whole list, and a failure prints both lists.
std::vector<Entry> Flat(const std::vector<rtc::AudioDeviceRecord>& list) {
  std::vector<Entry> out;
  for (const auto& d : list) out.emplace_back(d.index, d.name, d.id);
  return out;
}

struct Lists {
  std::vector<Entry> microphones, playouts;
};

// Asks for both lists through a new device info object, so each call shows the devices as they are
// now. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
Lists ListNow() {
  auto info = rtc::AudioDeviceInfo::CreateDeviceInfo();
  std::vector<rtc::AudioDeviceRecord> mics, outs;
  EXPECT_EQ(info->RecordingDevices(&mics), 0);
  EXPECT_EQ(info->PlayoutDevices(&outs), 0);
  return {Flat(mics), Flat(outs)};
}

rtc::device::VirtualDeviceList declaredLists() {
  rtc::device::VirtualDeviceList lists = rtc::device::DefaultVirtualDevices();
  // The indexes neither start at 0 nor rise, so a test can tell an index that was raised from one
  // that was simply numbered anew, and a kept order from a sorted one.
  lists.microphones = {{7, "Desk Mic", "mic-desk"}, {3, "Headset Mic", "mic-headset"}};
  lists.playouts = {{9, "Speakers", "out-speakers"}, {4, "Headphones", "out-headphones"}};
  return lists;
}

// The completion of a device open: (code, device text, channels, sample rate).
using Opened = std::tuple<int, std::string, int, int>;

// Starts a device open and waits for its first completion, making an asynchronous open comparable
// as one value. What start returns is not looked at: an open that never completes shows up as code
// 1 with "no completion".
Opened OpenWith(const std::function<int(rtc::DeviceOpenCallback)>& start) {
  // Shared with the callback, which may still be called after this function has given up waiting;
  // locals held by reference would be gone by then.
  auto done = std::make_shared<std::promise<Opened>>();
  auto once = std::make_shared<std::once_flag>();
  start([done, once](int code, const std::string& device, int channels, int rate) {
    // A device can report again later, for instance when it is lost, and setting a promise twice
    // throws. Only the first report is taken.
    std::call_once(*once, [&] { done->set_value({code, device, channels, rate}); });
  });
  auto f = done->get_future();
  if (f.wait_for(testsupport::Scaled(10s)) != std::future_status::ready) return {1, "no completion", 0, 0};
  return f.get();
}

class PulseLists : public ::testing::Test {
 protected:
  // The server must be ready before its address is handed on. When the assertion fails, the test
  // body is skipped but TearDown still runs, so the settings are put back either way.
  void SetUp() override {
    ASSERT_TRUE(daemon.ready()) << daemon.Log();
    nodrix::pulse::SetServer(daemon.server());
    rtc::device::DeclareVirtualDevices(declaredLists());
  }
  void TearDown() override {
    // Both settings outlive the fixture, so the next test in this process would otherwise look for
    // a daemon that is gone.
    nodrix::pulse::SetServer("");
    rtc::device::DeclareVirtualDevices(rtc::device::DefaultVirtualDevices());
  }
  // A fixture object is made for each test, so every test gets a fresh daemon without sinks left
  // from another.
  pulsetest::PulseDaemon daemon;
};

TEST_F(PulseLists, ServerDevicesComeFirstDefaultFirstAndTheDeclaredOnesFollowWithTheirIndexRaised) {
  const int a = daemon.LoadNullSink("kelo_a", "Kelo-Speaker-A");
  const int b = daemon.LoadNullSink("kelo_b", "Kelo-Speaker-B");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // The sink loaded second becomes the default, so the expected order, B before A, cannot come
  // from the order of loading.
  ASSERT_EQ(daemon.Run({"pactl", "set-default-sink", "kelo_b"}), 0);
  ASSERT_EQ(daemon.Run({"pactl", "set-default-source", "kelo_b.monitor"}), 0);

  Lists lists = ListNow();
  // Two server sinks take indexes 0 and 1 and raise the declared ones by 2: 9 becomes 11 and 4
  // becomes 6. The declared order is kept, although 11 comes before 6.
  EXPECT_EQ(lists.playouts, (std::vector<Entry>{{0, "Kelo-Speaker-B", "kelo_b"},
                                                {1, "Kelo-Speaker-A", "kelo_a"},
                                                {11, "Speakers", "out-speakers"},
                                                {6, "Headphones", "out-headphones"}}));
  // Each null sink brings a monitor source, so the microphones are raised by 2 as well: 7 becomes
  // 9 and 3 becomes 5.
  EXPECT_EQ(lists.microphones, (std::vector<Entry>{{0, "Monitor of Kelo-Speaker-B", "kelo_b.monitor"},
                                                   {1, "Monitor of Kelo-Speaker-A", "kelo_a.monitor"},
                                                   {9, "Desk Mic", "mic-desk"},
                                                   {5, "Headset Mic", "mic-headset"}}));

  // An engine's managers list the same records.
  quvix::IMediaEngine* engine = CreateStrovaEngine(false, 0);
  ASSERT_NE(engine, nullptr);
  char name[256], id[256];
  // Two server devices and two declared ones. The argument of GetDevice below is a position in
  // this list.
  EXPECT_EQ(engine->GetPlayoutManager()->GetDeviceCount(), 4);
  ASSERT_TRUE(engine->GetPlayoutManager()->GetDevice(1, name, id));
  EXPECT_STREQ(name, "Kelo-Speaker-A");
  EXPECT_STREQ(id, "kelo_a");
  EXPECT_EQ(engine->GetMicManager()->GetDeviceCount(), 4);
  ASSERT_TRUE(engine->GetMicManager()->GetDevice(0, name, id));
  EXPECT_STREQ(name, "Monitor of Kelo-Speaker-B");
  DestroyStrovaEngine(engine);

  // Each listed index, name and id opens its own device.
  mediatest::MediaPair p;
  ASSERT_TRUE(p.Connect());
  // Playouts open on b as stereo and microphones on a as mono, and the expected text is the
  // device's description even when it was asked for by server name. Index 12 is one past the
  // highest playout index, 11, and comes back as text with the error.
  struct Case {
    const char* what;
    std::function<int(rtc::DeviceOpenCallback)> start;
    Opened expected;
  } cases[] = {
      {"playout by index 1",
       [&](rtc::DeviceOpenCallback cb) { return p.b->StartAudioPlayoutByIndex(1, cb); },
       {0, "Kelo-Speaker-A", 2, 48000}},
      {"playout by server name",
       [&](rtc::DeviceOpenCallback cb) { return p.b->StartAudioPlayoutByName("kelo_b", cb); },
       {0, "Kelo-Speaker-B", 2, 48000}},
      {"playout by description",
       [&](rtc::DeviceOpenCallback cb) { return p.b->StartPlayoutByName("Kelo-Speaker-A", cb); },
       {0, "Kelo-Speaker-A", 2, 48000}},
      {"declared playout by raised index",
       [&](rtc::DeviceOpenCallback cb) { return p.b->StartPlayoutByIndex(6, cb); },
       {0, "Headphones", 2, 48000}},
      {"microphone by index 0",
       [&](rtc::DeviceOpenCallback cb) { return p.a->StartAudioRecordingByIndex(0, cb); },
       {0, "Monitor of Kelo-Speaker-B", 1, 48000}},
      {"declared microphone by name",
       [&](rtc::DeviceOpenCallback cb) { return p.a->StartAudioRecordingByName("Desk Mic", cb); },
       {0, "Desk Mic", 1, 48000}},
      {"index past the lists",
       [&](rtc::DeviceOpenCallback cb) { return p.b->StartAudioPlayoutByIndex(12, cb); },
       {rtc::kRtcErrorInvalidArgument, "12", 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(OpenWith(c.start), c.expected);
  }

  // A sink unloaded leaves the lists at once, and the default moves to the one left.
  ASSERT_TRUE(daemon.UnloadModule(b));
  // With one sink left the declared indexes are raised by 1 only: 9 becomes 10 and 4 becomes 5.
  // The microphones are one monitor and two declared ones, 3 in all.
  lists = ListNow();
  EXPECT_EQ(lists.playouts, (std::vector<Entry>{{0, "Kelo-Speaker-A", "kelo_a"},
                                                {10, "Speakers", "out-speakers"},
                                                {5, "Headphones", "out-headphones"}}));
  EXPECT_EQ(lists.microphones.size(), 3u);
}

// A listening socket that takes connections and never says anything.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address is zeroed, so port 0 lets the system pick a free port, which getsockname reads
    // back. There is no accept: the system completes connections into the backlog by itself. If a
    // step fails, port_ stays 0, which the test checks for.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PulseAbsent, WithoutAnAnsweringServerTheListsAreTheVirtualOnesWithinTheConnectBound) {
  SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  // The expected lists are the defaults with their own indexes: with no server devices in front,
  // nothing is raised.
  const rtc::device::VirtualDeviceList defaults = rtc::device::DefaultVirtualDevices();
  const std::vector<Entry> mics = Flat(defaults.microphones), outs = Flat(defaults.playouts);
  // The two ways to fail differ in time: a missing socket is refused at once, while the silent
  // server accepts the connection and leaves the client waiting for a reply.
  struct Case {
    const char* what;
    std::string server;
  } cases[] = {
      {"no server at the socket", "unix:/nonexistent-kelo-folder/native"},
      {"a server that never answers", "tcp:127.0.0.1:" + std::to_string(silent.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The connection is set up first: only the four lookups are timed, back to back.
    mediatest::MediaPair p;
    ASSERT_TRUE(p.Connect());
    nodrix::pulse::SetServer(c.server);
    const auto started = std::chrono::steady_clock::now();
    // Makes two of the timed lookups, one for each list; the two opens below make the others.
    Lists lists = ListNow();
    EXPECT_EQ(lists.microphones, mics);
    EXPECT_EQ(lists.playouts, outs);
    // Index 0 would be the server's default device if one answered, so the name shows that the
    // virtual device was opened.
    EXPECT_EQ(OpenWith([&](rtc::DeviceOpenCallback cb) { return p.b->StartPlayoutByIndex(0, cb); }),
              (Opened{0, "Null Playout", 2, 48000}));
    EXPECT_EQ(OpenWith([&](rtc::DeviceOpenCallback cb) { return p.a->StartAudioRecordingByIndex(0, cb); }),
              (Opened{0, "Tone Microphone", 1, 48000}));
    // A server that never answers is waited for once, up to the connect bound, and then left alone
    // for a while (waiting out the bound each time would take four bounds).
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              3 * std::chrono::milliseconds(nodrix::pulse::kConnectTimeoutMs));
  }
  nodrix::pulse::SetServer("");
}

}  // namespace
