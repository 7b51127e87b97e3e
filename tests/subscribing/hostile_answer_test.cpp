// A room server that answers every subscription with 10 MB of description carrying an ICE password:
// the engine refuses the answer and tries again for a minute, and its log stays small and never
// shows the password.
#include <cmath>
#include <cstdio>

#include "subscribe_fixture.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace subtest {
namespace {

using namespace std::chrono_literals;

using hosttest::LogCollector;
using testsupport::WaitUntil;

constexpr char kPassword[] = "HOSTILEPWD0123456789abcdef";

std::string HugeAnswer() {
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=ice-ufrag:uf\r\na=ice-pwd:" +
                    std::string(kPassword) + "\r\n";
  const std::string more = "a=x-filler:" + std::string(1000, 'f') + "\r\na=ice-pwd:" + kPassword + "\r\n";
  sdp.reserve(10 * 1024 * 1024 + more.size());
  while (sdp.size() < 10 * 1024 * 1024) sdp += more;
  return sdp;
}

TEST_F(Subscribing, AHugeRefusedAnswerKeepsTheLogSmallAndItsPasswordMasked) {
  // Sending 10 MB every few seconds keeps a room server busy: a room server of this test's own, so
  // that the other tests' rooms are not slowed down.
  testsupport::PrivateTestbed bed("room");
  ASSERT_TRUE(bed.ok());
  url_ = bed.Value("KELO_ROOM_URL");
  ctl_ = std::make_unique<siotest::RoomControl>(bed.Port("KELO_ROOM_CONTROL_PORT"));
  LogCollector log;
  start();
  joinAndSeeChannels();
  const std::string answer = HugeAnswer();
  ctl_->Script({{"acks", {{"subscribe@" + room_, {{"code", 0}, {"data", {{"sdp", answer}}}}}}}});
  ASSERT_EQ(engine_->Subscribe(gateway_.c_str(), "track_video0"), 0);
  // A minute of retries: each refused answer fails the stream, whose reconnection subscribes again
  // (about every 5 s; fewer under a sanitizer on a loaded machine, each 10 MB answer takes a while).
  // On a busy machine an answer may also come too late and count as an empty one.
  const std::string hugeRefusal = "setRemoteSdp error:v=0";
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return std::chrono::steady_clock::now() - begin >= 60s && !log.containing(hugeRefusal).empty() &&
               log.containing("sub streamId:track_video0").size() >= 3;
      },
      240s))
      << log.containing("sub streamId:track_video0").size() << " attempts";
  ctl_->Script({{"acks", {{"subscribe@" + room_, nullptr}}}});
  engine_.reset();
  const std::vector<std::string> lines = log.lines();
  const size_t attempts = log.containing("sub streamId:track_video0").size();

  size_t bytes = 0;
  for (const std::string& line : lines) {
    bytes += line.size();
    ASSERT_EQ(line.find(kPassword), std::string::npos) << line.substr(0, 400);
  }
  std::printf("%zu attempts: %zu log lines, %zu bytes\n", attempts, lines.size(), bytes);
  // Before: each attempt logged the whole answer twice (20 MB). Now a line shows at most 2 KiB of it,
  // and an attempt logs about 9 KiB in all (its own offer, the answer cut, the reconnection's lines).
  EXPECT_LT(bytes, attempts * 16 * 1024 + 128 * 1024) << lines.size() << " lines";
  // The huge answer is quoted in its error line once, masked and cut; later refusals of it (and of an
  // empty, late answer) are only counted, in lines at the 2nd, 4th, 8th ... time.
  const std::vector<std::string> quoted = log.containing(hugeRefusal);
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_NE(quoted[0].find("a=ice-pwd:******"), std::string::npos) << quoted[0].substr(0, 400);
  EXPECT_NE(quoted[0].find("\xe2\x80\xa6 (" + std::to_string(answer.size()) + " bytes)"), std::string::npos);
  EXPECT_LE(quoted[0].size(), 2048u + 512u);
  const size_t perAnswer = static_cast<size_t>(std::log2(static_cast<double>(attempts))) + 1;
  EXPECT_LE(log.containing("setRemoteSdp error:").size(), 2 * perAnswer);
  // The answer's own line and the warning that the connection refused it are written at most once an
  // attempt (their sites write a burst and then two lines a second), each within the line bound.
  for (const char* repeated : {"type:answer sdp:v=0", "answer refused by the connection"}) {
    const std::vector<std::string> found = log.containing(repeated);
    EXPECT_GE(found.size(), 1u) << repeated;
    EXPECT_LE(found.size(), attempts) << repeated << ", " << attempts << " attempts";
    for (const std::string& line : found) EXPECT_LE(line.size(), 4096u + 64u) << line.substr(0, 200);
  }
  EXPECT_EQ(gw_->SanitizerReports(), Strings());
  gw_.reset();
}

}  // namespace
}  // namespace subtest
