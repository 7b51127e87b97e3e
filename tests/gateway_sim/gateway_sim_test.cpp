// The gateway simulator in a room of the shared room server, with a nodrix connection in this
// process as the operator's side: it subscribes to the simulator's channels, publishes audio to
// it and exchanges data-channel messages, the media requests going through the room server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway_process.h"
#include "link_config.h"
#include "rtc/peer_connection_interface.h"
#include "session.h"
#include "temp_dir.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using siotest::json;
using testsupport::WaitUntil;

constexpr int64_t kNtpUnixOffsetMs = 2208988800000LL;

int64_t NtpNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         kNtpUnixOffsetMs;
}

struct Frame {
  bool key = false;
  int64_t timestamp = 0;
  std::vector<uint8_t> bytes;
};

// Start-code positions and NAL unit types of an Annex B access unit (4-byte start codes only).
std::vector<int> NalTypes(const std::vector<uint8_t>& au, bool* four_byte_codes) {
  std::vector<int> types;
  *four_byte_codes = au.size() > 4 && au[0] == 0 && au[1] == 0 && au[2] == 0 && au[3] == 1;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (i == 0 || au[i - 1] != 0) *four_byte_codes = false;
      if (i + 3 < au.size()) types.push_back(au[i + 3] & 0x1f);
      i += 2;
    }
  }
  return types;
}

// The operator's end of one connection: what arrives, per ssrc, and the connection state.
class Operator : public rtc::PeerConnectionObserver, public rtc::Receiver {
 public:
  explicit Operator(bool send_audio = false) {
    const rtc::Configuration config = gateway::LinkConfiguration("operator");
    pc = rtc::PeerConnectionInterface::CreatePeerConnection(config, this, this);
    if (send_audio) pc->AddLocalTracks({{"op_audio0", 3000, 0, "webrtc_group"}});
    pc->CreateDataChannel("reliable", rtc::DataChannelInit());
  }
  ~Operator() override { pc->Close(); }

  std::string Offer() {
    rtc::SessionDescription d;
    EXPECT_EQ(pc->CreateOffer(d), 0);
    return d.sdp;
  }

  void OnTrack(const rtc::TrackInfo& t, const rtc::CodecInfo&) override {
    std::lock_guard<std::mutex> lock(mu);
    tracks[t.ssrc] = t.track_id;
  }
  void OnConnectionStateChange(int s) override {
    std::lock_guard<std::mutex> lock(mu);
    states.push_back(s);
    cv.notify_all();
  }
  void OnRequestPLI(uint32_t) override {}
  void OnBitrateEstimateChanged(int) override {}
  void ReceivedDataMessage(const std::string& label, const uint8_t* data, uint32_t length) override {
    std::lock_guard<std::mutex> lock(mu);
    messages.emplace_back(label, std::string(reinterpret_cast<const char*>(data), length));
  }
  void OnDataChannelSendThreshold(uint32_t, uint32_t) override {}
  void OnLocalAddressChanged(const rtc::LocalAddress&) override {}
  void OnReceivedFrame(uint32_t ssrc, rtc::EncodedFrame& f) override {
    std::lock_guard<std::mutex> lock(mu);
    Frame fr;
    fr.key = f.key_frame;
    fr.timestamp = f.timestamp;
    if (f.data) fr.bytes.assign(f.data, f.data + f.size);
    frames[ssrc].push_back(std::move(fr));
  }
  int OnDecodedFrame(uint32_t ssrc, const rtc::DecodedFrame& f) override {
    std::lock_guard<std::mutex> lock(mu);
    decoded[ssrc] = {f.width, f.height};
    return 0;
  }

  size_t FrameCount(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mu);
    return frames[ssrc].size();
  }
  bool SawState(int s) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }

  std::unique_ptr<rtc::PeerConnectionInterface> pc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> states;
  std::map<uint32_t, std::string> tracks;
  std::map<uint32_t, std::vector<Frame>> frames;
  std::map<uint32_t, std::pair<int, int>> decoded;
  std::vector<std::pair<std::string, std::string>> messages;
};

class GatewaySimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    ASSERT_TRUE(gwtest::MakeTestClip(dir_->File("clip.mkv")));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    room_ = "gw-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    url_ = testsupport::TestbedValue("KELO_ROOM_URL");
    ASSERT_FALSE(url_.empty());
    gw_ = std::make_unique<gwtest::GatewayProcess>(url_, room_, "gateway", dir_->File("clip.mkv"),
                                                   records_.path(), Options());
    ASSERT_TRUE(gw_->WaitJoined());
    op_ = std::make_unique<siotest::Session>();
    ASSERT_TRUE(op_->ConnectAndOpen(url_));
    ASSERT_TRUE(op_->Join(room_, "operator", &join_ack_));
  }

  void TearDown() override {
    if (gw_) {
      EXPECT_EQ(gw_->SanitizerReports(), std::vector<std::string>());
    }
  }

  // A media request through the room server; the acknowledgement's first element.
  json Request(const std::string& event, const json& payload) {
    sio::message_list ack;
    EXPECT_TRUE(op_->Request(event, {sio::message::from_json(payload.dump())}, &ack));
    return ack.empty() ? json() : json::parse(ack[0]->to_json());
  }
  json Subscribe(Operator& o, const std::string& channel, const std::string& local, bool subscribe = true) {
    // As a subscribing stream does: the track to receive is registered before the offer (which
    // then has a section to receive it in) and withdrawn before the unsubscription's offer.
    const int kind = channel.find("audio") != std::string::npos ? 0 : 1;
    if (subscribe) {
      o.pc->AddRemoteTrack({local, 0, kind, "webrtc_group"});
    } else {
      o.pc->RemoveRemoteTrack(local);
    }
    json track = {{"trackId", local}, {"srcTrackId", channel}, {"srcUserId", "gateway"}};
    json ack = Request(subscribe ? "subscribe" : "unsubscribe", {{"sdp", o.Offer()}, {"track", track}});
    if (ack.value("code", -1) == 0) {
      EXPECT_EQ(o.pc->SetRemoteDescription({"answer", ack["data"]["sdp"].get<std::string>()}), 0);
    }
    return ack;
  }
  json Links() { return gw_->control().Records()["state"]["links"]; }
  // The simulator's further options.
  virtual std::vector<std::string> Options() const { return {}; }

  static testsupport::TempDir* dir_;
  testsupport::TempDir records_;
  std::string room_, url_;
  std::unique_ptr<gwtest::GatewayProcess> gw_;
  std::unique_ptr<siotest::Session> op_;
  sio::message_list join_ack_;
};
testsupport::TempDir* GatewaySimTest::dir_ = nullptr;

TEST_F(GatewaySimTest, RegistersAsMediaEndpointAndAnnouncesItsChannels) {
  ASSERT_FALSE(join_ack_.empty());
  json data = json::parse(join_ack_[0]->to_json())["data"];
  EXPECT_EQ(data["mediaServer"], "gateway-sim");
  json tracks;
  for (const auto& u : data["userList"]) {
    if (u["userId"] == "gateway") tracks = u["tracks"];
  }
  ASSERT_EQ(tracks.size(), 2u) << data.dump();
  std::map<std::string, std::string> types;
  for (const auto& t : tracks) types[t["trackId"]] = t["mediaType"];
  EXPECT_EQ(types,
            (std::map<std::string, std::string>{{"track_audio0", "audio"}, {"track_video0", "video"}}));

  // A channel withdrawn and announced again reaches the room's other members.
  std::atomic<int> unpublished{0}, published{0};
  op_->sock->on("trackUnpublish", [&](const std::string&, const sio::message_ptr&, bool, sio::message_list&) {
    ++unpublished;
  });
  op_->sock->on("trackPublish",
                [&](const std::string&, const sio::message_ptr&, bool, sio::message_list&) { ++published; });
  EXPECT_EQ(gw_->control().Post("/announce", {{"channel", "track_audio0"}, {"publish", false}})["ok"], true);
  EXPECT_EQ(gw_->control().Post("/announce", {{"channel", "track_audio0"}, {"publish", true}})["ok"], true);
  EXPECT_TRUE(WaitUntil([&] { return unpublished == 1 && published == 1; }, 5s));
  EXPECT_EQ(gw_->control().Post("/announce", {{"channel", "nothing"}}), json());
}

TEST_F(GatewaySimTest, SubscriptionStreamsTheFileFromMidGopWithCaptureTimes) {
  Operator o;
  json ack = Subscribe(o, "track_video0", "recv_video");
  ASSERT_EQ(ack.value("code", -1), 0) << ack.dump();
  EXPECT_EQ(ack["data"]["mediaServer"], "gateway-sim");
  ASSERT_TRUE(WaitUntil([&] { return o.FrameCount(1000) >= 45; }, 10s));
  // Audio joins the same connection by a new offer.
  ack = Subscribe(o, "track_audio0", "recv_audio");
  ASSERT_EQ(ack.value("code", -1), 0) << ack.dump();
  ASSERT_TRUE(WaitUntil([&] { return o.FrameCount(2000) >= 20; }, 10s));
  const int64_t now = NtpNowMs();

  json links = Links();
  ASSERT_EQ(links.size(), 1u) << links.dump();
  EXPECT_EQ(links[0]["direction"], "sub");
  EXPECT_EQ(links[0]["channels"].size(), 2u);

  std::lock_guard<std::mutex> lock(o.mu);
  EXPECT_EQ(o.tracks[1000], "track_video0");
  EXPECT_EQ(o.tracks[2000], "track_audio0");
  const auto& video = o.frames[1000];
  ASSERT_GE(video.size(), 45u);
  EXPECT_FALSE(video[0].key) << "the first frame of a subscription lies inside a GOP";
  size_t first_key = 0;
  while (first_key < video.size() && !video[first_key].key) ++first_key;
  ASSERT_LT(first_key, 30u);
  int64_t last = 0;
  size_t last_key = first_key;
  size_t keys = 0;
  for (size_t i = 0; i < video.size(); ++i) {
    keys += video[i].key ? 1 : 0;
    bool four = false;
    std::vector<int> types = NalTypes(video[i].bytes, &four);
    EXPECT_TRUE(four) << "frame " << i;
    const bool has_sps = std::find(types.begin(), types.end(), 7) != types.end();
    const bool has_pps = std::find(types.begin(), types.end(), 8) != types.end();
    const bool idr = std::find(types.begin(), types.end(), 5) != types.end();
    EXPECT_EQ(video[i].key, idr) << "frame " << i;
    EXPECT_EQ(video[i].key, has_sps && has_pps) << "frame " << i;
    // A key frame every 30 frames, i.e. every second of capture time (frames may be lost on a slow run).
    if (video[i].key && i > first_key) {
      EXPECT_LE(i - last_key, 30u) << "frame " << i;
      EXPECT_NEAR(video[i].timestamp - video[last_key].timestamp, 1000, 200) << "frame " << i;
    }
    if (video[i].key) last_key = i;
    EXPECT_GE(video[i].timestamp, last);
    EXPECT_LE(video[i].timestamp, now + 1000);
    EXPECT_GE(video[i].timestamp, now - 20000);
    last = video[i].timestamp;
  }
  EXPECT_GE(keys, 1u);
  EXPECT_EQ(o.decoded[1000], std::make_pair(1280, 720));
  for (const Frame& f : o.frames[2000]) EXPECT_FALSE(f.bytes.empty());
}

// A gateway with two cameras: the operator's one connection takes the second video channel by a
// new offer while the first streams, and both carry the clip from then on.
class GatewaySimTwoCamerasTest : public GatewaySimTest {
 protected:
  std::vector<std::string> Options() const override {
    return {"--channels", "track_video0,track_video1,track_audio0"};
  }
};

TEST_F(GatewaySimTwoCamerasTest, ASecondVideoChannelOnARunningSubscriptionGetsFramesToo) {
  Operator o;
  ASSERT_EQ(Subscribe(o, "track_video0", "v0").value("code", -1), 0);
  // Past its first key frame (the 16th) and well into the GOP after it.
  ASSERT_TRUE(WaitUntil([&] { return o.FrameCount(1000) >= 40; }, 10s));
  ASSERT_EQ(Subscribe(o, "track_video1", "v1").value("code", -1), 0);
  const size_t first_before = o.FrameCount(1000);
  ASSERT_TRUE(WaitUntil([&] { return o.FrameCount(1001) >= 45; }, 10s))
      << "the second channel got " << o.FrameCount(1001) << " frames; " << Links().dump();
  EXPECT_GE(o.FrameCount(1000), first_before + 30) << "the first channel stopped";
  json links = Links();
  ASSERT_EQ(links.size(), 1u) << links.dump();
  EXPECT_GE(links[0]["channels"]["track_video1"]["frames"].get<int64_t>(), 45);
  // Both decode at the clip's size (the decoder may trail the received frames on a loaded machine).
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(o.mu);
        return o.decoded.count(1000) && o.decoded.count(1001);
      },
      10s));

  std::lock_guard<std::mutex> lock(o.mu);
  EXPECT_EQ(o.tracks[1000], "track_video0");
  EXPECT_EQ(o.tracks[1001], "track_video1");
  EXPECT_EQ(o.decoded[1000], std::make_pair(1280, 720));
  EXPECT_EQ(o.decoded[1001], std::make_pair(1280, 720));
  // Each channel is a whole stream of its own: a key frame within its first GOP, then one every
  // 30 frames (the new channel did not send the first back into a GOP), and every frame's capture
  // time at or after the one before.
  for (uint32_t ssrc : {1000u, 1001u}) {
    const auto& video = o.frames[ssrc];
    size_t first_key = 0;
    while (first_key < video.size() && !video[first_key].key) ++first_key;
    EXPECT_LT(first_key, 31u) << "ssrc " << ssrc;
    for (size_t i = first_key + 1, last_key = first_key; i < video.size(); ++i) {
      if (!video[i].key) continue;
      EXPECT_LE(i - last_key, 30u) << "ssrc " << ssrc << " frame " << i;
      last_key = i;
    }
    for (size_t i = 1; i < video.size(); ++i) EXPECT_GE(video[i].timestamp, video[i - 1].timestamp) << ssrc;
  }
}

TEST_F(GatewaySimTest, ConnectionsFollowOffersUnsubscriptionsAndDrops) {
  auto first = std::make_unique<Operator>();
  ASSERT_EQ(Subscribe(*first, "track_video0", "v").value("code", -1), 0);
  ASSERT_TRUE(WaitUntil([&] { return first->FrameCount(1000) > 0; }, 10s));

  // Another connection of the same user replaces the first at the simulator.
  Operator second;
  ASSERT_EQ(Subscribe(second, "track_video0", "v").value("code", -1), 0);
  ASSERT_TRUE(WaitUntil([&] { return second.FrameCount(1000) > 0; }, 10s));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return first->SawState(rtc::kConnectionFailed) || first->SawState(rtc::kConnectionDisconnected);
      },
      15s));
  EXPECT_EQ(Links().size(), 1u);

  // An unknown channel, and one of another user, are refused.
  json track = {{"trackId", "x"}, {"srcTrackId", "track_video9"}, {"srcUserId", "gateway"}};
  EXPECT_NE(Request("subscribe", {{"sdp", second.Offer()}, {"track", track}}).value("code", 0), 0);

  // The last unsubscription closes the simulator's connection.
  ASSERT_EQ(Subscribe(second, "track_video0", "v", false).value("code", -1), 0);
  EXPECT_TRUE(WaitUntil([&] { return Links().empty(); }, 5s));

  // A drop on request closes it too; the far end sees it go.
  Operator third;
  ASSERT_EQ(Subscribe(third, "track_audio0", "a").value("code", -1), 0);
  ASSERT_TRUE(WaitUntil([&] { return third.SawState(rtc::kConnectionConnected); }, 10s));
  json dropped = gw_->control().Post("/drop", {{"user", "operator"}, {"direction", "sub"}});
  EXPECT_EQ(dropped["count"], 1);
  EXPECT_TRUE(WaitUntil(
      [&] { return third.SawState(rtc::kConnectionFailed) || third.SawState(rtc::kConnectionDisconnected); },
      15s));
  EXPECT_EQ(gw_->control().Records()["drops"].size(), 1u);
}

TEST_F(GatewaySimTest, PublishedAudioIsStoredForFfprobe) {
  Operator o(/*send_audio=*/true);
  json track = {{"trackId", "op_audio0"}, {"mediaType", "audio"}, {"streamId", "op_audio0"}};
  json ack = Request(
      "publish",
      {{"sdp", o.Offer()}, {"tracks", json::array({track})}, {"sessionId", "s1"}, {"preferCodec", "h264"}});
  ASSERT_EQ(ack.value("code", -1), 0) << ack.dump();
  ASSERT_EQ(o.pc->SetRemoteDescription({"answer", ack["data"]["sdp"].get<std::string>()}), 0);
  ASSERT_TRUE(WaitUntil([&] { return o.SawState(rtc::kConnectionConnected); }, 10s));
  std::vector<int16_t> pcm(960);
  for (int n = 0; n < 100; ++n) {
    for (int i = 0; i < 480; ++i) pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>((i * 64) % 8000);
    rtc::PcmFrame f{1, 48000, 480, 2, 10, n * 10, reinterpret_cast<uint8_t*>(pcm.data()), 1920, 0};
    o.pc->SendAudioFrame(f, 3000, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // on purpose: the pace of 10 ms frames
  }
  // The count is read once it has stopped growing: a slow run may still be storing the last frames
  // when the first read comes, and the file holds every frame stored before it closes.
  json received;
  int last_count = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        json links = Links();
        if (links.size() != 1) return false;
        received = links[0]["received"]["op_audio0"];
        if (!received.is_object()) return false;
        const int count = received["frames"].get<int>();
        const bool settled = count >= 20 && count == last_count;
        last_count = count;
        if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return settled;
      },
      15s))
      << Links().dump();
  const std::string file = received["file"];
  // The last unpublication closes the connection, which finishes the file.
  json unpub = Request(
      "unpublish",
      {{"sdp", o.Offer()}, {"tracks", json::array({{{"trackId", "op_audio0"}, {"mediaType", "audio"}}})}});
  EXPECT_EQ(unpub.value("code", -1), 0);
  EXPECT_TRUE(WaitUntil([&] { return Links().empty(); }, 5s));
  const std::string cmd =
      "ffprobe -v error -show_entries stream=codec_name,sample_rate -show_entries packet=pts -of json '" +
      file + "' > '" + records_.File("probe.json") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  json probe = json::parse(testsupport::ReadWholeFile(records_.File("probe.json")), nullptr, false);
  ASSERT_TRUE(probe.is_object());
  EXPECT_EQ(probe["streams"][0]["codec_name"], "opus");
  EXPECT_EQ(probe["streams"][0]["sample_rate"], "48000");
  EXPECT_EQ(probe["packets"].size(), received["frames"].get<size_t>());
}

TEST_F(GatewaySimTest, DataMessagesAreRecordedAndEchoedAndScriptedBytesArrive) {
  Operator o;
  ASSERT_EQ(Subscribe(o, "track_audio0", "a").value("code", -1), 0);
  ASSERT_TRUE(WaitUntil([&] { return o.SawState(rtc::kConnectionConnected); }, 10s));
  const std::string message("frame\0with zero", 15);
  ASSERT_EQ(o.pc->SendData("reliable", message.data(), static_cast<uint32_t>(message.size()),
                           rtc::SendDataOptions()),
            0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(o.mu);
        return !o.messages.empty();
      },
      5s));
  {
    std::lock_guard<std::mutex> lock(o.mu);
    EXPECT_EQ(o.messages[0], std::make_pair(std::string("reliable"), message));
  }
  json data = gw_->control().Records()["data"];
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["hex"], "6672616d650077697468207a65726f");
  EXPECT_EQ(data[0]["user"], "operator");

  // Echo off, scripted bytes on request; bad hex is refused.
  gw_->control().Post("/echo", {{"on", false}});
  EXPECT_EQ(
      gw_->control().Post("/send", {{"user", "operator"}, {"label", "reliable"}, {"hex", "00ff10"}})["ok"],
      true);
  EXPECT_EQ(gw_->control().Post("/send", {{"user", "nobody"}, {"label", "reliable"}, {"hex", "00"}})["ok"],
            false);
  EXPECT_EQ(gw_->control().Post("/send", {{"user", "operator"}, {"label", "reliable"}, {"hex", "0g"}}),
            json());
  ASSERT_EQ(o.pc->SendData("reliable", "x", 1, rtc::SendDataOptions()), 0);
  ASSERT_TRUE(WaitUntil([&] { return gw_->control().Records()["data"].size() == 2; }, 5s));
  // The scripted bytes arrive; an echo of "x" does not.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(o.mu);
        return o.messages.size() >= 2;
      },
      5s));
  // on purpose: time for an echo that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard<std::mutex> lock(o.mu);
  ASSERT_EQ(o.messages.size(), 2u);
  EXPECT_EQ(o.messages[1].second, std::string("\x00\xff\x10", 3));
}

// Text from the operator nests at most 64 levels: a room message 200,000 levels deep (which a copy of
// the parsed value would follow down the stack) is refused with a line, and the simulator goes on.
TEST_F(GatewaySimTest, DeeplyNestedOperatorTextIsRefused) {
  auto custom = [&](const std::string& text) {
    const json payload = {{"srcUserId", "gateway"}, {"customData", text}};
    sio::message_list ack;
    return op_->Request("customData", {sio::message::from_json(payload.dump())}, &ack);
  };
  const size_t deep = 200000;
  const std::string text =
      R"({"type":2,"report":90,"body":)" + std::string(deep, '[') + std::string(deep, ']') + "}";
  ASSERT_TRUE(custom(text));
  EXPECT_GE(
      gw_->process().WaitForText("gateway_sim: gateway message nested deeper than 64 levels, refused (" +
                                     std::to_string(text.size()) + " bytes)",
                                 std::chrono::milliseconds(10000)),
      0);
  ASSERT_TRUE(custom("after"));
  ASSERT_TRUE(WaitUntil([&] { return gw_->control().Records()["signal_data"].size() == 2; }, 10s));
  EXPECT_TRUE(gw_->SanitizerReports().empty());
}

// Every control endpoint answers a member of the wrong type with 400 and the member's name, changes
// nothing, and goes on serving: the simulator does not end on a test's (or anyone's) request.
TEST_F(GatewaySimTest, ControlRequestsWithWrongTypesAreAnsweredWithTheirReason) {
  const struct {
    const char* path;
    const char* body;
    const char* reason;
  } cases[] = {
      {"/echo", R"({"on":"yes"})", R"("on" must be true or false)"},
      {"/send", R"({"hex":5})", R"("hex" must be a string)"},
      {"/send", R"({"hex":"00","user":1})", R"("user" must be a string)"},
      {"/drop", R"({"user":[]})", R"("user" must be a string)"},
      {"/announce", R"({"channel":"track_video0","publish":"no"})", R"("publish" must be true or false)"},
      {"/messages/latency", R"({"echo_delay_ms":5,"skew_ms":"x"})", R"("skew_ms" must be an integer)"},
      {"/messages/latency", R"({"echo_delay_ms":1.5})", R"("echo_delay_ms" must be an integer)"},
      {"/messages/latency", R"({"echo":1})", R"("echo" must be true or false)"},
      {"/messages/version", R"({"tag":7})", R"("tag" must be a string)"},
      {"/messages/report", R"({"user":"op","carrier":1,"type":"91"})", R"("type" must be an integer)"},
      {"/messages/report", R"({"user":"op","carrier":"1"})", R"("carrier" must be an integer)"},
      {"/messages/report", R"({"user":"op","carrier":99999999999})",
       R"("carrier" must be a smaller integer)"},
      {"/messages/report", R"({"user":"op","carrier":1,"body":5})", R"("body" must be a string)"},
      {"/messages/report", R"({"user":"op","carrier":1,"reliable":"yes"})",
       R"("reliable" must be true or false)"},
      {"/messages/offset", R"({"user":"op","carrier":0,"index":"2"})", R"("index" must be an integer)"},
      {"/messages/send", R"({"user":"op","carrier":0,"message":{},"reliable":0})",
       R"("reliable" must be true or false)"},
      {"/messages/send", R"({"user":7,"carrier":0,"message":{}})", R"("user" must be a string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const auto [status, reply] = gw_->control().PostText(c.path, c.body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(reply.value("error", std::string()), c.reason);
  }
  // The refused latency settings changed nothing, and the endpoint still answers.
  const json settings = gw_->control().Get("/messages")["settings"];
  EXPECT_EQ(settings.value("echo_delay_ms", -1), 0);
  EXPECT_EQ(settings.value("skew_ms", -1), 0);
  EXPECT_EQ(gw_->control().Get("/health").value("ok", false), true);
  EXPECT_EQ(gw_->control().PostText("/messages/latency", R"({"echo_delay_ms":5})").first, 200);
  EXPECT_EQ(gw_->control().Get("/messages")["settings"].value("echo_delay_ms", -1), 5);
}

}  // namespace
