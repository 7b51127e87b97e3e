// A connection in this process against one in the test peer program, over 127.0.0.1.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <cstdio>

#include <gtest/gtest.h>

#include "peer_process.h"
#include "rtc/peer_connection_interface.h"
#include "sanitizer.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using nodrixtest::Fnv;
using nodrixtest::Hex;
using nodrixtest::OwnSocketPorts;
using nodrixtest::PeerProcess;
using nodrixtest::Unhex;

namespace {

const char* const kLabels[] = {"datachannel", "reliableDatachannel", "dcUnreliable", "dcReliable"};

// Records everything the connection reports, with the thread it came on.
class Recorder : public rtc::PeerConnectionObserver, public rtc::Receiver {
 public:
  // The payload is kept with its length, so empty messages and zero bytes compare correctly.
  struct Message {
    std::string label;
    std::string bytes;
  };

  void OnTrack(const rtc::TrackInfo& t, const rtc::CodecInfo&) override {
    Note();
    std::lock_guard<std::mutex> lock(mu);
    tracks.push_back(t);
    cv.notify_all();
  }
  // States are appended with their arrival time and never replaced, so a test can look for a state
  // that has already passed and check both order and timing.
  void OnConnectionStateChange(int s) override {
    Note();
    std::lock_guard<std::mutex> lock(mu);
    states.push_back({s, std::chrono::steady_clock::now()});
    cv.notify_all();
  }
  void OnRequestPLI(uint32_t) override { Note(); }
  void OnBitrateEstimateChanged(int) override { Note(); }
  void ReceivedDataMessage(const std::string& label, const uint8_t* d, uint32_t n) override {
    Note();
    std::lock_guard<std::mutex> lock(mu);
    messages.push_back({label, std::string(reinterpret_cast<const char*>(d), n)});
    cv.notify_all();
  }
  // Only the atomic counter changes and cv is not signalled, so a test has to poll for this
  // report.
  void OnDataChannelSendThreshold(uint32_t t, uint32_t) override {
    Note();
    threshold_reports++;
  }
  void OnLocalAddressChanged(const rtc::LocalAddress&) override { Note(); }
  void OnReceivedFrame(uint32_t, rtc::EncodedFrame&) override { Note(); }
  int OnDecodedFrame(uint32_t, const rtc::DecodedFrame&) override {
    Note();
    return 0;
  }

  // Searches the whole history: a state reached before the call, or left again since, counts at
  // once.
  bool WaitState(int s, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, testsupport::Scaled(timeout), [&] {
      for (auto& st : states) {
        if (st.first == s) return true;
      }
      return false;
    });
  }
  // Waits until count messages on label have arrived; returns them.
  std::vector<std::string> WaitMessages(const std::string& label, size_t count,
                                        std::chrono::milliseconds timeout) {
    // Counts from the start of the connection, not from the previous call, so count has to include
    // messages a test has already seen. On a timeout the shorter list is returned, and callers
    // check its size.
    std::unique_lock<std::mutex> lock(mu);
    std::vector<std::string> out;
    cv.wait_for(lock, testsupport::Scaled(timeout), [&] {
      out.clear();
      for (auto& m : messages) {
        if (m.label == label) out.push_back(m.bytes);
      }
      return out.size() >= count;
    });
    return out;
  }

  // Written by Pair before the connection exists, so callbacks can read it without a lock.
  std::thread::id forbidden_thread;  // the test thread: no callback may come on it
  std::atomic<bool> after_close{false};
  std::atomic<int> callbacks_after_close{0};
  std::atomic<int> callbacks_on_caller{0};
  std::atomic<int> threshold_reports{0};
  // Guards states, messages and tracks; cv is signalled after each addition to them. The counters
  // above are atomic because Note and the threshold callback change them without this lock.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> states;
  std::vector<Message> messages;
  std::vector<rtc::TrackInfo> tracks;

 private:
  void Note() {
    if (after_close) callbacks_after_close++;
    if (std::this_thread::get_id() == forbidden_thread) callbacks_on_caller++;
  }
};

std::string PeerProgram() { return NODRIX_TEST_PEER; }

// Each process gets 30 ports, 15 per slot. With pid 12345, slot 0 starts at 30000 + 345 * 30 =
// 40350 and slot 1 at 40365. The highest base is 59985, so the sum fits in 16 bits. Tests use at
// most base + 9, which keeps the two slots apart.
uint16_t RangeBase(int slot) {
  // A range per test process and role, so runs in parallel do not meet.
  return static_cast<uint16_t>(30000 + (getpid() % 1000) * 30 + slot * 15);
}

// One connection here, one in the peer process, negotiated through the pipe.
class Pair {
 public:
  // local_offers: this side makes the offer (and listens); otherwise the peer does.
  Pair(bool local_offers, uint16_t min_port, uint16_t max_port, uint16_t peer_min, uint16_t peer_max)
      : peer(PeerProgram(), {std::to_string(peer_min), std::to_string(peer_max)}) {
    // Has to come before CreatePeerConnection, as callbacks may start from then on. It also means
    // that a Pair must be built on the thread that runs the test.
    recorder.forbidden_thread = std::this_thread::get_id();
    rtc::Configuration config;
    if (getenv("NODRIX_TEST_LOG")) {
      config.log_severity = 4;
      rtc::PeerConnectionInterface::RegisterLogDelegate(
          [](const char* l, const char*, int, const char*, void*, const char* m) {
            fprintf(stderr, "[%s] %s\n", l, m);
          });
    }
    config.connect_timeout_ms = testsupport::ScaledMs(config.connect_timeout_ms);  // a slow run's handshake
    config.min_port = min_port;
    config.max_port = max_port;
    config.transport_addresses.push_back({1, 0, "127.0.0.1"});
    // The backlog test depends on this being far below the roughly 6000 KiB it queues.
    config.send_threshold_kb = 256;
    pc = rtc::PeerConnectionInterface::CreatePeerConnection(config, &recorder, &recorder);
    // A constructor cannot use ASSERT, so a failure here just returns: either pc stays null or
    // negotiated stays false, and the tests check both before going on.
    if (!pc) return;
    // Labels and options match those the peer program creates on its side; a change here needs the
    // same change there.
    pc->CreateDataChannel("datachannel", {0, 0, -1, -1});
    pc->CreateDataChannel("reliableDatachannel", {1, 1, -1, -1});
    pc->CreateDataChannel("dcUnreliable", {0, 0, -1, -1});
    pc->CreateDataChannel("dcReliable", {1, 1, -1, -1});
    // The statistics test sends its audio on ssrc 1111 and expects this track id back.
    pc->AddLocalTracks({{"track_audio0", 1111, 0, "webrtc_group"}});
    std::mutex cm;
    pc->SetIceServers(
        {{"turn", "127.0.0.1", 3478, "user", "secret", "udp"}}, nullptr,
        [this](const std::string& c) {
          // The constructor reads the list while this callback may still be adding to it.
          std::lock_guard<std::mutex> lock(candidates_mu);
          candidates.push_back(c);
        },
        nullptr);
    if (peer.WaitFor("ready", 10s).empty()) return;
    if (local_offers) {
      rtc::SessionDescription offer;
      if (pc->CreateOffer(offer) != 0) return;
      // Hex keeps the many lines of an SDP text on one line of the pipe protocol.
      peer.Send("remote offer " + Hex(offer.sdp));
      std::string answer = peer.WaitFor("sdp answer ", 10s);
      if (answer.empty()) return;
      // 11 is the length of "sdp answer ", so only the hex is decoded; the offer and candidate
      // prefixes below are 10 long.
      if (pc->SetRemoteDescription({"answer", Unhex(answer.substr(11))}) != 0) return;
    } else {
      // The peer offers to receive our audio track: both ends then carry RTP (and RTCP).
      peer.Send("expect track_audio0 0");
      // Must follow the expect line, which only affects an offer made after it.
      peer.Send("offer");
      std::string offer = peer.WaitFor("sdp offer ", 10s);
      if (offer.empty()) return;
      if (pc->SetRemoteDescription({"offer", Unhex(offer.substr(10))}) != 0) return;
      rtc::SessionDescription answer;
      if (pc->CreateSdp(answer) != 0) return;
      peer.Send("remote answer " + Hex(answer.sdp));
    }
    // Trickled candidates both ways, as a peer-to-peer session exchanges them.
    for (const auto& c : peer.TakeAll("candidate ")) {
      // Both branches have set the remote description by now, so the candidates have a session to
      // belong to.
      if (pc->AddIceCandidate(Unhex(c.substr(10))) != 0) return;
    }
    // Running out of time is not an error here: the list is then empty, nothing is sent, and
    // Connected decides the outcome.
    testsupport::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(candidates_mu);
          return !candidates.empty();
        },
        5s);
    std::lock_guard<std::mutex> lock(candidates_mu);
    for (const auto& c : candidates) peer.Send("candidate " + Hex(c));
    // Set last, so that every early return above leaves it false.
    negotiated = true;
  }

  // Both ends have to report the connection, because one side can get there before the other. A
  // failed negotiation returns at once without using up the two waits.
  bool Connected() {
    return negotiated && recorder.WaitState(rtc::kConnectionConnected, 10s) &&
           !peer.WaitFor("state 2", 10s).empty();
  }

  // Turns the callback into a blocking call. An empty list means no reply came in time, so callers
  // check the size before reading a record.
  std::vector<rtc::TransportStatsRecord> TransportStats() {
    std::promise<std::vector<rtc::TransportStatsRecord>> p;
    auto f = p.get_future();
    pc->GetTransportStats([&p](const std::vector<rtc::TransportStatsRecord>& r) { p.set_value(r); });
    return f.wait_for(testsupport::Scaled(5s)) == std::future_status::ready
               ? f.get()
               : std::vector<rtc::TransportStatsRecord>{};
  }

  // Declared before pc and so destroyed after it, since pc holds pointers to it for its callbacks.
  Recorder recorder;
  PeerProcess peer;
  // The candidate callback writes these until the connection is gone, so they are declared
  // before it (and destroyed after it).
  std::mutex candidates_mu;
  std::vector<std::string> candidates;
  std::unique_ptr<rtc::PeerConnectionInterface> pc;
  bool negotiated = false;
};

// The parameter is Pair's local_offers, so each test runs once with this side offering and once
// with the peer offering.
class PeerConnectionTest : public ::testing::TestWithParam<bool> {};

// Since 131 is odd, the bytes take all 256 values before repeating; seed 1 gives 1, 132, 7 and so
// on. A shifted, cut or swapped fragment therefore shows up, and different seeds tell messages
// apart.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

TEST_P(PeerConnectionTest, ConnectsAndCarriesMessagesBothWaysOnEveryChannel) {
  Pair pair(GetParam(), RangeBase(0), RangeBase(0) + 9, RangeBase(1), RangeBase(1) + 9);
  ASSERT_TRUE(pair.pc);
  ASSERT_TRUE(pair.Connected());
  EXPECT_EQ(pair.recorder.states.front().first, rtc::kConnectionConnecting);

  // Every message goes to the peer, which reports it and sends it back unchanged.
  struct Case {
    const char* label;
    bool ordered;
    // A message's index in this list is also its Pattern seed, which lets the checks below rebuild
    // what was sent.
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"reliableDatachannel", true, {0, 1, 1000, 30000, 64 * 1024 - 1}},  // up to the largest message
      {"dcReliable", true, {11, 2000}},
      {"datachannel", false, {0, 1, 1011, 1400, 20000}},  // above one packet: in fragments
      {"dcUnreliable", false, {11, 500}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      std::string msg = Pattern(c.sizes[i], static_cast<unsigned>(i));
      ASSERT_EQ(pair.pc->SendData(c.label, msg.data(), static_cast<uint32_t>(msg.size()), {}), 0)
          << c.label << " " << c.sizes[i];
    }
    // Everything for the channel is sent before the first wait, so several messages are under way
    // together and their order is really put to the test.
    auto echoes = pair.recorder.WaitMessages(c.label, c.sizes.size(), 15s);
    ASSERT_EQ(echoes.size(), c.sizes.size()) << c.label;
    // Multisets ignore the order, which the unordered channels do not promise, but still catch a
    // lost, repeated or altered message.
    std::multiset<std::string> sent, got(echoes.begin(), echoes.end());
    for (size_t i = 0; i < c.sizes.size(); ++i) sent.insert(Pattern(c.sizes[i], static_cast<unsigned>(i)));
    EXPECT_TRUE(sent == got) << c.label;
    if (c.ordered) {
      for (size_t i = 0; i < c.sizes.size(); ++i) {  // reliable channels keep the order
        // The sizes within a case all differ, so the size alone shows which message stands at this
        // place.
        EXPECT_EQ(echoes[i].size(), c.sizes[i]) << c.label;
      }
    }
  }
  // Messages above the far end's limit are refused; the channel goes on working.
  const std::string too_big(64 * 1024, 'b');
  // 65536 bytes is one more than the largest message sent above, and the call itself has to refuse
  // it.
  EXPECT_EQ(
      pair.pc->SendData("reliableDatachannel", too_big.data(), static_cast<uint32_t>(too_big.size()), {}),
      rtc::kRtcErrorInvalidArgument);
  // No earlier message on this channel was 5 bytes long, so the peer's line with length 5 can only
  // be this one.
  ASSERT_EQ(pair.pc->SendData("reliableDatachannel", "after", 5, {}), 0);
  ASSERT_FALSE(pair.peer.WaitFor("data reliableDatachannel 5 ", 5s).empty());
  // The peer's own reports name the right channel and contents.
  std::string line = pair.peer.WaitFor("data dcReliable 2000 ", 5s);
  // 2000 is the second size of dcReliable, hence seed 1. The hash covers the whole message, while
  // the hex in the line stops after 64 bytes.
  EXPECT_NE(line.find(std::to_string(Fnv(Pattern(2000, 1)))), std::string::npos) << line;

  // The peer sends on its own, too.
  pair.peer.Send("send dcUnreliable " + Hex("from the peer"));
  // Three are expected: the echoes of the 11 and 500 byte messages, then the peer's own. This side
  // does not echo, so none follow.
  auto own = pair.recorder.WaitMessages("dcUnreliable", 3, 5s);
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own.back(), "from the peer");

  EXPECT_EQ(pair.recorder.callbacks_on_caller.load(), 0);
  pair.pc->Close();
}

TEST_P(PeerConnectionTest, PeerKilledIsReportedDisconnectedThenFailedWithinTenSeconds) {
  Pair pair(GetParam(), RangeBase(0), RangeBase(0) + 9, RangeBase(1), RangeBase(1) + 9);
  ASSERT_TRUE(pair.pc);
  ASSERT_TRUE(pair.Connected());
  // Taken before the signal, so every state caused by the kill has a later time.
  auto killed = std::chrono::steady_clock::now();
  pair.peer.Kill(SIGKILL);
  pair.peer.Wait();
  // Waits longer than the ten seconds allowed below, so a late failure is still measured and
  // printed instead of just being missed.
  ASSERT_TRUE(pair.recorder.WaitState(rtc::kConnectionFailed, 20s));
  std::lock_guard<std::mutex> lock(pair.recorder.mu);
  std::vector<int> after;
  std::chrono::steady_clock::time_point disconnected_at, failed_at;
  for (auto& s : pair.recorder.states) {
    // Drops the states of the connection setup; what remains must be exactly one disconnected
    // followed by one failed.
    if (s.second >= killed) after.push_back(s.first);
    if (s.first == rtc::kConnectionDisconnected && s.second >= killed) disconnected_at = s.second;
    if (s.first == rtc::kConnectionFailed) failed_at = s.second;
  }
  EXPECT_EQ(after, (std::vector<int>{rtc::kConnectionDisconnected, rtc::kConnectionFailed}));
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::printf("far end killed: disconnected after %lld ms, failed after %lld ms\n",
              static_cast<long long>(duration_cast<milliseconds>(disconnected_at - killed).count()),
              static_cast<long long>(duration_cast<milliseconds>(failed_at - killed).count()));
  // A sanitizer slows the run, so there only the order of the states is checked, not the time.
  if (!testsupport::UnderSanitizer()) {
    EXPECT_LT(failed_at - killed, 10s);
  }
  // Sending on a failed connection is refused, not crashed.
  EXPECT_NE(pair.pc->SendData("dcReliable", "x", 1, {}), 0);
}

TEST_P(PeerConnectionTest, SocketsStayInsideTheirPortRanges) {
  // Five ports instead of the ten used elsewhere, both ends included, which makes a socket outside
  // the range easier to notice.
  const uint16_t lo = RangeBase(0), hi = RangeBase(0) + 4;
  const uint16_t peer_lo = RangeBase(1), peer_hi = RangeBase(1) + 4;
  Pair pair(GetParam(), lo, hi, peer_lo, peer_hi);
  ASSERT_TRUE(pair.pc);
  ASSERT_TRUE(pair.Connected());
  // The peer is a separate process, so its ports are checked through the transport statistics
  // further down.
  auto ports = OwnSocketPorts();
  ASSERT_GE(ports.size(), 1u);  // the ICE agent's socket
  for (const auto& p : ports) {
    EXPECT_GE(p.second, lo) << p.first;
    EXPECT_LE(p.second, hi) << p.first;
  }
  // The far end's ports, as our sockets see them.
  auto stats = pair.TransportStats();
  ASSERT_EQ(stats.size(), 1u);  // the selected candidate pair
  for (const auto& r : stats) {
    EXPECT_EQ(r.remoteIp, "127.0.0.1");
    EXPECT_GE(r.remotePort, peer_lo);
    EXPECT_LE(r.remotePort, peer_hi);
    EXPECT_GE(r.localPort, lo);
    EXPECT_LE(r.localPort, hi);
  }
}

TEST_P(PeerConnectionTest, StatisticsCountTheRealTraffic) {
  Pair pair(GetParam(), RangeBase(0), RangeBase(0) + 9, RangeBase(1), RangeBase(1) + 9);
  ASSERT_TRUE(pair.pc);
  ASSERT_TRUE(pair.Connected());
  const size_t sizes[] = {10, 200, 3000};
  for (size_t s : sizes) {
    std::string m = Pattern(s, 7);
    ASSERT_EQ(pair.pc->SendData("reliableDatachannel", m.data(), static_cast<uint32_t>(s), {}), 0);
  }
  ASSERT_EQ(pair.recorder.WaitMessages("reliableDatachannel", 3, 10s).size(), 3u);

  rtc::DataChannelStatsRecord ch;
  ASSERT_EQ(pair.pc->GetDataChannelStats("reliableDatachannel", &ch), 0);
  EXPECT_EQ(ch.sendPacketNum, 3u);
  // 10 + 200 + 3000 = 3210 bytes of payload. The peer echoes each message, so the receive side
  // shows the same figures.
  EXPECT_EQ(ch.sendBytes, 3210u);
  EXPECT_EQ(ch.recvPacketNum, 3u);
  EXPECT_EQ(ch.recvBytes, 3210u);
  rtc::DataChannelStatsRecord other;
  ASSERT_EQ(pair.pc->GetDataChannelStats("datachannel", &other), 0);
  EXPECT_EQ(other.sendPacketNum, 0u);
  EXPECT_EQ(pair.pc->GetDataChannelStats("nope", &other), rtc::kRtcErrorNoChannel);
  rtc::DataChannelStatsRecord all;
  // The total over all channels equals that of the one channel used, as the others carried
  // nothing.
  ASSERT_EQ(pair.pc->GetDataChannelStats(&all), 0);
  EXPECT_EQ(all.sendBytes, 3210u);

  // The peer counted the same messages from its side.
  pair.peer.Send("stats");
  std::string peer_line = pair.peer.WaitFor("dcstats reliableDatachannel ", 5s);
  EXPECT_EQ(peer_line, "dcstats reliableDatachannel 3 3210 3 3210");

  // Audio on the track until the far end's receiver reports give a round-trip time.
  std::vector<rtc::TransportStatsRecord> stats;
  // 480 mono samples at 48000 Hz are 10 ms of silence, and at two bytes each make the 960 passed
  // below.
  std::vector<int16_t> pcm(480);
  int i = 0;
  testsupport::WaitUntil(
      [&] {
        // Each round sends about half a second of audio before it asks for statistics. The counter
        // i carries on between rounds, so the frame times keep rising: 0, 10, 20 ms. The rounds
        // pace themselves, which is why the poll interval is 0 ms.
        for (int k = 0; k < 50; ++k, ++i) {
          rtc::PcmFrame f{1, 48000, 480, 1, 10, i * 10, reinterpret_cast<uint8_t*>(pcm.data()), 960, 0};
          pair.pc->SendAudioFrame(f, 1111, 10);
          std::this_thread::sleep_for(10ms);  // on purpose: 10 ms of audio every 10 ms
        }
        stats = pair.TransportStats();
        return stats.size() == 1 && stats[0].rtt > 0;
      },
      40s, 0ms);
  ASSERT_EQ(stats.size(), 1u);
  const auto& pair_stats = stats[0];
  // The transport also carries audio, headers and control traffic, so its totals must exceed the
  // 3210 bytes of messages.
  EXPECT_GT(pair_stats.send, 3210);
  EXPECT_GT(pair_stats.recv, 3210);
  EXPECT_GT(pair_stats.rtt, 0.0f);
  EXPECT_LT(pair_stats.rtt, static_cast<float>(testsupport::Scaled(std::chrono::seconds(1)).count()));
  EXPECT_EQ(pair_stats.loss, 0.0f);  // nothing is lost on loopback
  EXPECT_EQ(pair_stats.localIp, "127.0.0.1");

  std::promise<std::vector<rtc::TrackStatsRecord>> p;
  auto f = p.get_future();
  pair.pc->GetStats([&p](const std::vector<rtc::TrackStatsRecord>& r) { p.set_value(r); });
  ASSERT_EQ(f.wait_for(testsupport::Scaled(5s)), std::future_status::ready);
  auto tracks = f.get();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].trackId, "track_audio0");
  EXPECT_EQ(tracks[0].ssrc, 1111u);
}

INSTANTIATE_TEST_SUITE_P(Roles, PeerConnectionTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Gives the two runs readable names in the test output.
                           return info.param ? std::string("LocalOffers") : std::string("PeerOffers");
                         });

// The send buffer's threshold is reported while the peer does not read, and closing the connection
// then does not wait for the backlog (it used to wait for as long as the association lived).
TEST(PeerConnectionLimits, SendBufferThresholdIsReportedAndCloseDoesNotWaitForTheBacklog) {
  Pair pair(true, RangeBase(0), RangeBase(0) + 9, RangeBase(1), RangeBase(1) + 9);
  ASSERT_TRUE(pair.pc);
  ASSERT_TRUE(pair.Connected());
  // Unlike SIGKILL this leaves the process and its sockets in place, so data is no longer taken in
  // but the far end is not gone.
  pair.peer.Kill(SIGSTOP);  // the peer stops reading: our send buffer fills up
  std::string big(60 * 1024, 'x');
  // About 6000 KiB against a threshold of 256. The results are not checked, because only the
  // threshold report matters here.
  for (int i = 0; i < 100; ++i) pair.pc->SendData("reliableDatachannel", big.data(), 60 * 1024, {});
  testsupport::WaitUntil([&] { return pair.recorder.threshold_reports.load() >= 1; }, 5s, 20ms);
  EXPECT_GE(pair.recorder.threshold_reports.load(), 1);
  // Close runs on another thread so that a hang shows as a failed expectation instead of blocking
  // the test at this line.
  auto closed = std::async(std::launch::async, [&pair] { pair.pc->Close(); });
  EXPECT_EQ(closed.wait_for(testsupport::Scaled(30s)), std::future_status::ready);
  // Resumed before the final wait, so that a Close still held up by the backlog has a reading peer
  // again.
  pair.peer.Kill(SIGCONT);
  closed.wait();
}

}  // namespace
