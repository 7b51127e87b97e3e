// Two connections in one process: refused input, strangers ignored, closing from a callback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net_util.h"
#include "rtc/peer_connection_interface.h"
#include "session_description.h"
#include "wire.h"

using namespace std::chrono_literals;

namespace {

class Observer : public rtc::PeerConnectionObserver, public rtc::Receiver {
 public:
  void OnTrack(const rtc::TrackInfo& t, const rtc::CodecInfo& c) override {
    std::lock_guard<std::mutex> lock(mu);
    tracks.push_back(t);
    codecs.push_back(c);
    cv.notify_all();
  }
  void OnConnectionStateChange(int s) override {
    if (closed) after_close++;
    std::function<void(int)> hook;
    {
      std::lock_guard<std::mutex> lock(mu);
      states.push_back(s);
      hook = on_state;
      cv.notify_all();
    }
    if (hook) hook(s);
  }
  void OnRequestPLI(uint32_t) override {}
  void OnBitrateEstimateChanged(int) override {}
  void ReceivedDataMessage(const std::string&, const uint8_t*, uint32_t) override {
    if (closed) after_close++;
    received++;
  }
  void OnDataChannelSendThreshold(uint32_t, uint32_t) override {}
  void OnLocalAddressChanged(const rtc::LocalAddress&) override {}
  void OnReceivedFrame(uint32_t, rtc::EncodedFrame&) override {}
  int OnDecodedFrame(uint32_t, const rtc::DecodedFrame&) override { return 0; }

  bool Wait(int state, std::chrono::milliseconds t) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, t, [&] {
      for (int s : states) {
        if (s == state) return true;
      }
      return false;
    });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> states;
  std::vector<rtc::TrackInfo> tracks;
  std::vector<rtc::CodecInfo> codecs;
  std::function<void(int)> on_state;
  std::atomic<bool> closed{false};
  std::atomic<int> after_close{0};
  std::atomic<int> received{0};
};

rtc::Configuration LoopbackConfig() {
  rtc::Configuration c;
  c.transport_addresses.push_back({1, 0, "127.0.0.1"});
  rtc::CodecInfo audio;
  audio.kind = 0;
  audio.payload_type = 111;
  audio.param = 2;
  audio.clock_rate = 48000;
  c.codecs.push_back(audio);
  return c;
}

struct Negotiated {
  Observer oa, ob;
  std::unique_ptr<rtc::PeerConnectionInterface> a, b;
  std::string offer_sdp, answer_sdp;

  bool Run() {
    a = rtc::PeerConnectionInterface::CreatePeerConnection(LoopbackConfig(), &oa, &oa);
    b = rtc::PeerConnectionInterface::CreatePeerConnection(LoopbackConfig(), &ob, &ob);
    if (!a || !b) return false;
    a->CreateDataChannel("reliableDatachannel", {1, 1, -1, -1});
    b->CreateDataChannel("reliableDatachannel", {1, 1, -1, -1});
    a->AddLocalTracks({{"track_audio0", 42, 0, "webrtc_group"}});
    rtc::SessionDescription offer, answer;
    if (a->CreateOffer(offer) != 0 || b->SetRemoteDescription(offer) != 0 ||
        b->CreateSdp(answer) != 0 || a->SetRemoteDescription(answer) != 0) {
      return false;
    }
    offer_sdp = offer.sdp;
    answer_sdp = answer.sdp;
    return true;
  }
};

TEST(InProcess, MalformedOrForeignInputIsRefusedWithAnError) {
  Observer o;
  auto pc = rtc::PeerConnectionInterface::CreatePeerConnection(LoopbackConfig(), &o, &o);
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->SetRemoteDescription({"offer", "v=0\r\n"}), rtc::kRtcErrorParse);
  EXPECT_EQ(pc->SetRemoteDescription({"offer", ""}), rtc::kRtcErrorParse);
  EXPECT_EQ(pc->AddIceCandidate("candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host"),
            rtc::kRtcErrorParse);
  rtc::SessionDescription answer;
  EXPECT_EQ(pc->CreateSdp(answer), rtc::kRtcErrorInvalidState);  // nothing to answer
  EXPECT_EQ(pc->SendData("reliableDatachannel", "x", 1, {}), rtc::kRtcErrorNoChannel);
  EXPECT_EQ(pc->CreateDataChannel("", {}), rtc::kRtcErrorInvalidArgument);
  EXPECT_EQ(pc->CreateDataChannel(std::string(256, 'l'), {}), rtc::kRtcErrorInvalidArgument);
  ASSERT_EQ(pc->CreateDataChannel("reliableDatachannel", {}), 0);
  EXPECT_EQ(pc->SendData("reliableDatachannel", "x", 1, {}), rtc::kRtcErrorInvalidState);
  EXPECT_EQ(pc->SendData("reliableDatachannel", nullptr, 5, {}), rtc::kRtcErrorInvalidArgument);

  // A remote offer whose type text disagrees with the call, then a real one; after that a
  // candidate of another session and an answer of another session are refused.
  Observer other;
  auto remote = rtc::PeerConnectionInterface::CreatePeerConnection(LoopbackConfig(), &other, &other);
  rtc::SessionDescription offer;
  ASSERT_EQ(remote->CreateOffer(offer), 0);
  EXPECT_EQ(pc->SetRemoteDescription({"answer", offer.sdp}), rtc::kRtcErrorInvalidArgument);
  ASSERT_EQ(pc->SetRemoteDescription(offer), 0);
  nodrix::Candidate foreign{1, "127.0.0.1", 4000, 4000, nodrix::MakeToken()};
  EXPECT_EQ(pc->AddIceCandidate(nodrix::FormatCandidate(foreign)), rtc::kRtcErrorInvalidArgument);
  Observer third;
  auto stranger = rtc::PeerConnectionInterface::CreatePeerConnection(LoopbackConfig(), &third, &third);
  rtc::SessionDescription offer2;
  ASSERT_EQ(stranger->CreateOffer(offer2), 0);
  EXPECT_EQ(pc->SetRemoteDescription(offer2), rtc::kRtcErrorInvalidState);
  EXPECT_EQ(pc->MuteTrack("nope"), rtc::kRtcErrorInvalidArgument);
  // A media frame without data, and one for an ssrc no local track has, are refused.
  EXPECT_EQ(pc->SendEncodedPacket(1, rtc::EncodedFrame{}), rtc::kRtcErrorInvalidArgument);
  uint8_t au[] = {0, 0, 0, 1, 0x65, 0x88};
  rtc::EncodedFrame unknown{1, true, au, sizeof au};
  EXPECT_EQ(pc->SendEncodedPacket(77, unknown), rtc::kRtcErrorInvalidArgument);
}

// What the far end sends reaches the log delegate as one line: control codes escaped, broken UTF-8
// replaced, valid text unchanged.
std::mutex g_log_mutex;
std::vector<std::string> g_log_messages;
void CollectLog(const char*, const char*, int, const char*, void*, const char* message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_messages.emplace_back(message);
}

TEST(InProcess, PeerTextReachesTheLogAsOneLine) {
  rtc::PeerConnectionInterface::RegisterLogDelegate(&CollectLog);
  Observer o, other;
  auto pc = rtc::PeerConnectionInterface::CreatePeerConnection(LoopbackConfig(), &o, &o);
  auto remote = rtc::PeerConnectionInterface::CreatePeerConnection(LoopbackConfig(), &other, &other);
  rtc::SessionDescription offer;
  ASSERT_EQ(remote->CreateOffer(offer), 0);
  const struct {
    std::string type;
    std::string logged;
  } cases[] = {
      {"offer\n[9999 9999 17:00:00.000] Module[Init] : FORGED LINE",
       R"(offer\n[9999 9999 17:00:00.000] Module[Init] : FORGED LINE)"},
      {"\r\x1b[2Janswer\x7f", R"(\r\x1b[2Janswer\x7f)"},
      {"bad\xff\xc3(", "bad\xef\xbf\xbd\xef\xbf\xbd("},
      {"r\xc3\xa9ponse", "r\xc3\xa9ponse"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pc->SetRemoteDescription({c.type, offer.sdp}), rtc::kRtcErrorInvalidArgument);
  }
  rtc::PeerConnectionInterface::RegisterLogDelegate(nullptr);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  for (const auto& c : cases) {
    const std::string line = "remote description refused: type " + c.logged + " but text says offer";
    EXPECT_EQ(std::count(g_log_messages.begin(), g_log_messages.end(), line), 1) << line;
  }
  for (const std::string& message : g_log_messages) {
    EXPECT_EQ(message.find_first_of("\n\r\x1b\x7f\xff"), std::string::npos) << message;
  }
}

TEST(InProcess, TracksAndCodecsOfTheOfferReachOnTrack) {
  Negotiated n;
  ASSERT_TRUE(n.Run());
  ASSERT_TRUE(n.ob.Wait(rtc::kConnectionConnected, 10s));
  std::lock_guard<std::mutex> lock(n.ob.mu);
  ASSERT_EQ(n.ob.tracks.size(), 1u);
  EXPECT_EQ(n.ob.tracks[0].track_id, "track_audio0");
  EXPECT_EQ(n.ob.tracks[0].ssrc, 42u);
  EXPECT_EQ(n.ob.codecs[0].clock_rate, 48000);
  EXPECT_EQ(n.ob.codecs[0].payload_type, 111);
}

// Datagrams and stream connections from addresses the far end did not name get no answer.
TEST(InProcess, StrangersGetNothingBack) {
  Negotiated n;
  ASSERT_TRUE(n.Run());
  ASSERT_TRUE(n.oa.Wait(rtc::kConnectionConnected, 10s));
  nodrix::Description offer, answer;
  ASSERT_TRUE(nodrix::ParseDescription(n.offer_sdp, &offer, nullptr));
  ASSERT_TRUE(nodrix::ParseDescription(n.answer_sdp, &answer, nullptr));
  const auto& target = offer.candidates.at(0);

  // A datagram check with the right token, from a socket the answer never named.
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any = nodrix::MakeAddress("127.0.0.1", 0);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  std::string check;
  nodrix::ByteWriter w(&check);
  w.U8(static_cast<uint8_t>(nodrix::DatagramType::kCheck));
  uint8_t key[16];
  nodrix::TokenBytes(offer.token, key);
  w.Bytes(key, nodrix::kDatagramKeyBytes);
  w.U64(1);
  sockaddr_in to = nodrix::MakeAddress(target.ip, target.udp_port);
  ASSERT_GT(sendto(udp, check.data(), check.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  timeval tv{0, 300000};
  setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  EXPECT_LT(recv(udp, buf, sizeof buf, 0), 0);
  close(udp);

  // A stream connection from 127.0.0.2, which neither side named, with both right tokens.
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from = nodrix::MakeAddress("127.0.0.2", 0);
  ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in listen_at = nodrix::MakeAddress(target.ip, target.tcp_port);
  if (connect(tcp, reinterpret_cast<sockaddr*>(&listen_at), sizeof listen_at) == 0) {
    std::string hello = nodrix::FrameHeader(nodrix::FrameType::kHello, 32);
    uint8_t theirs[16], ours[16];
    nodrix::TokenBytes(offer.token, theirs);
    nodrix::TokenBytes(answer.token, ours);
    hello.append(reinterpret_cast<char*>(theirs), 16);
    hello.append(reinterpret_cast<char*>(ours), 16);
    send(tcp, hello.data(), hello.size(), MSG_NOSIGNAL);
    setsockopt(tcp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_LE(recv(tcp, buf, sizeof buf, 0), 0);  // no hello-ack, ever
  }
  close(tcp);
  std::lock_guard<std::mutex> lock(n.oa.mu);
  EXPECT_EQ(n.oa.states.back(), rtc::kConnectionConnected);  // the real pair is untouched
}

TEST(InProcess, CloseAndDestroyFromInsideACallbackAndNothingAfterClose) {
  Negotiated n;
  std::atomic<bool> destroyed{false};
  n.ob.on_state = [&](int s) {
    if (s == rtc::kConnectionConnected) {
      n.b.reset();  // destroys the connection from its own callback
      destroyed = true;
    }
  };
  ASSERT_TRUE(n.Run());
  for (int i = 0; i < 500 && !destroyed; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(destroyed);
  // The far end sees the loss; then it is closed and must stay silent.
  ASSERT_TRUE(n.oa.Wait(rtc::kConnectionDisconnected, 10s));
  n.a->Close();
  n.oa.closed = true;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(n.oa.after_close.load(), 0);
}

}  // namespace
