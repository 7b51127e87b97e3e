// A stream's mute requests and the engine's custom data by signalling, as the testbed's room
// server records them.
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "room_control.h"
#include "session.h"
#include "signalling/SignallingClient.h"
#include "stream_observer.h"
#include "testbed_env.h"
#include "track/MediaTrack.h"

using namespace streamtest;
using siotest::json;
using siotest::RoomControl;

namespace {

// Events of name sent by user since the test began.
std::vector<json> events(const RoomControl& ctl, const std::string& name, const std::string& user,
                         int64_t afterSeq) {
  std::vector<json> out;
  // Held in a named variable because the loop below refers into it; looping over a member of a
  // temporary would leave a dangling reference.
  const json records = ctl.Records();
  for (const auto& e : records["events"]) {
    // Strictly greater: with a baseline of 12, event 12 is left out and 13 is the first one taken.
    // Only the first argument of an event is kept.
    if (e["name"] == name && e["userId"] == user && e["seq"].get<int64_t>() > afterSeq)
      out.push_back(e["args"][0]);
  }
  return out;
}

int64_t lastSeq(const RoomControl& ctl) {
  // Stays 0 when nothing is recorded yet, so events() then accepts every positive sequence number.
  int64_t seq = 0;
  const json records = ctl.Records();
  for (const auto& e : records["events"]) seq = std::max(seq, e["seq"].get<int64_t>());
  return seq;
}

}  // namespace

TEST(StreamRoom, MuteRequestsAndCustomDataReachTheRoom) {
  const int port = testsupport::TestbedPort("KELO_ROOM_PORT");
  ASSERT_NE(port, 0) << "the testbed's room server is not running";
  RoomControl ctl(testsupport::TestbedPort("KELO_ROOM_CONTROL_PORT"));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // The process id keeps room and user names apart when several test processes share one room
  // server.
  const std::string room = "dc-room-" + std::to_string(::getpid());
  const std::string user = "op-m-" + std::to_string(::getpid());
  // Slot 14 wraps to port range 4. connect() is never called: everything checked here travels by
  // signalling, without a peer connection.
  DataSetup s(14, user);
  LogCapture log;
  quvix::IMediaEngine* engine = s.fixture.engine();
  const uint8_t hello[] = {'h', 'i', 0, '!'};
  EXPECT_FALSE(engine->SendCustomDataViaSignal(hello, 4, "gw-1"));  // not joined

  // Taken before joining, so that records left by earlier tests on the same server are not
  // counted.
  const int64_t start = lastSeq(ctl);
  ASSERT_EQ(engine->Join(1400, room.c_str(), user.c_str(), "sig", 0, false, url.c_str()), 0);
  // A zero from Join does not yet mean joined, so the client's state is polled, on the loop
  // thread, for up to 10 seconds.
  ASSERT_TRUE(eventually(
      [&] {
        bool joined = false;
        s.fixture.onLoop([&] {
          auto client = s.fixture.engine()->getSignallingClient();
          joined = client && client->isJoined();
        });
        return joined;
      },
      10s));

  // A second member of the room, made of our socket.io client, to receive the data.
  siotest::Session gateway;
  const std::string gw = siotest::Unique("gw");
  // The handler runs on the socket.io client's thread while the test reads the list, so both sides
  // lock.
  std::mutex heardMutex;
  std::vector<std::pair<std::string, std::string>> heard;  // (srcUserId, customData)
  // Registered before the connection opens, so no event can arrive without a handler.
  gateway.sock->on("customData",
                   [&](const std::string&, const sio::message_ptr& data, bool, sio::message_list&) {
                     const auto& fields = data->get_map();
                     // A field that is absent gives an empty string instead of an exception, and
                     // the comparison below then fails with a readable value.
                     auto text = [&](const char* key) {
                       return fields.count(key) ? fields.at(key)->get_string() : std::string();
                     };
                     std::lock_guard<std::mutex> lock(heardMutex);
                     heard.emplace_back(text("srcUserId"), text("customData"));
                   });
  ASSERT_TRUE(gateway.ConnectAndOpen(url));
  ASSERT_TRUE(gateway.Join(room, gw));

  // Custom data by signalling: zero bytes inside travel along; refusals return false.
  EXPECT_TRUE(engine->SendCustomDataViaSignal(hello, 4, gw.c_str()));
  ASSERT_TRUE(eventually([&] { return !events(ctl, "customData", user, start).empty(); }, 5s));
  const json custom = events(ctl, "customData", user, start)[0];
  // In the event as sent, srcUserId names the receiver; in the one the gateway hears below, the
  // same field holds the sender.
  EXPECT_EQ(custom["srcUserId"], gw);
  // The explicit length 4 matters: built from the literal alone, the string would end at the zero
  // and hold just "hi".
  EXPECT_EQ(custom["customData"].get<std::string>(), std::string("hi\0!", 4));
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> lock(heardMutex);
        return !heard.empty();
      },
      5s));
  {
    std::lock_guard<std::mutex> lock(heardMutex);
    EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::string>>{{user, std::string("hi\0!", 4)}}));
  }
  // A zero is accepted inside the data but not as its first byte. With the lengths 0 and -1 this
  // makes the three logged refusals; the call made before joining must not log the same line, or
  // the count would be 4.
  const uint8_t leadingZero[] = {0, 'x'};
  EXPECT_FALSE(engine->SendCustomDataViaSignal(leadingZero, 2, "gw-1"));
  EXPECT_FALSE(engine->SendCustomDataViaSignal(hello, 0, "gw-1"));
  EXPECT_FALSE(engine->SendCustomDataViaSignal(hello, -1, "gw-1"));
  EXPECT_EQ(log.waitCount("SendCustomDataViaSignal failed, param error", 3), 3u);

  // Mute: the channel's track, then the room hears "mute"/"unmute" with the media kind.
  s.fixture.onLoop([&] {
    s.stream->createMediaChannel("cam1", kMediaChannelVideo, true, 0);
    s.stream->createMediaChannel("mic1", kMediaChannelAudio, true, 0);
    s.stream->createMediaChannel("scr1", kMediaChannelScreen, true, 0);
  });
  // A fresh baseline, so the counts below cover just the calls that follow.
  const int64_t beforeMute = lastSeq(ctl);
  s.stream->muteMedia("cam1", true);
  s.stream->muteMedia("cam1", false);
  s.stream->muteMedia("nope", true);
  // Waits for the unmute because it is requested after the mute; once it is recorded, the mute is
  // expected to be there as well.
  ASSERT_TRUE(eventually([&] { return events(ctl, "unmute", user, beforeMute).size() == 1; }, 5s));
  EXPECT_EQ(events(ctl, "mute", user, beforeMute),
            (std::vector<json>{{{"srcUserId", user}, {"trackId", "cam1"}, {"mediaType", "video"}}}));
  EXPECT_EQ(events(ctl, "unmute", user, beforeMute)[0],
            (json{{"srcUserId", user}, {"trackId", "cam1"}, {"mediaType", "video"}}));
  EXPECT_EQ(log.waitCount("can't find channelId:nope"), 1u);

  // Every kind is muted, whatever the first flag says.
  const int64_t beforeAll = lastSeq(ctl);
  s.stream->muteAllMedia(false, true);
  ASSERT_TRUE(eventually([&] { return events(ctl, "mute", user, beforeAll).size() == 3; }, 5s));
  std::vector<std::string> kinds;
  for (const json& e : events(ctl, "mute", user, beforeAll))
    kinds.push_back(e["mediaType"].get<std::string>() + ":" + e["trackId"].get<std::string>());
  // The order is checked too: records are compared as the server lists them, cam1, mic1, scr1,
  // which is both the order of creation and the order of the ids.
  EXPECT_EQ(kinds, (std::vector<std::string>{"video:cam1", "audio:mic1", "screen:scr1"}));
  engine->Leave();
}
