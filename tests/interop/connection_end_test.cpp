// How nodrix's connections end with an aiortc far end: a far end whose DTLS certificate is not the one
// its description names never connects, and nothing crosses either way; a close at either end ends
// the other within seconds, gives back nodrix's TURN allocation and logs no ERROR line.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "interop_env.h"
#include "wait_until.h"

namespace interop {
namespace {

using std::chrono::seconds;

// The lines of a log that carry one of its ERROR records.
std::vector<std::string> ErrorLines(const std::string& log) {
  std::vector<std::string> found;
  for (const std::string& l : FileLines(log)) {
    if (l.find(" Error ") != std::string::npos) found.push_back(l);
  }
  return found;
}

bool EverReported(const LinePeer& p, const std::string& state) {
  for (const auto& [at, s] : p.States()) {
    if (s == state) return true;
  }
  return false;
}

struct Side {
  const char* name;
  bool nodrix_offers;
};
void PrintTo(const Side& s, std::ostream* os) { *os << s.name; }

class ImpostorFarEnd : public ::testing::TestWithParam<Side> {};

TEST_P(ImpostorFarEnd, ACertificateItsDescriptionDoesNotNameNeverConnectsAndNothingCrosses) {
  auto nodrix = StartNodrix("nodrix");
  auto aiortc = StartAiortc("aiortc");
  PeerLink link(*nodrix, *aiortc, LoopbackOnly);
  json nodrix_config = {{"cmd", "config"},
                        {"video", {{"source", "raw"}, {"width", 320}, {"height", 240}}},
                        {"channels", {"chat"}}};
  json aiortc_config = {{"cmd", "config"},
                        {"video", {{"width", 320}, {"height", 240}}},
                        {"channels", {"chat"}},
                        {"foreign_fingerprint", true}};
  nodrix->Send(nodrix_config);
  aiortc->Send(aiortc_config);
  ASSERT_TRUE(nodrix->WaitType("ready", seconds(45)));
  ASSERT_TRUE(aiortc->WaitType("ready", seconds(45)));
  (GetParam().nodrix_offers ? *nodrix : *aiortc).Send({{"cmd", "offer"}});

  // aiortc checks nodrix's certificate, finds it named, and sends; nodrix refuses aiortc's.
  ASSERT_TRUE(nodrix->WaitState("failed", seconds(30))) << "nodrix is " << nodrix->State();
  EXPECT_FALSE(EverReported(*nodrix, "connected"));
  // aiortc is told the session is over.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return AiortcEnded(*aiortc); }, seconds(15),
                                     std::chrono::milliseconds(200)))
      << Stats(*aiortc).dump();
  aiortc->Send({{"cmd", "send"}, {"label", "chat"}, {"text", "from the impostor"}});
  std::this_thread::sleep_for(seconds(2));  // on purpose: what could still cross has time to
  const json n = Stats(*nodrix), a = Stats(*aiortc);
  EXPECT_EQ(Int(n, "frames_in"), 0) << n.dump();
  EXPECT_EQ(Int(n, "frames_received"), 0) << n.dump();
  EXPECT_EQ(Int(n, "data_in"), 0) << n.dump();
  EXPECT_EQ(Int(a, "frames_in"), 0) << a.dump();
  EXPECT_EQ(Int(a, "data_in"), 0) << a.dump();

  // One ERROR line, naming the mismatch and not the certificate.
  const auto errors = ErrorLines(LogPath("nodrix"));
  ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "" : errors.back());
  EXPECT_NE(errors[0].find("DTLS identity of the far end refused"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("sha-256"), std::string::npos) << errors[0];
  for (const std::string& l : FileLines(LogPath("nodrix"))) {
    EXPECT_EQ(l.find("CERTIFICATE"), std::string::npos) << l;
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, ImpostorFarEnd,
                         ::testing::Values(Side{"NodrixOffers", true}, Side{"AiortcOffers", false}),
                         [](const ::testing::TestParamInfo<Side>& p) { return std::string(p.param.name); });

// coturn's log lines of one user (other tests use coturn at the same time).
std::vector<std::string> TurnLogOf(const std::string& user) {
  std::vector<std::string> own;
  for (auto& l : FileLines(testsupport::TestbedValue("KELO_TURN_LOG"))) {
    if (l.find("username=<" + user + ">") != std::string::npos) own.push_back(std::move(l));
  }
  return own;
}

std::vector<std::string> Since(const std::vector<std::string>& lines, size_t from) {
  return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(from, lines.size())),
                                  lines.end());
}

size_t CountWith(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

struct Closer {
  const char* name;
  bool nodrix_closes;
  int turn_user;  // the coturn user of its own, so that its log lines are its own
};
void PrintTo(const Closer& c, std::ostream* os) { *os << c.name; }

class NormalClose : public ::testing::TestWithParam<Closer> {};

// nodrix reaches coturn (relay only), aiortc only its host address: the one allocation is nodrix's.
TEST_P(NormalClose, TheOtherEndEndsWithinSecondsTheAllocationGoesAndNoErrorIsLogged) {
  ASSERT_NE(TurnPort(), 0) << "the testbed runs no TURN server";
  const json turn = TurnServer(0, "udp", GetParam().turn_user);
  const std::string turn_user = turn.value("username", "");
  const size_t turn_lines_before = TurnLogOf(turn_user).size();
  auto nodrix = StartNodrix("nodrix");
  auto aiortc = StartAiortc("aiortc");
  PeerLink link(*nodrix, *aiortc);
  const json nodrix_config = {{"video", {{"source", "raw"}, {"width", 320}, {"height", 240}}},
                              {"relay_only", true},
                              {"ice_servers", {turn}},
                              {"channels", {"chat"}}};
  const json aiortc_config = {{"video", {{"width", 320}, {"height", 240}}}, {"channels", {"chat"}}};
  std::string why;
  ASSERT_TRUE(Connect(*nodrix, nodrix_config, *aiortc, aiortc_config, &why)) << why;
  auto [n, a] = WaitFramesIn(*nodrix, *aiortc, 30);
  ASSERT_GE(Int(n, "frames_in"), 30) << n.dump();
  ASSERT_GE(Int(a, "frames_in"), 30) << a.dump();
  ExpectEcho(*nodrix, *aiortc, "before the close");
  ASSERT_EQ(CountWith(Since(TurnLogOf(turn_user), turn_lines_before), "lifetime=0"), 0u);

  if (GetParam().nodrix_closes) {
    nodrix->Send({{"cmd", "reset"}});  // closes the connection, as an owner does
    ASSERT_TRUE(nodrix->WaitType("ready", seconds(30)));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return AiortcEnded(*aiortc); }, seconds(10),
                                       std::chrono::milliseconds(200)))
        << Stats(*aiortc).dump();
  } else {
    aiortc->Send({{"cmd", "reset"}});
    EXPECT_TRUE(nodrix->WaitState("failed", seconds(10))) << "nodrix is still " << nodrix->State();
    nodrix->Send({{"cmd", "reset"}});
    ASSERT_TRUE(nodrix->WaitType("ready", seconds(30)));
  }
  // nodrix asked coturn to end its allocation (a refresh with lifetime 0), and coturn deleted it.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        const auto lines = Since(TurnLogOf(turn_user), turn_lines_before);
        return CountWith(lines, "lifetime=0") >= 1 && CountWith(lines, ": delete: ") >= 1;
      },
      seconds(10), std::chrono::milliseconds(200)));
  const auto errors = ErrorLines(LogPath("nodrix"));
  EXPECT_TRUE(errors.empty()) << errors.front();
}

INSTANTIATE_TEST_SUITE_P(Closers, NormalClose,
                         ::testing::Values(Closer{"NodrixCloses", true, 1}, Closer{"AiortcCloses", false, 2}),
                         [](const ::testing::TestParamInfo<Closer>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace interop
