// The gateway simulator joins its room again after the room server restarts.
#include <gtest/gtest.h>

#include "gateway_process.h"
#include "session.h"
#include "temp_dir.h"
#include "testbed_env.h"

// One gateway process lives through the room server's restart; an operator session then joins the
// same room and reads from its join ack what the server holds about the gateway.
TEST(GatewaySimRejoin, JoinsAndAnnouncesAgainAfterRoomServerRestart) {
  testsupport::PrivateTestbed bed("room");
  ASSERT_TRUE(bed.ok());
  testsupport::TempDir dir;
  ASSERT_TRUE(gwtest::MakeTestClip(dir.File("clip.mkv"), 2));
  const std::string url = bed.Value("KELO_ROOM_URL");
  gwtest::GatewayProcess gw(url, "rejoin-room", "gateway", dir.File("clip.mkv"), dir.path());
  ASSERT_TRUE(gw.WaitJoined());
  ASSERT_EQ(bed.Command("restart room"), 0);
  // The join before the restart already counts as one, so the wait asks for a second.
  ASSERT_TRUE(gw.WaitJoined(15000, 2));

  // The restarted server knows the endpoint and its channels again.
  siotest::Session op;
  ASSERT_TRUE(op.ConnectAndOpen(url));
  sio::message_list ack;
  ASSERT_TRUE(op.Join("rejoin-room", "operator", &ack));
  ASSERT_FALSE(ack.empty());
  siotest::json data = siotest::json::parse(ack[0]->to_json())["data"];
  EXPECT_EQ(data["mediaServer"], "gateway-sim");
  // Stays 0 when the user list lacks the gateway, so the check for 2 fails for a missing endpoint
  // as well as for missing tracks.
  size_t tracks = 0;
  for (const auto& u : data["userList"]) {
    if (u["userId"] == "gateway") tracks = u["tracks"].size();
  }
  EXPECT_EQ(tracks, 2u);
  EXPECT_EQ(gw.SanitizerReports(), std::vector<std::string>());
}
