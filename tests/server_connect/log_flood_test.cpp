// A hostile gateway and a hostile room member flood a library initialised in server mode with long
// texts: forged version messages (MQTT envelope 6) and "trackPublish" events with a huge user or
// track id. What the library logs of them, the application's callback and the log files together,
// stays below what they sent, in lines of at most 4 KiB; an event with an over-long id is refused
// where it is read; and each site writes a burst of lines, then a few a second, and tells the count
// of the lines it held back.
#include <string>

#include "log_flood.h"
#include "site_limit.h"

namespace {

using logflood::json;
using logflood::LogFlood;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

TEST_F(LogFlood, ForgedVersionTagsAndTrackEventsLogLessThanTheySent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  logflood::CallbackLog& log = *log_;
  size_t sent = 0;

  // 200 version messages of the gateway with the same 50 KB tag, then one that parses: when its line
  // is there, the manager has taken in every message before it.
  const std::string tag = "tag_" + std::string(50000, 'T');
  auto send_version = [&](const std::string& version) {
    const std::string envelope = json{{"target", device_},
                                      {"source", gw_},
                                      {"type", 6},
                                      {"msg", json{{"type", 9}, {"version", version}}}}
                                     .dump();
    sent += envelope.size();
    ASSERT_TRUE(sim_.Send(envelope));
  };
  for (int i = 0; i < 200; ++i) send_version(tag);
  send_version("tag_gateway7.7.7_r7");

  // The same "trackPublish" event 300 times, from a member whose id is 20 KB long, then the room's
  // mark that all came in.
  const std::string member = "member-" + std::string(20000, 'U');
  const json args =
      json::array({{{"srcUserId", member}, {"trackId", "v0"}, {"mediaType", "video"}, {"sessionId", "s"}}});
  sent += PublishTracks(args, 300);
  RoomMark("mark-member");
  // The version message is sent again while its line is held back (Finish has the bytes sent by then).
  Finish(sent, {"version:7.7.7 r7"}, [&] { send_version("tag_gateway7.7.7_r7"); });
  // Every refused tag and every refused event is told: by a line, by the note of the site's next
  // line, or at the end of the session (the count at the end names the site's file and line; other
  // sites of the file, the version line among them, are told apart by their lines).
  const logflood::SourceStatement tag_site = logflood::StatementOf(
      "sdk/manager/server/kelo_manager_server_connect.cpp", "Failed to parse the tag version");
  ASSERT_GT(tag_site.first, 0) << "the statement was not found in the source";
  EXPECT_EQ(log.Accounted("Failed to parse the tag version", "kelo_manager_server_connect.cpp:", &tag_site),
            200u);
  EXPECT_LT(log.Count("Failed to parse the tag version"), 100u);
  // Named with its site: where the version lines took the whole byte budget, no line of it is written
  // and only the count at the end tells it (seen under ThreadSanitizer).
  EXPECT_EQ(log.Accounted("trackPublish with a srcUserId of 20007 bytes refused", "SignalMessage.cpp:"),
            300u);
  EXPECT_EQ(log.Count("onTrackPublish src usrId:member-"), 0u);
}

// A session that follows another in the same process starts each site afresh: the first lines of a
// flood are written in each session, and each session tells the count of the lines it held back.
TEST_F(LogFlood, ASecondSessionWritesTheFirstLinesOfEachSiteAgain) {
  const json args = json::array(
      {{{"srcUserId", "again-{i}"}, {"trackId", "v0"}, {"mediaType", "video"}, {"sessionId", "s"}}});
  for (size_t session = 1; session <= 2; ++session) {
    ASSERT_NO_FATAL_FAILURE(Start(session));
    PublishTracks(args, 40);
    RoomMark("mark-member");
    End({});
    // Its first line at least: the other sites the flood fires share the byte budget with it.
    EXPECT_GE(log_->Count("onTrackPublish src usrId:again-"), 1u) << "session " << session;
    EXPECT_LT(log_->Count("onTrackPublish src usrId:again-"), 40u) << "session " << session;
    EXPECT_EQ(log_->Accounted("onTrackPublish src usrId:again-"), 40u) << "session " << session;
  }
}

// Floods of "trackPublish" events whose user id or track id is 20 KB long: the same event again and
// again, and events that differ in their track id (short or as long) or in their user id. Each is
// refused where it is read, and the refusals are all told.
struct TrackFlood {
  const char* name;
  std::string user;
  std::string track;
  const char* refused;  // the refusal line's start
};

void PrintTo(const TrackFlood& flood, std::ostream* out) { *out << flood.name; }

class LogFloodTracks : public LogFlood, public ::testing::WithParamInterface<TrackFlood> {};

TEST_P(LogFloodTracks, LogLessThanTheySentInShortLines) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const json args = json::array({{{"srcUserId", GetParam().user},
                                  {"trackId", GetParam().track},
                                  {"mediaType", "video"},
                                  {"sessionId", "s"}}});
  const size_t sent = PublishTracks(args, 300);
  RoomMark("mark-member");
  Finish(sent, {});
  EXPECT_EQ(log_->Count("onTrackPublish src usrId:member-"), 0u);
  EXPECT_EQ(log_->Accounted(GetParam().refused), 300u);
}

const std::string kLongUser = "member-" + std::string(20000, 'U');

INSTANTIATE_TEST_SUITE_P(
    Forms, LogFloodTracks,
    ::testing::Values(TrackFlood{"SameEvent", kLongUser, "v0",
                                 "trackPublish with a srcUserId of 20007 bytes refused"},
                      TrackFlood{"DistinctTrackIds", kLongUser, "v{i}",
                                 "trackPublish with a srcUserId of 20007 bytes refused"},
                      TrackFlood{"DistinctLongTrackIds", "member-short", "v{i}-" + std::string(20000, 'T'),
                                 "trackPublish with a trackId of "},
                      TrackFlood{"DistinctUserIds", "member-{i}-" + std::string(20000, 'U'), "v0",
                                 "trackPublish with a srcUserId of "}),
    [](const ::testing::TestParamInfo<TrackFlood>& info) { return std::string(info.param.name); });

}  // namespace
