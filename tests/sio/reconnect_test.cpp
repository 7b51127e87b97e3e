// Reconnection of the socket.io client when the room server is killed and restarted, or frozen.
// Each test runs its own testbed, since it stops or freezes the server.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "sanitizer.h"
#include "session.h"
#include "testbed_env.h"
#include "time_scale.h"

namespace {

using siotest::Session;

std::string Join(const std::vector<std::string>& lines) {
  std::ostringstream out;
  for (const auto& l : lines) out << l << "\n";
  return out.str();
}

// From the first "socket_close": [socket_close, (reconnect n d, reconnecting)*, open, socket_open], with the
// attempts counting up from 0 and the delays growing (never shrinking) up to the maximum.
void ExpectReconnectSequence(const std::vector<std::string>& lines, unsigned delay, unsigned max_delay,
                             size_t min_attempts) {
  SCOPED_TRACE(Join(lines));
  size_t i = 0;
  while (i < lines.size() && lines[i] != "socket_close /lumolite") ++i;
  ASSERT_LT(i, lines.size());
  ++i;
  unsigned expected_attempt = 0, last_delay = 0;
  while (i < lines.size() && lines[i].rfind("reconnect ", 0) == 0) {
    unsigned attempts = 0, d = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "reconnect %u %u", &attempts, &d), 2);
    EXPECT_EQ(attempts, expected_attempt);
    EXPECT_GE(d, expected_attempt == 0 ? delay : last_delay);
    EXPECT_LE(d, max_delay);
    if (expected_attempt > 0 && last_delay < max_delay) {
      EXPECT_GT(d, last_delay);
    }
    last_delay = d;
    ++expected_attempt;
    ++i;
    ASSERT_LT(i, lines.size());
    EXPECT_EQ(lines[i], "reconnecting");
    ++i;
  }
  EXPECT_GE(expected_attempt, min_attempts);
  ASSERT_EQ(lines.size() - i, 2u);
  EXPECT_EQ(lines[i], "open");
  EXPECT_EQ(lines[i + 1], "socket_open /lumolite");
}

TEST(SioReconnect, KilledAndRestartedServerGivesGrowingDelaysAndAFreshSocketOpen) {
  testsupport::PrivateTestbed tb("room");
  ASSERT_TRUE(tb.ok());
  siotest::RoomControl before(tb.Port("KELO_ROOM_CONTROL_PORT"));
  Session s;
  s.client->set_reconnect_delay(200);
  s.client->set_reconnect_delay_max(1000);
  ASSERT_TRUE(s.ConnectAndOpen("http://127.0.0.1:" + std::to_string(tb.Port("KELO_ROOM_PORT"))));

  ASSERT_EQ(tb.Command("stop room"), 0);
  ASSERT_TRUE(s.rec.WaitFor("reconnect ", 20000, 5)) << Join(s.rec.Lines());
  ASSERT_EQ(tb.Command("start room"), 0);
  ASSERT_TRUE(s.rec.WaitFor("socket_open /lumolite", 30000, 2)) << Join(s.rec.Lines());

  ExpectReconnectSequence(s.rec.Lines(), 200, 1000, 5);
  EXPECT_EQ(s.rec.Count("close"), 0u);
  EXPECT_EQ(s.rec.Count("fail"), 0u);
  // The restarted server saw a new namespace connection, and requests work again.
  siotest::RoomControl after(tb.Port("KELO_ROOM_CONTROL_PORT"));
  EXPECT_EQ(after.Records()["connections"].size(), 1u);
  EXPECT_TRUE(s.Join("room-r", "user-r"));
}

TEST(SioReconnect, FrozenServerIsDetectedAsADrop) {
  testsupport::PrivateTestbed tb("room");
  ASSERT_TRUE(tb.ok());
  siotest::LogCapture log;
  Session s;
  s.client->set_reconnect_delay(200);
  s.client->set_reconnect_delay_max(1000);
  ASSERT_TRUE(s.ConnectAndOpen("http://127.0.0.1:" + std::to_string(tb.Port("KELO_ROOM_PORT"))));

  auto frozen_at = std::chrono::steady_clock::now();
  ASSERT_EQ(tb.Command("signal room STOP"), 0);
  // The server pings every 1500 ms and allows 5000 ms more (scaled by the run's time factor, as the
  // testbed starts it): silence is noticed after about 6.5 s on an idle machine.
  bool dropped = s.rec.WaitFor("socket_close /lumolite", 20000);
  auto took = std::chrono::steady_clock::now() - frozen_at;
  tb.Command("signal room CONT");
  ASSERT_TRUE(dropped) << Join(s.rec.Lines());
  EXPECT_TRUE(log.Contains("no ping from the server"));
  if (!testsupport::UnderSanitizer()) {
    EXPECT_GT(took, std::chrono::milliseconds(1500));
    // Noticed by the ping timeout, not by anything slower; a busy machine may add up to the timeout again.
    EXPECT_LT(took,
              std::chrono::milliseconds(1500) + 2 * testsupport::Scaled(std::chrono::milliseconds(5000)));
  }
  // Thawed, the server takes the client back.
  ASSERT_TRUE(s.rec.WaitFor("socket_open /lumolite", 40000, 2)) << Join(s.rec.Lines());
  ExpectReconnectSequence(s.rec.Lines(), 200, 1000, 1);
}

}  // namespace
