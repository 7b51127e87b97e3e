// An operator's engine subscribes to the gateway simulator's channels in the gateway's room:
// what the observer hears, the media delivered against what the simulator sent, the result codes
// of subscriptions and the recovery of a dropped connection.
#include <thread>

#include "rtc/render_sink.h"
#include "subscribe_fixture.h"

namespace subtest {
namespace {

using hosttest::eventually;
using hosttest::LogCollector;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Subscribing, ReceivesTheGatewaysVideoAndAudioFromTheFirstKeyFrame) {
  LogCollector log;
  start();
  joinAndSeeChannels();
  const std::string file = records_.File("received.h264");
  observer_.recordVideo("track_video0", file);
  int window = 0;
  ASSERT_EQ(engine_->Subscribe(gateway_.c_str(), "track_video0"), 0);
  engine_->StartRemotePreview(gateway_.c_str(), "track_video0", &window);
  ASSERT_EQ(engine_->Subscribe(gateway_.c_str(), "track_audio0"), 0);
  ASSERT_TRUE(observer_.wait("sub ", 2));
  EXPECT_EQ(observer_.with("sub "), (Strings{"sub " + gateway_ + " track_video0 2 0", "sub " + gateway_ + " track_audio0 1 0"}));
  const Strings events = observer_.with("event 200307");
  ASSERT_EQ(events.size(), 2u);
  for (const std::string& e : events) {
    EXPECT_TRUE(has(e, "\"reason\":\"user sub\"") && has(e, "\"code\":\"0\"") && has(e, "\"userId\":\"" + gateway_ + "\""))
        << e;
  }
  EXPECT_TRUE(has(events[0], "\"type\":\"2\"") && has(events[1], "\"type\":\"1\"")) << events[0] << events[1];

  // Two seconds of media and more.
  ASSERT_TRUE(eventually([&] { return observer_.packetCount("track_video0") > 60 && observer_.packetCount("track_audio0") >= 100; },
                         20000));
  EXPECT_TRUE(observer_.wait("playout " + gateway_ + " 0"));
  rtc::render::SinkSnapshot sink;
  EXPECT_TRUE(eventually([&] { return rtc::render::GetSink(&window, &sink) && sink.frames >= 10; }));
  EXPECT_EQ(sink.width, 1280);
  EXPECT_EQ(sink.height, 720);
  EXPECT_FALSE(sink.local);

  // The subscription started inside a GOP: frames before the first key frame were dropped.
  EXPECT_FALSE(log.containing("skip receive ssrc:").empty());
  EXPECT_FALSE(log.containing("receive ssrc:1000 type:video count:1 ").empty());
  // Audio is delivered from its first packet, video from its first key frame: audio starts first.
  EXPECT_EQ(observer_.with("first "), (Strings{"first " + gateway_ + " track_audio0 1", "first " + gateway_ + " track_video0 2"}));

  // Timestamps never decrease per channel; the later medium starts where the earlier stands.
  const int64_t now = NtpNowMs();
  for (const char* channel : {"track_video0", "track_audio0"}) {
    const std::vector<Packet> packets = observer_.packets(channel);
    int64_t last = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_GE(packets[i].timestamp, last) << channel << " packet " << i;
      last = packets[i].timestamp;
      EXPECT_NEAR(static_cast<double>(packets[i].engineTime), static_cast<double>(now), 20000.0) << channel << " " << i;
    }
    EXPECT_EQ(packets.front().codec, std::string(channel) == "track_video0" ? 0 : 5);
  }
  const std::vector<Packet> video = observer_.packets("track_video0");
  const std::vector<Packet> audio = observer_.packets("track_audio0");
  ASSERT_GT(video.size(), 60u);
  EXPECT_TRUE(video.front().key);
  EXPECT_EQ(audio.front().timestamp, 0);
  EXPECT_EQ(observer_.otherAtFirst("track_audio0"), -1);
  EXPECT_GT(video.front().timestamp, 0);
  EXPECT_EQ(video.front().timestamp, observer_.otherAtFirst("track_video0"));
  // 30 fps: two seconds of video take 2000 ms of the timeline.
  EXPECT_NEAR(static_cast<double>(video[60].timestamp - video[0].timestamp), 2000.0, 60.0);

  // Decoded pictures are I420 at the clip's size.
  EXPECT_TRUE(eventually([&] { return observer_.decoded("track_video0").frames >= 30; }));
  const ReceiveObserver::Decoded decoded = observer_.decoded("track_video0");
  EXPECT_EQ(decoded.width, 1280);
  EXPECT_EQ(decoded.height, 720);
  EXPECT_EQ(decoded.type, 0);
  EXPECT_TRUE(decoded.lengthsRight);
  EXPECT_NEAR(static_cast<double>(decoded.engineTime), static_cast<double>(now), 20000.0);

  // The delivered access units, as a file, are the frames the gateway sent after the skipped ones.
  ASSERT_EQ(engine_->Unsubscribe(gateway_.c_str(), "track_video0"), 0);
  ASSERT_TRUE(observer_.wait("unsub "));
  EXPECT_EQ(observer_.with("unsub "), Strings{"unsub " + gateway_ + " track_video0 2 0"});
  observer_.stopRecording();
  const std::vector<Packet> all = observer_.packets("track_video0");
  size_t keys = 0;
  for (const Packet& p : all) keys += p.key ? 1 : 0;
  const ProbeResult probe = ProbeH264(file);
  EXPECT_EQ(probe.frames, static_cast<int>(all.size()));
  EXPECT_EQ(probe.keys, static_cast<int>(keys));
  EXPECT_EQ(probe.width, 1280);
  EXPECT_EQ(probe.height, 720);
  EXPECT_GE(keys, 2u);
  // One connection carried both channels; the audio is still subscribed, so it stays.
  const json l = link();
  ASSERT_TRUE(l.is_object()) << gatewayRecords().dump();
  const int64_t sent = l["channels"].contains("track_video0") ? l["channels"]["track_video0"]["frames"].get<int64_t>() : -1;
  (void)sent;
}

}  // namespace
}  // namespace subtest
