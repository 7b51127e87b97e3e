// A room server that answers every subscription with 10 MB of description carrying an ICE password:
// the engine refuses the answer and tries again for a minute, and its log stays small and never
// shows the password.
#include <cmath>
#include <cstdio>

#include "subscribe_fixture.h"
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
  LogCollector log;
  start();
  joinAndSeeChannels();
  const std::string answer = HugeAnswer();
  ctl_->Script({{"acks", {{"subscribe@" + room_, {{"code", 0}, {"data", {{"sdp", answer}}}}}}}});
  ASSERT_EQ(engine_->Subscribe(gateway_.c_str(), "track_video0"), 0);
  // A minute of retries: each refused answer fails the stream, whose reconnection subscribes again
  // (about every 5 s; fewer under a sanitizer on a loaded machine, each 10 MB answer takes a while).
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return std::chrono::steady_clock::now() - begin >= 60s &&
               log.containing("sub streamId:track_video0").size() >= 3;
      },
      240s))
      << log.containing("sub streamId:track_video0").size() << " attempts";
  ctl_->Script({{"acks", {{"subscribe@" + room_, nullptr}}}});
  const std::vector<std::string> lines = log.lines();
  const size_t attempts = log.containing("sub streamId:track_video0").size();

  size_t bytes = 0;
  for (const std::string& line : lines) {
    bytes += line.size();
    ASSERT_EQ(line.find(kPassword), std::string::npos) << line.substr(0, 400);
  }
  // Before: each attempt logged the whole answer twice (20 MB). Now a refused answer is shown cut
  // to 2 KiB wherever it is logged, and its error line comes once, then only its count.
  std::printf("%zu attempts: %zu log lines, %zu bytes\n", attempts, lines.size(), bytes);
  EXPECT_LT(bytes, attempts * 8 * 1024 + 128 * 1024) << lines.size() << " lines";
  const std::vector<std::string> refusals = log.containing("setRemoteSdp error:");
  ASSERT_FALSE(refusals.empty());
  EXPECT_NE(refusals[0].find("a=ice-pwd:******"), std::string::npos) << refusals[0].substr(0, 400);
  EXPECT_NE(refusals[0].find("\xe2\x80\xa6 (" + std::to_string(answer.size()) + " bytes)"),
            std::string::npos);
  EXPECT_LE(refusals[0].size(), 2048u + 512u);
  EXPECT_LE(refusals.size(), static_cast<size_t>(std::log2(static_cast<double>(attempts))) + 2);
  for (size_t i = 1; i < refusals.size(); ++i) {
    EXPECT_NE(refusals[i].find("setRemoteSdp error:(the answer logged before, refused "), std::string::npos)
        << refusals[i].substr(0, 400);
  }
}

}  // namespace
}  // namespace subtest
