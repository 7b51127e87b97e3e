// nodrix against standard WebRTC peers that no one here wrote, each in its own process on loopback:
// aiortc and headless Chromium decode nodrix's H.264 and nodrix decodes theirs (nodrix's answer keeps the
// profile they offer and names the level it takes), data crosses both ways on
// SCTP channels, and with coturn and a relay-only policy on both ends the selected pair is a relay pair
// while the TURN credential appears in no log line of any of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "interop_env.h"
#include "temp_dir.h"

namespace interop {
namespace {

using std::chrono::seconds;

// Frames decoded at `to` against frames sent by `from` over the same few seconds: every sent frame is
// decoded, give or take the frames in flight at the two moments the reports were taken (up to half a
// second of them where a peer decodes slower than real time for a while, as aiortc on a loaded machine).
void ExpectDecodedAsSent(LinePeer& from, LinePeer& to, const char* sent_key) {
  const json s1 = Stats(from), r1 = Stats(to);
  std::this_thread::sleep_for(seconds(3));  // on purpose: the span compared
  const json s2 = Stats(from), r2 = Stats(to);
  const int64_t sent = Int(s2, sent_key) - Int(s1, sent_key);
  const int64_t decoded = Int(r2, "frames_in") - Int(r1, "frames_in");
  EXPECT_GE(sent, 60) << from.name() << " sent too little: " << s2.dump();
  EXPECT_GE(decoded, sent * 9 / 10 - 3) << to.name() << " decoded " << decoded << " of " << sent;
  EXPECT_LE(decoded, sent + 15) << to.name() << " decoded " << decoded << " of " << sent;
}

// The description of this type ("offer", "answer") a peer printed; empty when it printed none.
std::string PrintedDescription(const LinePeer& p, const std::string& type) {
  for (const std::string& l : p.Lines()) {
    const json m = json::parse(l, nullptr, false);
    if (m.is_object() && m.value("type", "") == type) return m.value("sdp", "");
  }
  return std::string();
}

// Each H.264 payload type's format parameters (payload type -> "a=b;c=d"), over all sections.
std::map<std::string, std::string> H264Formats(const std::string& sdp) {
  std::map<std::string, std::string> fmtp;
  std::set<std::string> h264;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t space = line.find(' ');
    if (line.rfind("a=rtpmap:", 0) == 0 && line.find(" H264/") != std::string::npos)
      h264.insert(line.substr(9, space - 9));
    if (line.rfind("a=fmtp:", 0) == 0 && space != std::string::npos)
      fmtp[line.substr(7, space - 7)] = line.substr(space + 1);
  }
  std::map<std::string, std::string> out;
  for (const auto& pt : h264) out[pt] = fmtp.count(pt) ? fmtp[pt] : "";
  return out;
}

// One format parameter's value; empty when absent.
std::string Param(const std::string& fmtp, const std::string& name) {
  std::istringstream in(fmtp);
  std::string item;
  while (std::getline(in, item, ';')) {
    if (item.rfind(name + "=", 0) == 0) return item.substr(name.size() + 1);
  }
  return std::string();
}

// nodrix's answer names for every H.264 payload type the profile offered for it (constraint flags
// included), at level 5.1 (0x33) where both sides allow level asymmetry, else at the lower level.
void ExpectAnsweredH264Profiles(const LinePeer& offerer, const LinePeer& nodrix) {
  const auto offered = H264Formats(PrintedDescription(offerer, "offer"));
  const auto answered = H264Formats(PrintedDescription(nodrix, "answer"));
  ASSERT_FALSE(answered.empty()) << "nodrix's answer names no H.264 payload type";
  for (const auto& [pt, fmtp] : answered) {
    ASSERT_TRUE(offered.count(pt)) << "payload type " << pt << " was not offered as H.264";
    const std::string offer_id = Param(offered.at(pt), "profile-level-id");
    const std::string answer_id = Param(fmtp, "profile-level-id");
    ASSERT_EQ(offer_id.size(), 6u) << offerer.name() << " offered " << pt << ": " << offered.at(pt);
    ASSERT_EQ(answer_id.size(), 6u) << "nodrix answered " << pt << " with " << fmtp;
    EXPECT_EQ(answer_id.substr(0, 4), offer_id.substr(0, 4)) << pt << ": " << fmtp;
    const bool asymmetric = Param(offered.at(pt), "level-asymmetry-allowed") == "1" &&
                            Param(fmtp, "level-asymmetry-allowed") == "1";
    const std::string level = asymmetric ? "33" : std::min(offer_id.substr(4), std::string("33"));
    EXPECT_EQ(answer_id.substr(4), level) << pt << ": offered " << offered.at(pt) << ", answered " << fmtp;
  }
}

struct Negotiation {
  const char* name;
  bool nodrix_offers;
};
void PrintTo(const Negotiation& n, std::ostream* os) { *os << n.name; }

class NodrixWithAiortc : public ::testing::TestWithParam<Negotiation> {};

TEST_P(NodrixWithAiortc, EachDecodesTheOthersVideoAndEchoesItsData) {
  testsupport::TempDir dir;
  const std::string clip = MakeClip(dir.path(), 320, 240, 3);
  ASSERT_FALSE(clip.empty());
  auto nodrix = StartNodrix("nodrix");
  auto aiortc = StartAiortc("aiortc");
  PeerLink link(*nodrix, *aiortc, LoopbackOnly);
  const json nodrix_config = {{"video", {{"source", "clip"}, {"clip", clip}}}, {"channels", {"chat"}}};
  const json aiortc_config = {{"video", {{"width", 640}, {"height", 480}}}, {"channels", {"chat"}}};
  std::string why;
  if (GetParam().nodrix_offers) {
    ASSERT_TRUE(Connect(*nodrix, nodrix_config, *aiortc, aiortc_config, &why)) << why;
  } else {
    ASSERT_TRUE(Connect(*aiortc, aiortc_config, *nodrix, nodrix_config, &why)) << why;
    ExpectAnsweredH264Profiles(*aiortc, *nodrix);
  }
  auto [n, a] = WaitFramesIn(*nodrix, *aiortc, 30);
  EXPECT_GE(Int(n, "frames_in"), 30) << n.dump();
  EXPECT_EQ(Int(n, "width"), 640);
  EXPECT_EQ(Int(n, "height"), 480);
  EXPECT_GE(Int(a, "frames_in"), 30) << a.dump();
  EXPECT_EQ(Int(a, "width"), 320);
  EXPECT_EQ(Int(a, "height"), 240);
  ExpectDecodedAsSent(*aiortc, *nodrix, "frames_out");
  ExpectDecodedAsSent(*nodrix, *aiortc, "frames_out");
  ExpectEcho(*aiortc, *nodrix, "from aiortc");
  ExpectEcho(*nodrix, *aiortc, "from nodrix");
  EXPECT_TRUE(nodrix->Errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Negotiations, NodrixWithAiortc,
                         ::testing::Values(Negotiation{"NodrixOffers", true},
                                           Negotiation{"AiortcOffers", false}),
                         [](const ::testing::TestParamInfo<Negotiation>& p) {
                           return std::string(p.param.name);
                         });

class NodrixWithChromium : public ::testing::TestWithParam<Negotiation> {};

TEST_P(NodrixWithChromium, EachDecodesTheOthersVideoAndDataCrossesBothWays) {
  auto nodrix = StartNodrix("nodrix");
  auto chromium = StartChromium("chromium");
  PeerLink link(*nodrix, *chromium, LoopbackOnly);
  const json nodrix_config = {{"video", {{"source", "raw"}, {"width", 640}, {"height", 360}}},
                              {"channels", {"chat"}}};
  const json chromium_config = {{"video", {{"width", 640}, {"height", 480}}}, {"channels", {"chat"}}};
  std::string why;
  if (GetParam().nodrix_offers) {
    ASSERT_TRUE(Connect(*nodrix, nodrix_config, *chromium, chromium_config, &why)) << why;
  } else {
    ASSERT_TRUE(Connect(*chromium, chromium_config, *nodrix, nodrix_config, &why)) << why;
    ExpectAnsweredH264Profiles(*chromium, *nodrix);
  }
  auto decoded = [](const json& s) { return Int(s, "frames_decoded"); };
  json c1 = WaitStats(
      *chromium, [&](const json& s) { return decoded(s) >= 30; }, seconds(20));
  ASSERT_GE(decoded(c1), 30) << "Chromium decodes nothing of nodrix's video: " << c1.dump();
  json c2 = WaitStats(
      *chromium, [&](const json& s) { return decoded(s) >= decoded(c1) + 30; }, seconds(10));
  EXPECT_GE(decoded(c2), decoded(c1) + 30) << "framesDecoded stopped rising: " << c2.dump();
  EXPECT_EQ(c2.value("codec_in", ""), "video/H264");
  EXPECT_EQ(Int(c2, "width"), 640);
  EXPECT_EQ(Int(c2, "height"), 360);

  json n1 = WaitStats(
      *nodrix, [](const json& s) { return Int(s, "frames_in") >= 30; }, seconds(20));
  ASSERT_GE(Int(n1, "frames_in"), 30) << "nodrix decodes nothing of Chromium's camera: " << n1.dump();
  json n2 = WaitStats(
      *nodrix, [&](const json& s) { return Int(s, "frames_in") >= Int(n1, "frames_in") + 20; }, seconds(10));
  EXPECT_GE(Int(n2, "frames_in"), Int(n1, "frames_in") + 20) << n2.dump();
  EXPECT_EQ(Int(n2, "width"), 640);
  EXPECT_EQ(Int(n2, "height"), 480);

  ExpectEcho(*chromium, *nodrix, "from chromium");
  ExpectEcho(*nodrix, *chromium, "from nodrix");
  EXPECT_TRUE(nodrix->Errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Negotiations, NodrixWithChromium,
                         ::testing::Values(Negotiation{"NodrixOffers", true},
                                           Negotiation{"ChromiumOffers", false}),
                         [](const ::testing::TestParamInfo<Negotiation>& p) {
                           return std::string(p.param.name);
                         });

// Chromium answers nodrix's offer with the video section rejected (it is told to take VP8 only): the
// answer loses the section the bundle rides on. nodrix refuses it with an error code and lives on.
TEST(NodrixWithChromiumRejecting, AnAnswerRejectingTheBundledVideoSectionIsRefusedWithoutACrash) {
  auto nodrix = StartNodrix("nodrix");
  auto chromium = StartChromium("chromium");
  PeerLink link(*nodrix, *chromium, LoopbackOnly);
  nodrix->Send({{"cmd", "config"},
                {"video", {{"source", "raw"}, {"width", 320}, {"height", 240}}},
                {"channels", {"chat"}}});
  chromium->Send({{"cmd", "config"}, {"video", {{"width", 320}, {"height", 240}}}, {"video_codec", "VP8"}});
  ASSERT_TRUE(nodrix->WaitType("ready", seconds(10)));
  ASSERT_TRUE(chromium->WaitType("ready", seconds(20)));
  nodrix->Send({{"cmd", "offer"}});
  auto refused =
      nodrix->Wait([](const json& m) { return m.value("what", "") == "remote answer refused"; }, seconds(15));
  ASSERT_TRUE(refused.has_value()) << "nodrix took the answer or died; alive: " << nodrix->alive();
  EXPECT_EQ(refused->value("code", 0), -1);  // kRtcErrorInvalidArgument
  const json s = Stats(*nodrix);
  ASSERT_FALSE(s.is_null()) << "nodrix no longer answers";
  EXPECT_NE(s.value("state", ""), "connected");
  EXPECT_TRUE(nodrix->alive());
}

// Lines (of a program's output or log) that contain text.
std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) found.push_back(l);
  }
  return found;
}

struct RelayCase {
  const char* far_end;
  const char* transport;
};
void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.far_end << " over " << c.transport; }

class NodrixWithCoturn : public ::testing::TestWithParam<RelayCase> {};

TEST_P(NodrixWithCoturn, RelayOnlyEndsSelectARelayPairAndNoLogLineHasTheCredential) {
  ASSERT_NE(TurnPort(), 0) << "the testbed runs no TURN server";
  const std::string far_kind = GetParam().far_end;
  auto nodrix = StartNodrix("nodrix");
  auto far = StartFarEnd(far_kind, far_kind);
  PeerLink link(*nodrix, *far);
  const json turn = TurnServer(0, GetParam().transport);
  const json nodrix_config = {{"video", {{"source", "raw"}, {"width", 320}, {"height", 240}}},
                              {"relay_only", true},
                              {"ice_servers", {turn}},
                              {"channels", {"chat"}}};
  const json far_config = {{"video", {{"width", 320}, {"height", 240}}},
                           {"relay_only", true},
                           {"ice_servers", {turn}},
                           {"channels", {"chat"}}};
  std::string why;
  ASSERT_TRUE(Connect(*nodrix, nodrix_config, *far, far_config, &why)) << why;
  auto [n, f] = WaitFramesIn(*nodrix, *far, 30);
  EXPECT_GE(Int(n, "frames_in"), 30) << n.dump();
  EXPECT_GE(Int(f, "frames_in"), 30) << f.dump();
  EXPECT_EQ(n["pair"], json({{"local", "relay"}})) << n.dump();
  // The far end's remote candidate is nodrix's relayed address: typed "relay", or "prflx" when nodrix's
  // checks came in before its candidate did; either way a port of coturn's relay range.
  const json pair = f.value("pair", json::object());
  EXPECT_EQ(pair.value("local", ""), "relay") << f.dump();
  EXPECT_TRUE(pair.value("remote", "") == "relay" || pair.value("remote", "") == "prflx") << f.dump();
  const int port = pair.value("remote_port", 0);
  EXPECT_GE(port, testsupport::TestbedPort("KELO_TURN_RELAY_MIN_PORT")) << f.dump();
  EXPECT_LE(port, testsupport::TestbedPort("KELO_TURN_RELAY_MAX_PORT")) << f.dump();
  ExpectEcho(*nodrix, *far, "relayed");

  const std::string password = TurnPassword();
  ASSERT_GE(password.size(), 16u);
  const std::string nodrix_log = LogPath("nodrix");
  EXPECT_FALSE(FileLines(nodrix_log).empty()) << "nodrix wrote no log lines to search";
  for (const auto& [what, lines] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"nodrix output", nodrix->Lines()},
           {"nodrix log", FileLines(nodrix_log)},
           {far_kind + " output", far->Lines()},
           {far_kind + " log", FileLines(LogPath(far_kind))},
           {"browser log", FileLines(LogPath(far_kind + "-browser"))},
           {"coturn log", FileLines(testsupport::TestbedValue("KELO_TURN_LOG"))}}) {
    EXPECT_TRUE(LinesWith(lines, password).empty()) << "the TURN credential is in the " << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Relays, NodrixWithCoturn,
                         ::testing::Values(RelayCase{"aiortc", "udp"}, RelayCase{"chromium", "udp"},
                                           RelayCase{"chromium", "tcp"}),
                         [](const ::testing::TestParamInfo<RelayCase>& p) {
                           return std::string(p.param.far_end) + "_" + p.param.transport;
                         });

}  // namespace
}  // namespace interop
