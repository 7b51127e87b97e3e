// What the configuration and the far end decide about one connection, read off its descriptions
// and its log: the local addresses and the port range its candidates lie on, the codecs its video
// sections offer, and how many candidates the far end may hand it one at a time.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media_config.h"
#include "rtc/peer_connection_interface.h"
#include "webrtc/sdp_text.h"

namespace {

class SilentObserver : public rtc::PeerConnectionObserver, public rtc::Receiver {
 public:
  void OnTrack(const rtc::TrackInfo&, const rtc::CodecInfo&) override {}
  void OnConnectionStateChange(int) override {}
  void OnRequestPLI(uint32_t) override {}
  void OnBitrateEstimateChanged(int) override {}
  void ReceivedDataMessage(const std::string&, const uint8_t*, uint32_t) override {}
  void OnDataChannelSendThreshold(uint32_t, uint32_t) override {}
  void OnLocalAddressChanged(const rtc::LocalAddress&) override {}
  void OnReceivedFrame(uint32_t, rtc::EncodedFrame&) override {}
  int OnDecodedFrame(uint32_t, const rtc::DecodedFrame&) override { return 0; }
};

std::mutex g_config_log_mutex;
std::vector<std::string> g_config_log;
void KeepConfigLog(const char*, const char*, int, const char*, void*, const char* message) {
  std::lock_guard<std::mutex> lock(g_config_log_mutex);
  g_config_log.emplace_back(message);
}
size_t LoggedLinesWith(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_config_log_mutex);
  return std::count_if(g_config_log.begin(), g_config_log.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

rtc::Configuration OnAddress(const std::string& ip) {
  rtc::Configuration c;
  c.transport_addresses.push_back({1, 0, ip});
  c.codecs.push_back(farend::OpusCodec());
  return c;
}

// The offer of a connection with one data channel (and the tracks given).
std::string OfferOf(const rtc::Configuration& config, const std::vector<rtc::TrackInfo>& local = {},
                    const std::vector<rtc::TrackInfo>& remote = {}) {
  SilentObserver o;
  auto pc = rtc::PeerConnectionInterface::CreatePeerConnection(config, &o, &o);
  if (!pc) return {};
  pc->CreateDataChannel("reliableDatachannel", {1, 1, -1, -1});
  if (!local.empty()) pc->AddLocalTracks(local);
  for (const auto& t : remote) pc->AddRemoteTrack(t);
  rtc::SessionDescription offer;
  const int r = pc->CreateOffer(offer);
  pc->Close();
  return r == 0 ? offer.sdp : std::string();
}

std::vector<nodrix::CandidateView> HostCandidatesOf(const std::string& sdp) {
  std::vector<nodrix::CandidateView> out;
  size_t at = 0;
  while ((at = sdp.find("a=candidate:", at)) != std::string::npos) {
    const size_t end = sdp.find_first_of("\r\n", at);
    nodrix::CandidateView c;
    if (nodrix::ParseCandidate(sdp.substr(at, end - at), &c, nullptr, nullptr) && c.type == "host")
      out.push_back(c);
    at = end;
  }
  return out;
}

// The IPv4 addresses of this machine's interfaces that are up.
std::set<std::string> MachineAddresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    out.insert(text);
  }
  freeifaddrs(list);
  return out;
}

// No traffic leaves the machine here: a connection only gathers and describes (no far end).
TEST(Configuration, TheWildcardAddressGathersOnEveryAddressAndARangeFromZeroIsKept) {
  const std::string offer = OfferOf(OnAddress("0.0.0.0"));
  ASSERT_FALSE(offer.empty());
  std::set<std::string> gathered;
  for (const auto& c : HostCandidatesOf(offer)) gathered.insert(c.address);
  EXPECT_EQ(gathered, MachineAddresses()) << offer;

  // A range whose minimum is 0: the ports lie in [1, max] (below the system's own choices).
  const uint16_t max_port = static_cast<uint16_t>(1100 + getpid() % 400);
  rtc::Configuration from_zero = OnAddress("127.0.0.1");
  from_zero.min_port = 0;
  from_zero.max_port = max_port;
  const std::string ranged = OfferOf(from_zero);
  ASSERT_FALSE(ranged.empty());
  const auto candidates = HostCandidatesOf(ranged);
  ASSERT_FALSE(candidates.empty());
  for (const auto& c : candidates) {
    EXPECT_GE(c.port, 1);
    EXPECT_LE(c.port, max_port);
  }
}

// Both video sections (the one this side sends on and the one it receives on) carry the H.264
// profile and level asymmetry the configuration names.
TEST(Configuration, VideoSectionsOfferTheConfiguredH264Profile) {
  rtc::Configuration config = OnAddress("127.0.0.1");
  config.codecs.push_back(
      {1,
       rtc::kVideoCodecH264,
       102,
       1,
       90000,
       {{"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}, {"profile-level-id", "42e01f"}}});
  config.codecs.push_back({1, rtc::kVideoCodecH265, 104, 1, 90000, {}});
  const std::string text =
      OfferOf(config, {{"video_send", 77, 1, "webrtc_group"}}, {{"video_recv", 0, 1, "g"}});
  nodrix::SdpView offer;
  std::string error;
  ASSERT_TRUE(nodrix::ParseSdp(text, &offer, &error)) << error;
  size_t h264_sections = 0;
  for (const auto& m : offer.media) {
    for (const auto& c : m.codecs) {
      if (c.name != "H264") continue;
      ++h264_sections;
      EXPECT_EQ(c.payload_type, 102);
      EXPECT_NE(c.fmtp.find("profile-level-id=42e01f"), std::string::npos) << m.mid << ": " << c.fmtp;
      EXPECT_NE(c.fmtp.find("level-asymmetry-allowed=1"), std::string::npos) << m.mid << ": " << c.fmtp;
      EXPECT_NE(c.fmtp.find("packetization-mode=1"), std::string::npos) << m.mid << ": " << c.fmtp;
    }
  }
  EXPECT_EQ(h264_sections, 2u) << text;
}

// The far end's candidates given one at a time, before and after its description, count against
// one limit; beyond it each is refused, with one warning for all of them, and counted.
TEST(Configuration, CandidatesGivenOneAtATimeAreCappedWithOneWarning) {
  rtc::PeerConnectionInterface::RegisterLogDelegate(&KeepConfigLog);
  const std::string offer = OfferOf(OnAddress("127.0.0.1"));
  ASSERT_FALSE(offer.empty());
  SilentObserver o;
  auto pc = rtc::PeerConnectionInterface::CreatePeerConnection(OnAddress("127.0.0.1"), &o, &o);
  ASSERT_TRUE(pc);
  auto candidate = [](int i) {
    return "candidate:" + std::to_string(i) + " 1 udp 2122260223 127.0.0.1 " + std::to_string(20000 + i) +
           " typ host";
  };
  const int early = 10;
  for (int i = 0; i < early; ++i) EXPECT_EQ(pc->AddIceCandidate(candidate(i)), 0) << i;
  ASSERT_EQ(pc->SetRemoteDescription({"offer", offer}), 0);
  rtc::SessionDescription answer;
  ASSERT_EQ(pc->CreateSdp(answer), 0);
  const int limit = static_cast<int>(nodrix::kMaxTrickledCandidates);
  for (int i = early; i < limit; ++i) EXPECT_EQ(pc->AddIceCandidate(candidate(i)), 0) << i;
  for (int i = limit; i < limit + 500; ++i)
    EXPECT_EQ(pc->AddIceCandidate(candidate(i)), rtc::kRtcErrorInvalidState) << i;
  pc->Close();
  rtc::PeerConnectionInterface::RegisterLogDelegate(nullptr);
  EXPECT_EQ(LoggedLinesWith("remote candidates refused"), 1u);
  EXPECT_EQ(LoggedLinesWith("refused from the far end: candidates 500,"), 1u);
}

}  // namespace
