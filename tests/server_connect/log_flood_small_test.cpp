// Floods of small messages from a hostile broker, gateway or room member: each makes a few log sites
// of the library fire at every message. Whatever the form, what the library logs of a flood (the
// application's callback and both log files, less what a session without the flood logs) stays below
// the bytes the peers put on the wire, in lines of at most 4 KiB; and the lines a site held back are
// all told, by the site's next line or at the end of the session.
#include <string>
#include <vector>

#include "sanitizer.h"
#include "log_flood.h"

namespace {

using logflood::json;
using logflood::LogFlood;
using logflood::WithCount;

class LogFloodSmall;

// One form of flood: what it sends, and the site whose lines the test counts.
struct SmallFlood {
  const char* name;
  // Sends the flood; the bytes it put on the wire.
  size_t (*send)(LogFloodSmall& test);
  // The lines of one site that every message of the flood makes fire: a piece of their text, the
  // site (empty: the one the media library's line names) and how many come.
  const char* piece;
  const char* site;
  size_t arrivals;
  // The source file whose log statement writes them, where the file has other limited sites (the
  // site is then that statement's); none: `site` names it.
  const char* source = nullptr;
};

void PrintTo(const SmallFlood& flood, std::ostream* out) { *out << flood.name; }

class LogFloodSmall : public LogFlood, public ::testing::WithParamInterface<SmallFlood> {
 public:
  using LogFlood::RoomMark;
  logflood::CallbackLog& log() { return *log_; }
  // An MQTT message on the library's topic as the broker sends it: fixed header, topic and payload.
  size_t SendRaw(const std::string& payload) {
    const std::string topic = "kelo/" + device_;
    EXPECT_TRUE(sim_.Send(json{{"topic", topic}, {"raw", payload}}.dump()));
    return 2 + 2 + topic.size() + payload.size();
  }
  // An envelope of the gateway to the library.
  size_t SendFromGateway(int type, const json& msg) {
    const std::string envelope =
        json{{"target", device_}, {"source", gw_}, {"type", type}, {"msg", msg.dump()}}.dump();
    return SendRaw(envelope) + 1;  // a remaining length of 2 bytes
  }
  // The event `name` with args, `repeat` times ("{i}" in both replaced by the count); its bytes in
  // socket.io packets ("42" and the JSON array of the name and the args).
  size_t SendEvents(const std::string& name, const json& args, int repeat) {
    const json posted =
        room_->Post("/send", {{"event", name}, {"user", device_}, {"repeat", repeat}, {"args", args}});
    EXPECT_EQ(posted.value("sent", 0), repeat);
    json packet = json::array({name});
    for (const json& arg : args) packet.push_back(arg);
    size_t sent = 0;
    for (int i = 0; i < repeat; ++i) sent += 2 + WithCount(packet.dump(), std::to_string(i)).size();
    return sent;
  }
  // The gateway's version message that parses, whose line marks that the MQTT messages before it
  // came in.
  std::string VersionMark() {
    SendFromGateway(6, json{{"type", 9}, {"version", "tag_gateway7.7.7_r7"}});
    return "version:7.7.7 r7";
  }
};

size_t OneBytePayloads(LogFloodSmall& t) {
  size_t sent = 0;
  for (int i = 0; i < 2000; ++i) sent += t.SendRaw("x");
  return sent;
}

size_t EnvelopesWithoutSource(LogFloodSmall& t) {
  size_t sent = 0;
  for (int i = 0; i < 2000; ++i) sent += t.SendRaw("{\"target\":\"t\"}");
  return sent;
}

size_t DistinctUnknownEvents(LogFloodSmall& t) {
  return t.SendEvents("unknown-{i}", json::array({json::object()}), 1500);
}

size_t EmptyUserJoins(LogFloodSmall& t) {
  return t.SendEvents("userJoin", json::array({json::object()}), 2000);
}

size_t TrackPublishShortIds(LogFloodSmall& t) {
  size_t sent = 0;
  // In batches, each taken in before the next: the room link stays live (see PublishTracks).
  for (int batch = 0; batch < 20; ++batch) {
    const std::string b = std::to_string(batch);
    sent += t.SendEvents("trackPublish",
                         json::array({{{"srcUserId", "u" + b + "-{i}"},
                                       {"trackId", "t" + b + "-{i}"},
                                       {"mediaType", "video"},
                                       {"sessionId", "s"}}}),
                         100);
    t.RoomMark("batch-" + b);
  }
  return sent;
}

size_t FieldStatsOf256Items(LogFloodSmall& t) {
  json items = json::array();
  for (int i = 0; i < 256; ++i) items.push_back({{"stream", i}, {"fps", 25}, {"bps", 1000}, {"rtt", 9}});
  size_t sent = 0;
  for (int i = 0; i < 20; ++i) sent += t.SendFromGateway(6, json{{"type", 6}, {"stats", items}});
  return sent;
}

size_t TagsInRotation(LogFloodSmall& t) {
  size_t sent = 0;
  for (int round = 0; round < 50; ++round) {
    for (int tag = 0; tag < 40; ++tag)
      sent += t.SendFromGateway(6, json{{"type", 9}, {"version", "bad-" + std::to_string(tag)}});
  }
  return sent;
}

TEST_P(LogFloodSmall, LogsLessThanItSentAndTellsWhatItHeldBack) {
  // The same session without the flood: what every session logs.
  ASSERT_NO_FATAL_FAILURE(Start(1));
  ASSERT_NO_FATAL_FAILURE(RoomMark("mark-1"));
  const Logged quiet = End({VersionMark()}, [this] { VersionMark(); });

  ASSERT_NO_FATAL_FAILURE(Start(2));
  const size_t sent = GetParam().send(*this);
  ASSERT_NO_FATAL_FAILURE(RoomMark("mark-2"));
  const Logged flood = End({VersionMark()}, [this] { VersionMark(); });
  std::cout << GetParam().name << ": peers sent " << sent << " bytes; the flood logged "
            << flood.total() - std::min(flood.total(), quiet.total()) << " bytes more than a quiet session ("
            << quiet.total() << ")" << std::endl;
  EXPECT_LE(flood.total(), quiet.total() + sent);
  if (GetParam().arrivals > 0) {
    // Every line of the flood is written or told as held back, and no other line is taken for one.
    const logflood::SourceStatement statement =
        GetParam().source ? logflood::StatementOf(GetParam().source, GetParam().piece)
                          : logflood::SourceStatement{};
    if (GetParam().source) {
      ASSERT_GT(statement.first, 0) << "the statement was not found in the source";
    }
    EXPECT_EQ(log().Accounted(GetParam().piece, GetParam().site, GetParam().source ? &statement : nullptr),
              GetParam().arrivals)
        << GetParam().piece;
    EXPECT_LT(log().Count(GetParam().piece), GetParam().arrivals / 4) << GetParam().piece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LogFloodSmall,
    ::testing::Values(
        SmallFlood{"OneBytePayloads", &OneBytePayloads, "KMQTT: failed to parse payload",
                   "kmqtt_envelope.cpp:", 2000},
        SmallFlood{"EnvelopesWithoutSource", &EnvelopesWithoutSource, "KMQTT: failed to parse source",
                   "kmqtt_envelope.cpp:", 2000},
        SmallFlood{"DistinctUnknownEvents", &DistinctUnknownEvents, "no handler for event 'unknown-", "",
                   1500},
        SmallFlood{"EmptyUserJoins", &EmptyUserJoins, "userJoin without srcUserId, dropped", "", 2000},
        SmallFlood{"TrackPublishShortIds", &TrackPublishShortIds, "onTrackPublish src usrId:u", "", 2000},
        // The item lines are written on another thread than the mark's: only the bound is checked.
        SmallFlood{"FieldStatsOf256Items", &FieldStatsOf256Items, "Receive FeildSide Stats", "", 0},
        SmallFlood{"TagsInRotation", &TagsInRotation, "Failed to parse the tag version",
                   "kelo_manager_server_connect.cpp:", 2000,
                   "sdk/manager/server/kelo_manager_server_connect.cpp"}),
    [](const ::testing::TestParamInfo<SmallFlood>& info) { return std::string(info.param.name); });

// A steady flood as the limit sees it: `count` messages, the limit's clock moved on by `step_ms`
// for each, so that a flood of seconds stands for one of minutes at its pace (1200 messages 500 ms
// apart: ten minutes at two a second), and a few seconds of the same at 50 a second in real time.
struct PacedFlood {
  const char* name;
  size_t (*send)(LogFloodSmall& test, int i);
  int count;
  int64_t step_ms;
  int real_gap_ms;  // between messages in real time
};

size_t DistinctUserJoin(LogFloodSmall& t, int i) {
  return t.SendEvents("userJoin", json::array({{{"srcUserId", "j" + std::to_string(i) + "-{i}"}}}), 1);
}
size_t DistinctTrackPublish(LogFloodSmall& t, int i) {
  const std::string n = std::to_string(i);
  return t.SendEvents("trackPublish",
                      json::array({{{"srcUserId", "p" + n + "-{i}"},
                                    {"trackId", "t" + n},
                                    {"mediaType", "video"},
                                    {"sessionId", "s"}}}),
                      1);
}
size_t OneBytePayload(LogFloodSmall& t, int) { return t.SendRaw("x"); }

class LogFloodPaced : public LogFloodSmall {};

const PacedFlood kPacedFloods[] = {
    {"userJoin, ten minutes at two a second", &DistinctUserJoin, 1200, 500, 0},
    {"trackPublish, ten minutes at two a second", &DistinctTrackPublish, 1200, 500, 0},
    {"one-byte MQTT, ten minutes at two a second", &OneBytePayload, 1200, 500, 0},
    {"userJoin, three seconds at fifty a second", &DistinctUserJoin, 150, 20, 20},
    {"one-byte MQTT, three seconds at fifty a second", &OneBytePayload, 150, 20, 20},
};

TEST_F(LogFloodPaced, LogsLessThanItSentAtEachPace) {
  ASSERT_NO_FATAL_FAILURE(Start(1));
  ASSERT_NO_FATAL_FAILURE(RoomMark("mark-1"));
  const Logged quiet = End({VersionMark()}, [this] { VersionMark(); });
  size_t session = 1;
  for (const PacedFlood& flood : kPacedFloods) {
    SCOPED_TRACE(flood.name);
    ASSERT_NO_FATAL_FAILURE(Start(++session));
    size_t sent = 0;
    for (int i = 0; i < flood.count; ++i) {
      AdvanceLogClock(flood.step_ms);
      sent += flood.send(*this, i);
      if (flood.real_gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(flood.real_gap_ms));
      if (i % 100 == 99) RoomMark("batch-" + std::to_string(i));  // the room's events taken in so far
    }
    ASSERT_NO_FATAL_FAILURE(RoomMark("mark-" + std::to_string(session)));
    const Logged logged = End({VersionMark()}, [this] { VersionMark(); });
    std::cout << flood.name << ": peers sent " << sent << " bytes; the flood logged "
              << logged.total() - std::min(logged.total(), quiet.total())
              << " bytes more than a quiet session" << std::endl;
    // Over minutes the flood logs less than it sends; a flood of seconds logs no more than the
    // budget's burst, whatever it sent.
    const int64_t flood_ms = flood.step_ms * flood.count;
    if (flood_ms >= 600000) {
      EXPECT_LE(logged.total(), quiet.total() + sent);
    } else if (!testsupport::UnderSanitizer()) {
      // The quiet session measures the library's own lines only where both run at a plain build's
      // pace: under ThreadSanitizer the three seconds of flood took several times as long as the quiet
      // session and logged about 20 KB more of the library's own.
      EXPECT_LE(logged.total(), quiet.total() + logtext::SiteLimit::kByteBurst + 4096);
    }
  }
}

}  // namespace
