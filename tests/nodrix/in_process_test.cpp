// Two connections in one process: refused input, what a description carries, the configuration
// that shapes candidates, data-channel limits on the wire, strangers, and closing from a callback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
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

#include "media_config.h"
#include "peer_connection.h"
#include "rtc/peer_connection_interface.h"
#include "wait_until.h"
#include "webrtc/sdp_text.h"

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
  void ReceivedDataMessage(const std::string& label, const uint8_t* d, uint32_t n) override {
    if (closed) after_close++;
    std::lock_guard<std::mutex> lock(mu);
    messages.emplace_back(label, std::string(reinterpret_cast<const char*>(d), n));
    cv.notify_all();
  }
  void OnDataChannelSendThreshold(uint32_t, uint32_t) override {}
  void OnLocalAddressChanged(const rtc::LocalAddress& a) override {
    std::lock_guard<std::mutex> lock(mu);
    local_addresses.push_back(a);
    cv.notify_all();
  }
  void OnReceivedFrame(uint32_t, rtc::EncodedFrame&) override {}
  int OnDecodedFrame(uint32_t, const rtc::DecodedFrame&) override { return 0; }

  bool Wait(int state, std::chrono::milliseconds t) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, testsupport::Scaled(t),
                       [&] { return std::find(states.begin(), states.end(), state) != states.end(); });
  }
  bool WaitFor(std::chrono::milliseconds t, const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, testsupport::Scaled(t), pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> states;
  std::vector<rtc::TrackInfo> tracks;
  std::vector<rtc::CodecInfo> codecs;
  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<rtc::LocalAddress> local_addresses;
  std::function<void(int)> on_state;
  std::atomic<bool> closed{false};
  std::atomic<int> after_close{0};
};

rtc::Configuration LoopbackConfig() {
  rtc::Configuration c;
  c.transport_addresses.push_back({1, 0, "127.0.0.1"});
  c.codecs.push_back(farend::OpusCodec());
  return c;
}

// An offer of a fresh connection with one audio track and one data channel.
std::string FreshOffer() {
  Observer o;
  auto pc = rtc::PeerConnectionInterface::CreatePeerConnection(LoopbackConfig(), &o, &o);
  if (!pc) return {};
  pc->CreateDataChannel("reliableDatachannel", {1, 1, -1, -1});
  pc->AddLocalTracks({{"track_audio0", 42, 0, "webrtc_group"}});
  rtc::SessionDescription offer;
  pc->CreateOffer(offer);
  pc->Close();
  return offer.sdp;
}

struct Negotiated {
  Observer oa, ob;
  std::unique_ptr<rtc::PeerConnectionInterface> a, b;
  std::string offer_sdp, answer_sdp;

  bool Run(const rtc::Configuration& ca = LoopbackConfig(), const rtc::Configuration& cb = LoopbackConfig()) {
    a = rtc::PeerConnectionInterface::CreatePeerConnection(ca, &oa, &oa);
    b = rtc::PeerConnectionInterface::CreatePeerConnection(cb, &ob, &ob);
    if (!a || !b) return false;
    a->CreateDataChannel("reliableDatachannel", {1, 1, -1, -1});
    a->CreateDataChannel("datachannel", {0, 0, 2, -1});
    a->CreateDataChannel("dcUnreliable", {0, 0, -1, 300});
    a->CreateDataChannel("dcOnce", {1, 0, -1, -1});
    b->CreateDataChannel("reliableDatachannel", {1, 1, -1, -1});
    a->AddLocalTracks({{"track_audio0", 42, 0, "webrtc_group"}});
    rtc::SessionDescription offer, answer;
    if (a->CreateOffer(offer) != 0 || b->SetRemoteDescription(offer) != 0 || b->CreateSdp(answer) != 0 ||
        a->SetRemoteDescription(answer) != 0) {
      return false;
    }
    offer_sdp = offer.sdp;
    answer_sdp = answer.sdp;
    return true;
  }
};

// The first line of text that starts with prefix, without it; empty when there is none.
std::string LineValue(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return {};
  const size_t end = text.find_first_of("\r\n", at);
  return text.substr(at + prefix.size(), end - at - prefix.size());
}

std::vector<nodrix::CandidateView> CandidatesOf(const std::string& sdp) {
  std::vector<nodrix::CandidateView> out;
  size_t at = 0;
  while ((at = sdp.find("a=candidate:", at)) != std::string::npos) {
    const size_t end = sdp.find_first_of("\r\n", at);
    nodrix::CandidateView c;
    if (nodrix::ParseCandidate(sdp.substr(at, end - at), &c, nullptr, nullptr)) out.push_back(c);
    at = end;
  }
  return out;
}

TEST(InProcess, MalformedOrForeignInputIsRefusedWithAnError) {
  const std::string good = FreshOffer();
  ASSERT_FALSE(good.empty());
  Observer o;
  auto pc = rtc::PeerConnectionInterface::CreatePeerConnection(LoopbackConfig(), &o, &o);
  ASSERT_TRUE(pc);

  // Descriptions that are not whole ones: refused as a whole, with the parse error, no crash.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const size_t at = s.find(from);
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  const std::string pwd = LineValue(good, "a=ice-pwd:");
  const std::string mid = LineValue(good, "a=mid:");
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"empty", ""},
      {"version only", "v=0\r\n"},
      {"not sdp", "hello world"},
      {"first half",
       good.substr(0, good.size() / 2).substr(0, good.substr(0, good.size() / 2).rfind("a=mid"))},
      {"no ice password", replaced("a=ice-pwd:" + pwd, "a=x-none:1")},
      {"short ice password", replaced("a=ice-pwd:" + pwd, "a=ice-pwd:abc")},
      {"no mid", replaced("a=mid:" + mid, "a=x-mid:" + mid)},
      {"broken m line", replaced("m=audio 9 ", "m=audio nine ")},
      {"payload type out of range", replaced("UDP/TLS/RTP/SAVPF 111", "UDP/TLS/RTP/SAVPF 300")},
      {"control character", replaced("s=-", std::string("s=-\x01"))},
      {"bad fingerprint", replaced("a=fingerprint:sha-256 ", "a=fingerprint:sha-256 ZZ")},
      {"bad candidate inside",
       replaced("a=mid:" + mid, "a=mid:" + mid + "\r\na=candidate:1 1 UDP x 1.2.3.4 9 typ host")},
      {"too long", good + std::string(70000, 'a')},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(pc->SetRemoteDescription({"offer", b.second}), rtc::kRtcErrorParse) << b.first;
  }
  // Candidates that do not parse.
  for (const char* c :
       {"", "candidate:", "candidate:1 1 udp 2122260223 127.0.0.1 5000 typ nothing",
        "candidate:1 1 sctp 1 127.0.0.1 5000 typ host", "candidate:1 1 udp 1 127.0.0.1 70000 typ host",
        "garbage", "candidate:1 1 udp 1 1.2.3.4 9 typ host raddr"}) {
    EXPECT_EQ(pc->AddIceCandidate(c), rtc::kRtcErrorParse) << c;
  }
  rtc::SessionDescription answer;
  EXPECT_EQ(pc->CreateSdp(answer), rtc::kRtcErrorInvalidState);                       // nothing to answer
  EXPECT_EQ(pc->SetRemoteDescription({"answer", good}), rtc::kRtcErrorInvalidState);  // no offer of ours
  EXPECT_EQ(pc->SetRemoteDescription({"pranswer", good}), rtc::kRtcErrorInvalidArgument);
  EXPECT_EQ(pc->SendData("reliableDatachannel", "x", 1, {}), rtc::kRtcErrorNoChannel);
  EXPECT_EQ(pc->CreateDataChannel("", {}), rtc::kRtcErrorInvalidArgument);
  EXPECT_EQ(pc->CreateDataChannel(std::string(256, 'l'), {}), rtc::kRtcErrorInvalidArgument);
  ASSERT_EQ(pc->CreateDataChannel("reliableDatachannel", {}), 0);
  EXPECT_EQ(pc->SendData("reliableDatachannel", "x", 1, {}), rtc::kRtcErrorInvalidState);  // not connected
  EXPECT_EQ(pc->SendData("reliableDatachannel", nullptr, 5, {}), rtc::kRtcErrorInvalidArgument);

  // A real offer; then an offer of another session and a candidate of another session.
  ASSERT_EQ(pc->SetRemoteDescription({"offer", good}), 0);
  ASSERT_EQ(pc->CreateSdp(answer), 0);
  EXPECT_EQ(pc->SetRemoteDescription({"offer", FreshOffer()}), rtc::kRtcErrorInvalidState);
  EXPECT_EQ(pc->AddIceCandidate("candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host ufrag nottheirs"),
            rtc::kRtcErrorInvalidArgument);
  EXPECT_EQ(pc->AddIceCandidate("candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host"), 0);
  EXPECT_EQ(pc->MuteTrack("nope"), rtc::kRtcErrorInvalidArgument);
  // A media frame without data, and one for an ssrc no local track has, are refused.
  EXPECT_EQ(pc->SendEncodedPacket(1, rtc::EncodedFrame{}), rtc::kRtcErrorInvalidArgument);
  uint8_t au[] = {0, 0, 0, 1, 0x65, 0x88};
  rtc::EncodedFrame unknown{1, true, au, sizeof au};
  EXPECT_EQ(pc->SendEncodedPacket(77, unknown), rtc::kRtcErrorInvalidArgument);
  pc->Close();
  EXPECT_EQ(pc->SetRemoteDescription({"offer", good}), rtc::kRtcErrorClosed);
}

// What the far end sends reaches the log delegate as one line, and a description in a log line
// never shows the ICE password.
std::mutex g_log_mutex;
std::vector<std::string> g_log_messages;
void CollectLog(const char*, const char*, int, const char*, void*, const char* message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_messages.emplace_back(message);
}

TEST(InProcess, PeerTextReachesTheLogAsOneLineAndPasswordsStayOut) {
  rtc::PeerConnectionInterface::RegisterLogDelegate(&CollectLog);
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_messages.clear();
  }
  rtc::Configuration verbose = LoopbackConfig();
  verbose.log_severity = 4;  // descriptions are logged at debug level
  Negotiated n;
  ASSERT_TRUE(n.Run(verbose, verbose));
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
    EXPECT_EQ(n.b->SetRemoteDescription({c.type, n.offer_sdp}), rtc::kRtcErrorInvalidArgument);
  }
  rtc::PeerConnectionInterface::RegisterLogDelegate(nullptr);
  const std::string passwords[] = {LineValue(n.offer_sdp, "a=ice-pwd:"),
                                   LineValue(n.answer_sdp, "a=ice-pwd:")};
  std::lock_guard<std::mutex> lock(g_log_mutex);
  for (const auto& c : cases) {
    const std::string line = "remote description refused: type " + c.logged + " is neither offer nor answer";
    EXPECT_EQ(std::count(g_log_messages.begin(), g_log_messages.end(), line), 1) << line;
  }
  bool described = false;
  for (const std::string& message : g_log_messages) {
    EXPECT_EQ(message.find_first_of("\n\r\x1b\x7f\xff"), std::string::npos) << message;
    for (const auto& p : passwords) {
      ASSERT_FALSE(p.empty());
      EXPECT_EQ(message.find(p), std::string::npos) << message;
    }
    described = described || message.find("a=ice-pwd:******") != std::string::npos;
  }
  EXPECT_TRUE(described);  // the descriptions were logged, masked
}

// ICE servers: TURN only while the configuration allows relays, STUN always; a named host is
// looked up without holding the call; no credential reaches a log line. Nothing listens on the
// servers' ports, so the pair still connects over its host candidates.
TEST(InProcess, IceServersAreTakenByKindAndTheirCredentialsStayOutOfTheLog) {
  rtc::PeerConnectionInterface::RegisterLogDelegate(&CollectLog);
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_messages.clear();
  }
  auto servers = [] {
    rtc::IceServerInfo turn{"turn", "127.0.0.1", 3478, "relayuser", "relaysecret77", "udp"};
    rtc::IceServerInfo turn_tcp{"turn", "127.0.0.1", 3478, "relayuser", "relaysecret77", "tcp"};
    rtc::IceServerInfo stun{"stun", "localhost", 3479, "", "", "udp"};
    rtc::IceServerInfo stuns{"stuns", "127.0.0.1", 5349, "", "", "tcp"};
    return std::vector<rtc::IceServerInfo>{turn, turn_tcp, stun, stuns};
  };
  rtc::Configuration relays = LoopbackConfig();
  relays.turn_enabled = 1;
  Negotiated n;
  n.a = rtc::PeerConnectionInterface::CreatePeerConnection(relays, &n.oa, &n.oa);
  n.b = rtc::PeerConnectionInterface::CreatePeerConnection(LoopbackConfig(), &n.ob, &n.ob);
  ASSERT_TRUE(n.a && n.b);
  std::atomic<int> candidates{0};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(n.a->SetIceServers(
                servers(), nullptr, [&](const std::string&) { ++candidates; }, nullptr),
            0);
  EXPECT_EQ(n.b->SetIceServers(servers(), nullptr, nullptr, nullptr), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);  // the lookup of "localhost" runs elsewhere
  n.a->CreateDataChannel("reliableDatachannel", {1, 1, -1, -1});
  rtc::SessionDescription offer, answer;
  ASSERT_EQ(n.a->CreateOffer(offer), 0);
  ASSERT_EQ(n.b->SetRemoteDescription(offer), 0);
  ASSERT_EQ(n.b->CreateSdp(answer), 0);
  ASSERT_EQ(n.a->SetRemoteDescription(answer), 0);
  EXPECT_TRUE(n.oa.Wait(rtc::kConnectionConnected, 10s));
  EXPECT_GT(candidates.load(), 0);
  rtc::PeerConnectionInterface::RegisterLogDelegate(nullptr);
  auto count = [](const std::string& text) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return std::count_if(g_log_messages.begin(), g_log_messages.end(),
                         [&](const std::string& m) { return m.find(text) != std::string::npos; });
  };
  // a: both relays and the STUN server; b: the STUN server only.
  EXPECT_EQ(count("ice server used: turn:127.0.0.1:3478 udp with credentials"), 1);
  EXPECT_EQ(count("ice server used: turn:127.0.0.1:3478 tcp with credentials"), 1);
  EXPECT_EQ(count("relay server not used, relays are off for this connection: turn:127.0.0.1:3478"), 2);
  EXPECT_EQ(count("ice server used: stun:localhost:3479 udp at 127.0.0.1"), 2);
  EXPECT_EQ(count("ice server not used (no STUN over TLS, or unknown scheme): stuns:127.0.0.1:5349"), 2);
  EXPECT_EQ(count("relaysecret77"), 0);
  EXPECT_EQ(count("relayuser"), 0);
}

// Offers and answers are standard JSEP descriptions: DTLS fingerprint, ICE credentials and
// candidates, one m= section per track with its mid and ssrc, the capture-time extension, and the
// data channels' section.
TEST(InProcess, DescriptionsAreStandardAndTracksReachOnTrack) {
  Negotiated n;
  ASSERT_TRUE(n.Run());
  nodrix::SdpView offer, answer;
  std::string error;
  ASSERT_TRUE(nodrix::ParseSdp(n.offer_sdp, &offer, &error)) << error;
  ASSERT_TRUE(nodrix::ParseSdp(n.answer_sdp, &answer, &error)) << error;
  EXPECT_EQ(n.offer_sdp.rfind("v=0\r\n", 0), 0u);
  for (const std::string* text : {&n.offer_sdp, &n.answer_sdp}) {
    EXPECT_NE(text->find("a=fingerprint:sha-256 "), std::string::npos);
    EXPECT_NE(text->find("a=group:BUNDLE "), std::string::npos);
    EXPECT_NE(text->find("m=application "), std::string::npos);
    EXPECT_FALSE(CandidatesOf(*text).empty());
  }
  ASSERT_EQ(offer.media.size(), 2u);
  const nodrix::SdpMedia& audio = offer.media[0];
  EXPECT_EQ(audio.kind, "audio");
  EXPECT_FALSE(audio.mid.empty());
  EXPECT_EQ(audio.msid_track, "track_audio0");  // the sender's track id travels in the msid
  EXPECT_EQ(audio.direction, "sendonly");
  EXPECT_EQ(audio.ssrcs, std::vector<uint32_t>{42u});
  EXPECT_GT(audio.ntp64_id, 0);
  ASSERT_FALSE(audio.codecs.empty());
  EXPECT_EQ(audio.codecs[0].name, "OPUS");
  EXPECT_EQ(answer.media[0].direction, "recvonly");
  EXPECT_EQ(answer.media[0].ntp64_id, audio.ntp64_id);

  ASSERT_TRUE(n.ob.Wait(rtc::kConnectionConnected, 10s));
  std::lock_guard<std::mutex> lock(n.ob.mu);
  ASSERT_EQ(n.ob.tracks.size(), 1u);
  EXPECT_EQ(n.ob.tracks[0].track_id, "track_audio0");
  EXPECT_EQ(n.ob.tracks[0].ssrc, 42u);
  EXPECT_EQ(n.ob.tracks[0].kind, 0);
  EXPECT_EQ(n.ob.codecs[0].clock_rate, 48000);
  EXPECT_EQ(n.ob.codecs[0].payload_type, 111);
  // The offering side learns the address its transport uses.
  ASSERT_TRUE(n.oa.WaitFor(5s, [&] { return !n.oa.local_addresses.empty(); }));
  EXPECT_EQ(n.oa.local_addresses[0].ip, "127.0.0.1");
}

// The port range and the local addresses shape the candidates: every candidate lies on a given
// address, inside the range, and the connection still connects.
TEST(InProcess, PortRangeAndLocalAddressesShapeTheCandidates) {
  const uint16_t base = static_cast<uint16_t>(42000 + (getpid() % 500) * 20);
  rtc::Configuration ca = LoopbackConfig(), cb = LoopbackConfig();
  ca.min_port = base;
  ca.max_port = base + 4;
  cb.min_port = base + 10;
  cb.max_port = base + 14;
  Negotiated n;
  ASSERT_TRUE(n.Run(ca, cb));
  const struct {
    const std::string* sdp;
    uint16_t lo, hi;
  } sides[] = {{&n.offer_sdp, ca.min_port, ca.max_port}, {&n.answer_sdp, cb.min_port, cb.max_port}};
  for (const auto& s : sides) {
    const auto candidates = CandidatesOf(*s.sdp);
    ASSERT_FALSE(candidates.empty());
    for (const auto& c : candidates) {
      EXPECT_EQ(c.address, "127.0.0.1");
      EXPECT_GE(c.port, s.lo);
      EXPECT_LE(c.port, s.hi);
    }
  }
  EXPECT_TRUE(n.oa.Wait(rtc::kConnectionConnected, 10s));
  // A range the wrong way round is refused when the connection is made.
  rtc::Configuration reversed = LoopbackConfig();
  reversed.min_port = 5001;
  reversed.max_port = 5000;
  Observer o;
  EXPECT_FALSE(rtc::PeerConnectionInterface::CreatePeerConnection(reversed, &o, &o));
}

// Data channels are SCTP channels opened in band: the far end sees each label with the limits it
// was made with, messages cross both ways, and a label either side opened works for both.
TEST(InProcess, DataChannelsCarryTheirLimitsToTheFarEnd) {
  Negotiated n;
  ASSERT_TRUE(n.Run());
  ASSERT_TRUE(n.oa.Wait(rtc::kConnectionConnected, 10s));
  ASSERT_TRUE(n.ob.Wait(rtc::kConnectionConnected, 10s));
  auto* b = static_cast<nodrix::PeerConnection*>(n.b.get());
  const struct {
    const char* label;
    bool ordered;
    int retransmits, lifetime;
  } expected[] = {
      {"datachannel", false, 2, -1},
      {"dcUnreliable", false, -1, 300},
      {"dcOnce", true, 0, -1},
      {"reliableDatachannel", true, -1, -1},
  };
  std::vector<nodrix::Connection::ChannelView> seen;
  testsupport::WaitUntil(
      [&] {
        seen = b->connection().DescribeChannels();
        return std::count_if(seen.begin(), seen.end(), [](const auto& v) { return !v.ours && v.open; }) == 4;
      },
      10s, 50ms);
  for (const auto& e : expected) {
    auto it =
        std::find_if(seen.begin(), seen.end(), [&](const auto& v) { return !v.ours && v.label == e.label; });
    ASSERT_NE(it, seen.end()) << e.label;
    EXPECT_TRUE(it->open) << e.label;
    EXPECT_EQ(it->ordered, e.ordered) << e.label;
    EXPECT_EQ(it->max_retransmits, e.retransmits) << e.label;
    EXPECT_EQ(it->max_packet_lifetime, e.lifetime) << e.label;
  }
  // "dcOnce" exists only because a opened it; b answers on it all the same.
  ASSERT_EQ(n.a->SendData("dcOnce", "ping", 4, {}), 0);
  ASSERT_TRUE(n.ob.WaitFor(5s, [&] { return !n.ob.messages.empty(); }));
  EXPECT_EQ(n.ob.messages[0], std::make_pair(std::string("dcOnce"), std::string("ping")));
  ASSERT_EQ(n.b->SendData("dcOnce", "pong", 4, {}), 0);
  ASSERT_TRUE(n.oa.WaitFor(5s, [&] { return !n.oa.messages.empty(); }));
  EXPECT_EQ(n.oa.messages[0], std::make_pair(std::string("dcOnce"), std::string("pong")));
  EXPECT_EQ(n.b->SendData("nolabel", "x", 1, {}), rtc::kRtcErrorNoChannel);
}

// Datagrams from a socket the far end never named get no answer, and the connection is untouched.
TEST(InProcess, StrangersGetNothingBack) {
  Negotiated n;
  ASSERT_TRUE(n.Run());
  ASSERT_TRUE(n.oa.Wait(rtc::kConnectionConnected, 10s));
  const auto candidates = CandidatesOf(n.offer_sdp);
  ASSERT_FALSE(candidates.empty());
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(candidates[0].port);
  inet_pton(AF_INET, candidates[0].address.c_str(), &to.sin_addr);
  // Junk, an RTP-looking packet and a DTLS-looking record: nothing comes back.
  const std::string junk[] = {std::string("hello"),
                              std::string("\x80\x60\x00\x01\x00\x00\x00\x01\x00\x00\x00\x2a", 12),
                              std::string("\x16\xfe\xfd\x00\x00\x00\x00\x00\x00\x00\x00\x00\x10", 13)};
  for (const auto& j : junk) {
    ASSERT_GT(sendto(udp, j.data(), j.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  timeval tv{0, 300000};
  setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  EXPECT_LT(recv(udp, buf, sizeof buf, 0), 0);
  close(udp);
  std::this_thread::sleep_for(200ms);  // on purpose: a state change the datagrams caused would come now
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
  ASSERT_TRUE(testsupport::WaitUntil([&] { return destroyed.load(); }, 10s));
  // The far end sees the loss (failed at once on the closing end's close_notify, or disconnected by
  // its silence); then it is closed and must stay silent.
  ASSERT_TRUE(n.oa.WaitFor(15s, [&] {
    return std::find(n.oa.states.begin(), n.oa.states.end(), rtc::kConnectionDisconnected) !=
               n.oa.states.end() ||
           std::find(n.oa.states.begin(), n.oa.states.end(), rtc::kConnectionFailed) != n.oa.states.end();
  }));
  n.a->Close();
  n.oa.closed = true;
  std::this_thread::sleep_for(300ms);  // on purpose: nothing may come after the close
  EXPECT_EQ(n.oa.after_close.load(), 0);
}

}  // namespace

// A connection closed while the far end keeps opening channels and sending on them: every new
// channel is a new SCTP stream arriving in the middle of the teardown. Each round must close
// cleanly (GStreamer's SCTP threads ended with their elements), round after round.
TEST(InProcess, ClosingWhileTheFarEndOpensChannelsAndSends) {
  for (int round = 0; round < 24; ++round) {
    Negotiated n;
    ASSERT_TRUE(n.Run()) << round;
    ASSERT_TRUE(n.oa.Wait(rtc::kConnectionConnected, 10s)) << round;
    ASSERT_TRUE(n.ob.Wait(rtc::kConnectionConnected, 10s)) << round;
    std::atomic<bool> stop{false};
    std::thread opener([&] {
      for (int i = 0; i < 60 && !stop; ++i) {
        const std::string label = "burst" + std::to_string(i);
        n.b->CreateDataChannel(label, {1, 1, -1, -1});
        n.b->SendData(label, "x", 1, {});
        n.b->SendData("reliableDatachannel", "y", 1, {});
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 4)));
      }
    });
    // Closed after a few of the new channels' messages came, at a different point each round.
    const size_t heard = 1 + round % 6;
    ASSERT_TRUE(n.oa.WaitFor(10s, [&] { return n.oa.messages.size() >= heard; })) << round;
    n.a->Close();
    n.oa.closed = true;
    stop = true;
    opener.join();
    n.b->Close();
  }
}
