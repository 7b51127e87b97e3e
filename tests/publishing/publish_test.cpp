// An operator's engine publishes local channels to the gateway simulator in the gateway's room:
// what the room server records of the "publish" request, what the simulator receives, the
// observer's results and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "IMediaEngine.h"
#include "gateway_process.h"
#include "host_support.h"
#include "session.h"
#include "strova_api.h"
#include "temp_dir.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

using hosttest::LogCollector;
using siotest::json;
using siotest::RoomControl;
using siotest::Unique;
using testsupport::WaitUntil;
using Strings = std::vector<std::string>;

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PublishObserver : public IMediaObserver {
 public:
  void onJoined(const char* userId, bool success, void*) override {
    add(std::string("joined ") + userId + (success ? " 1" : " 0"));
  }
  void onPublish(const char* userId, const char* channelId, MediaChannelType type, int code, void*) override {
    add(std::string("publish ") + userId + " " + channelId + " " + std::to_string(type) + " " +
        std::to_string(code));
  }
  void onUnpublish(const char* userId, const char* channelId, MediaChannelType type, int code,
                   void*) override {
    add(std::string("unpublish ") + userId + " " + channelId + " " + std::to_string(type) + " " +
        std::to_string(code));
  }
  void onEvent(const char*, int, int event, int64_t, const char* attr, void*) override {
    if (event == 200305 || event == 200306) add("event " + std::to_string(event) + " " + attr);
  }
  Strings lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  Strings with(const std::string& prefix) {
    Strings out;
    for (const auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  bool wait(const std::string& prefix, size_t times = 1, int ms = 10000) {
    return WaitUntil([&] { return with(prefix).size() >= times; }, std::chrono::milliseconds(ms));
  }

 private:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  std::mutex mu_;
  Strings lines_;
};

struct EngineDeleter {
  void operator()(quvix::IMediaEngine* e) const { DestroyStrovaEngine(e); }
};
using EnginePtr = std::unique_ptr<quvix::IMediaEngine, EngineDeleter>;

// 10 ms of a 440 Hz stereo tone at 48 kHz.
struct Tone {
  std::vector<int16_t> pcm = std::vector<int16_t>(960);
  AudioFrame next(int n) {
    for (int i = 0; i < 480; ++i) {
      pcm[2 * i] = pcm[2 * i + 1] =
          static_cast<int16_t>(5000 * std::sin(2 * M_PI * 440 * (n * 480 + i) / 48000.0));
    }
    return AudioFrame{reinterpret_cast<uint8_t*>(pcm.data()), 1920, 2, 48000, n * 10};
  }
};

class Publishing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    ASSERT_TRUE(gwtest::MakeTestClip(dir_->File("clip.mkv"), 2));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    url_ = testsupport::TestbedValue("KELO_ROOM_URL");
    ASSERT_FALSE(url_.empty());
    room_ = Unique("pubroom");
    user_ = Unique("op");
    ctl_ = std::make_unique<RoomControl>(testsupport::TestbedPort("KELO_ROOM_CONTROL_PORT"));
    gw_ = std::make_unique<gwtest::GatewayProcess>(url_, room_, "gateway", dir_->File("clip.mkv"),
                                                   records_.path());
    ASSERT_TRUE(gw_->WaitJoined());
    engine_.reset(CreateStrovaEngine(false, 0));
    engine_->RegisterMediaObserver(&observer_, nullptr);
  }
  void TearDown() override {
    engine_.reset();
    if (gw_) {
      EXPECT_EQ(gw_->SanitizerReports(), Strings());
    }
  }

  void join() {
    ASSERT_EQ(engine_->Join(1400, room_.c_str(), user_.c_str(), "sig", 0, false, url_.c_str()), 0);
    ASSERT_TRUE(observer_.wait("joined " + user_ + " 1"));
  }
  // The records of the room server or of the gateway simulator. A control request that gets no
  // answer (a starved process on a loaded run) is made again; when none is answered, the test fails
  // and an empty object stands for the records.
  static json readRecords(const RoomControl& control) {
    json records;
    if (WaitUntil(
            [&] {
              records = control.Records();
              return records.is_object();
            },
            10s, 100ms)) {
      return records;
    }
    ADD_FAILURE() << "a control endpoint's records could not be read";
    return json::object();
  }
  // The room server's "publish" events of this test's user.
  std::vector<json> publishes() {
    std::vector<json> out;
    json records = readRecords(*ctl_);
    for (const auto& e : records["events"]) {
      if (e["name"] == "publish" && e["userId"] == user_) out.push_back(e["args"][0]);
    }
    return out;
  }
  json pubLink() {
    json records = readRecords(gw_->control());
    for (const auto& l : records["state"]["links"]) {
      if (l["user"] == user_ && l["direction"] == "pub") return l;
    }
    return json();
  }
  // The "closed" records of this test's user's publishing connections at the simulator.
  size_t closedPubLinks() {
    size_t n = 0;
    json records = readRecords(gw_->control());
    for (const auto& l : records["links"]) {
      n += (l["user"] == user_ && l["direction"] == "pub" && l.value("closed", false)) ? 1 : 0;
    }
    return n;
  }
  // Where the time of this user's requests of one kind ("publish", "unpublish") went, in ms from
  // `asked_ms` (wall clock, the moment the engine was asked): when the room server had each request,
  // and when the gateway simulator had it and answered it (with the steps of its answer; an answer
  // still being made is waited for).
  std::string requestTimeline(const std::string& event, int64_t asked_ms) {
    const auto count = [&](const json& list) {
      size_t n = 0;
      for (const auto& r : list) n += (r["event"] == event && r["user"] == user_) ? 1 : 0;
      return n;
    };
    WaitUntil(
        [&] {
          json records = readRecords(gw_->control());
          return count(records["requests"]) >= count(records["arrivals"]);
        },
        10s);
    std::ostringstream out;
    out << "room server had \"" << event << "\" at:";
    const json events = readRecords(*ctl_)["events"];
    for (const auto& e : events) {
      if (e["name"] == event && e["userId"] == user_) out << " +" << e["time"].get<int64_t>() - asked_ms;
    }
    json records = readRecords(gw_->control());
    out << " ms; gateway had it at:";
    for (const auto& r : records["arrivals"]) {
      if (r["event"] == event && r["user"] == user_) out << " +" << r["time"].get<int64_t>() - asked_ms;
    }
    if (count(records["arrivals"]) == 0) out << " never";
    out << " ms; gateway answered:";
    for (const auto& r : records["requests"]) {
      if (r["event"] != event || r["user"] != user_) continue;
      out << " at +" << r["time"].get<int64_t>() - asked_ms << " after " << r["ms"] << " ms ("
          << r["stages"].dump() << ", code " << r["code"] << ")";
    }
    return out.str();
  }
  int receivedFrames(const std::string& track) {
    json link = pubLink();
    if (!link.is_object() || !link["received"].contains(track)) return 0;
    return link["received"][track]["frames"].get<int>();
  }

  static testsupport::TempDir* dir_;
  testsupport::TempDir records_;
  std::string url_, room_, user_;
  std::unique_ptr<RoomControl> ctl_;
  std::unique_ptr<gwtest::GatewayProcess> gw_;
  PublishObserver observer_;
  EnginePtr engine_;
};
testsupport::TempDir* Publishing::dir_ = nullptr;

TEST_F(Publishing, ExternalAudioIsPublishedReachesTheGatewayAndIsWithdrawn) {
  LogCollector log;
  join();
  ASSERT_EQ(engine_->CreateLocalMediaChannel("track_audio0", kMediaChannelAudio, true, 0), 0);
  // Audio before the publication has no connection to go to.
  Tone tone;
  for (int n = 0; n < 10; ++n) engine_->SendExternalAudio(tone.next(n), "track_audio0");

  const int64_t asked_ms = WallMs();
  ASSERT_EQ(engine_->Publish("track_audio0"), 0);
  ASSERT_TRUE(observer_.wait("publish "));
  // The engine waits 3 s for the gateway's answer; the timeline says where the time went.
  EXPECT_EQ(observer_.with("publish "), Strings{"publish " + user_ + " track_audio0 1 0"})
      << requestTimeline("publish", asked_ms);
  ASSERT_TRUE(observer_.wait("event 200305"));
  const std::string event = observer_.with("event 200305")[0];
  EXPECT_NE(event.find("\"code\":\"0\""), std::string::npos) << event;
  EXPECT_NE(event.find("\"channelId\":\"track_audio0\""), std::string::npos) << event;

  std::vector<json> pubs = publishes();
  ASSERT_EQ(pubs.size(), 1u) << readRecords(*ctl_)["events"].dump();
  const json& p = pubs[0];
  EXPECT_EQ(p["tracks"],
            json::parse(R"([{"trackId":"track_audio0","mediaType":"audio","streamId":"track_audio0"}])"));
  EXPECT_EQ(p["preferCodec"], "h264");
  EXPECT_TRUE(std::regex_match(p["sessionId"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << p["sessionId"];
  EXPECT_FALSE(p["sdp"].get<std::string>().empty());
  EXPECT_FALSE(log.containing("publish streamId:track_audio0 m_pubSessionId:" +
                              p["sessionId"].get<std::string>() + " codec:h264")
                   .empty());

  // Once connected, the application's audio reaches the gateway.
  ASSERT_TRUE(WaitUntil([&] { return pubLink().is_object() && pubLink()["state"] == 2; }, 10s));
  for (int n = 10; n < 110; ++n) {
    engine_->SendExternalAudio(tone.next(n), "track_audio0");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // on purpose: the pace of 10 ms blocks
  }
  EXPECT_TRUE(WaitUntil([&] { return receivedFrames("track_audio0") >= 20; }, 10s)) << pubLink().dump();

  // A second publication is answered at once, without signalling.
  ASSERT_EQ(engine_->Publish("track_audio0"), 0);
  ASSERT_TRUE(observer_.wait("publish ", 2));
  EXPECT_EQ(observer_.with("publish ")[1], "publish " + user_ + " track_audio0 1 0");
  EXPECT_EQ(publishes().size(), 1u);
  EXPECT_FALSE(log.containing("has pub strChannelId:track_audio0 unpub it").empty());

  // The last unpublication closes the connection at the gateway.
  const int64_t unpublish_asked_ms = WallMs();
  ASSERT_EQ(engine_->Unpublish("track_audio0"), 0);
  ASSERT_TRUE(observer_.wait("unpublish "));
  EXPECT_EQ(observer_.with("unpublish "), Strings{"unpublish " + user_ + " track_audio0 1 0"})
      << requestTimeline("unpublish", unpublish_asked_ms);
  EXPECT_TRUE(observer_.wait("event 200306"));
  EXPECT_TRUE(WaitUntil([&] { return pubLink().is_null(); }, 10s));
}

TEST_F(Publishing, RefusalsInOrderAndUnknownChannel) {
  EXPECT_EQ(engine_->Publish(""), -1);
  EXPECT_EQ(engine_->Publish("track_audio0"), -2);  // not joined
  EnginePtr p2p(CreateStrovaEngineP2P(0, 0));
  ASSERT_TRUE(p2p);
  ASSERT_EQ(p2p->Join(1400, Unique("p2p").c_str(), Unique("u").c_str(), "sig", 0, false, url_.c_str()), 0);
  // -2 until its join task has made the signalling client, then -3.
  EXPECT_TRUE(WaitUntil([&] { return p2p->Publish("track_audio0") == -3; }, 10s));
  p2p.reset();

  join();
  EXPECT_EQ(engine_->Publish("nothing"), 0);
  ASSERT_TRUE(observer_.wait("publish "));
  EXPECT_EQ(observer_.with("publish "), Strings{"publish " + user_ + " nothing 2 -1005"});
  EXPECT_TRUE(publishes().empty());
}

TEST_F(Publishing, UnansweredPublicationFailsAndIsServedAgainAfterReconnection) {
  join();
  ASSERT_EQ(engine_->CreateLocalMediaChannel("track_audio0", kMediaChannelAudio, true, 0), 0);
  ctl_->Script({{"ack_queue", {{"publish@" + room_, json::array({{{"none", true}}})}}}});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(engine_->Publish("track_audio0"), 0);
  ASSERT_TRUE(observer_.wait("publish ", 1, 15000));
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(observer_.with("publish "), Strings{"publish " + user_ + " track_audio0 1 -1000"});
  EXPECT_GE(waited.count(), 2800);
  // The failed stream reconnects and publishes the wanted channel again.
  EXPECT_TRUE(WaitUntil(
      [&] { return publishes().size() >= 2 && pubLink().is_object() && pubLink()["state"] == 2; }, 30s))
      << publishes().size();
}

// A publication that failed is made again when the engine's own join is answered again (the room
// server closed its signalling connection, the engine came back and rejoined).
TEST_F(Publishing, FailedPublicationIsServedAgainAfterTheNextOwnJoinAnswer) {
  LogCollector log;
  join();
  ASSERT_EQ(engine_->CreateLocalMediaChannel("track_audio0", kMediaChannelAudio, true, 0), 0);
  ctl_->Script({{"ack_queue", {{"publish@" + room_, json::array({{{"none", true}}})}}}});
  ASSERT_EQ(engine_->Publish("track_audio0"), 0);
  ASSERT_TRUE(observer_.wait("publish ", 1, 15000));
  EXPECT_EQ(observer_.with("publish "), Strings{"publish " + user_ + " track_audio0 1 -1000"});

  ASSERT_EQ(ctl_->Post("/disconnect", {{"user", user_}, {"mode", "close"}})["count"], 1);
  ASSERT_TRUE(observer_.wait("joined " + user_ + " 1", 2, 20000))
      << testing::PrintToString(observer_.lines());
  EXPECT_TRUE(WaitUntil(
      [&] { return publishes().size() >= 2 && pubLink().is_object() && pubLink()["state"] == 2; }, 20s))
      << publishes().size();
  // That publication came from the join answer's recovery, not from a reconnection of the stream.
  const Strings lines = log.lines();
  size_t recovery = lines.size();
  for (size_t i = 0; i < lines.size() && recovery == lines.size(); ++i) {
    if (lines[i].find("recoveryIfNeed userId:" + user_) != std::string::npos) recovery = i;
  }
  ASSERT_LT(recovery, lines.size()) << "no recovery after the join answer";
  size_t published = lines.size();
  for (size_t i = recovery; i < lines.size() && published == lines.size(); ++i) {
    if (lines[i].find("publish streamId:track_audio0 ") != std::string::npos) published = i;
  }
  ASSERT_LT(published, lines.size());
  for (size_t i = 0; i < published; ++i) {
    EXPECT_EQ(lines[i].find("doReconnect userId:" + user_), std::string::npos) << lines[i];
  }
}

// In the other mode every publication replaces the publishing connection; the new one carries
// every published channel.
TEST_F(Publishing, OtherModeReplacesTheConnectionOnEveryPublication) {
  LogCollector log;
  engine_.reset(CreateStrovaEngineLumo(false, 0, 0));
  ASSERT_TRUE(engine_);
  engine_->RegisterMediaObserver(&observer_, nullptr);
  join();
  for (const char* id : {"track_audio0", "track_audio1"}) {
    ASSERT_EQ(engine_->CreateLocalMediaChannel(id, kMediaChannelAudio, true, 0), 0);
  }
  ASSERT_EQ(engine_->Publish("track_audio0"), 0);
  ASSERT_TRUE(observer_.wait("publish "));
  ASSERT_TRUE(WaitUntil([&] { return pubLink().is_object() && pubLink()["state"] == 2; }, 10s));
  EXPECT_EQ(closedPubLinks(), 0u);
  ASSERT_EQ(engine_->Publish("track_audio1"), 0);
  ASSERT_TRUE(observer_.wait("publish ", 2));
  EXPECT_EQ(observer_.with("publish "),
            (Strings{"publish " + user_ + " track_audio0 1 0", "publish " + user_ + " track_audio1 1 0"}));
  EXPECT_EQ(log.containing("rebuild PCuserId:" + user_).size(), 2u);
  // The first connection ended at the simulator; the new one is up with both channels.
  EXPECT_TRUE(WaitUntil([&] { return closedPubLinks() >= 1; }, 10s))
      << readRecords(gw_->control())["links"].dump();
  ASSERT_TRUE(WaitUntil([&] { return pubLink().is_object() && pubLink()["state"] == 2; }, 10s));
  Tone tone;
  for (int n = 0; n < 100; ++n) {
    for (const char* id : {"track_audio0", "track_audio1"}) engine_->SendExternalAudio(tone.next(n), id);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // on purpose: the pace of 10 ms blocks
  }
  EXPECT_TRUE(WaitUntil(
      [&] { return receivedFrames("track_audio0") >= 20 && receivedFrames("track_audio1") >= 20; }, 10s))
      << pubLink().dump();
}

}  // namespace
