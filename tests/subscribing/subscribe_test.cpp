// An operator's engine subscribes to the gateway simulator's channels in the gateway's room:
// what the observer hears, the media delivered against what the simulator sent, the result codes
// of subscriptions and the recovery of a dropped connection.
#include <algorithm>
#include <functional>
#include <thread>

#include "rtc/render_sink.h"
#include "sanitizer.h"
#include "subscribe_fixture.h"
#include "wait_until.h"

namespace subtest {
namespace {

using namespace std::chrono_literals;

using hosttest::LogCollector;
using testsupport::WaitUntil;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What the engine logged that explains a refused answer: a gateway that left or joined, an empty
// or refused description.
std::string answerTrouble(LogCollector& log) {
  std::string out;
  for (const auto& l : log.lines()) {
    if (has(l, "user leaved") || has(l, "user joined") || has(l, "sdp empty") || has(l, "refused"))
      out += l + "\n";
  }
  return out;
}

size_t subscribeRequests(gwtest::GatewayProcess& gw, const std::string& user);

// The room server tells user that the gateway published a channel (again) under a session id.
void publishAgain(siotest::RoomControl& ctl, const std::string& user, const std::string& gateway,
                  const std::string& channel, const std::string& sessionId) {
  const bool audio = channel.find("audio") != std::string::npos;
  ctl.Post("/send", {{"event", "trackPublish"},
                     {"user", user},
                     {"args", json::array({{{"srcUserId", gateway},
                                            {"trackId", channel},
                                            {"mediaType", audio ? "audio" : "video"},
                                            {"sessionId", sessionId}}})}});
}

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
  for (const char* channel : {"track_video0", "track_audio0"}) {
    ASSERT_TRUE(answeredAfterRetries("sub " + gateway_ + " " + channel + " ", [&] {
      return engine_->Subscribe(gateway_.c_str(), channel);
    })) << testing::PrintToString(observer_.lines());
  }
  // Reports in the order of the subscriptions, unless one was made again after the engine gave up:
  // then the connection may have been rebuilt, and a rebuilt connection subscribes every wanted
  // channel again and reports each (the same report twice counts once).
  const bool madeAgain = observer_.with("sub ").size() > 2;
  const auto distinct = [madeAgain](Strings lines) {
    if (!madeAgain) return lines;
    std::sort(lines.begin(), lines.end(), std::greater<std::string>());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines;
  };
  EXPECT_EQ(distinct(withoutGivenUp("sub ")),
            (Strings{"sub " + gateway_ + " track_video0 2 0", "sub " + gateway_ + " track_audio0 1 0"}));
  // (A repeated announcement of a channel may add an automatic subscription: only the user's count,
  // without the attempts the engine gave up on.)
  const auto userSubs = [&] {
    Strings out;
    for (const std::string& e : observer_.with("event 200307")) {
      if (has(e, "\"reason\":\"user sub\"") && !has(e, "\"code\":\"-1000\"")) out.push_back(e);
    }
    return distinct(out);
  };
  ASSERT_TRUE(WaitUntil([&] { return userSubs().size() >= 2; }, 10s));
  Strings events = userSubs();
  ASSERT_EQ(events.size(), 2u);
  for (const std::string& e : events) {
    EXPECT_TRUE(has(e, "\"reason\":\"user sub\"") && has(e, "\"code\":\"0\"") &&
                has(e, "\"userId\":\"" + gateway_ + "\""))
        << e;
  }
  if (madeAgain && has(events[0], "\"type\":\"1\"")) std::swap(events[0], events[1]);
  EXPECT_TRUE(has(events[0], "\"type\":\"2\"") && has(events[1], "\"type\":\"1\"")) << events[0] << events[1];

  // Two seconds of media and more.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return observer_.packetCount("track_video0") > 60 && observer_.packetCount("track_audio0") >= 100;
      },
      20s));
  EXPECT_TRUE(observer_.wait("playout " + gateway_ + " 0"));
  rtc::render::SinkSnapshot sink;
  EXPECT_TRUE(WaitUntil([&] { return rtc::render::GetSink(&window, &sink) && sink.frames >= 10; }, 10s));
  EXPECT_EQ(sink.width, 1280);
  EXPECT_EQ(sink.height, 720);
  EXPECT_FALSE(sink.local);

  // The subscription started inside a GOP: frames before the first key frame were dropped.
  EXPECT_FALSE(log.containing("skip receive ssrc:").empty());
  EXPECT_FALSE(log.containing("receive ssrc:1000 type:video count:1 ").empty());
  // Audio is delivered from its first packet, video from its first key frame: audio starts first.
  EXPECT_EQ(observer_.with("first "),
            (Strings{"first " + gateway_ + " track_audio0 1", "first " + gateway_ + " track_video0 2"}));

  // Timestamps never decrease per channel; the later medium starts where the earlier stands.
  const int64_t now = NtpNowMs();
  for (const char* channel : {"track_video0", "track_audio0"}) {
    const std::vector<Packet> packets = observer_.packets(channel);
    int64_t last = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_GE(packets[i].timestamp, last) << channel << " packet " << i;
      last = packets[i].timestamp;
      EXPECT_NEAR(static_cast<double>(packets[i].engineTime), static_cast<double>(now), 20000.0)
          << channel << " " << i;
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
  EXPECT_TRUE(WaitUntil([&] { return observer_.decoded("track_video0").frames >= 30; }, 10s));
  const ReceiveObserver::Decoded decoded = observer_.decoded("track_video0");
  EXPECT_EQ(decoded.width, 1280);
  EXPECT_EQ(decoded.height, 720);
  EXPECT_EQ(decoded.type, 0);
  EXPECT_TRUE(decoded.lengthsRight);
  EXPECT_NEAR(static_cast<double>(decoded.engineTime), static_cast<double>(now), 20000.0);

  // One stream per remote user: both channels travel on one connection at the gateway.
  const json both = link();
  ASSERT_TRUE(both.is_object()) << gatewayRecords().dump();
  EXPECT_EQ(both["channels"].size(), 2u) << both.dump();

  // The delivered access units, as a file, match what was delivered, and frame for frame what the
  // gateway sent from its first key frame on.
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
  const int64_t skipped = static_cast<int64_t>(log.containing("skip receive ssrc:1000 ").size());
  const int64_t sent = sentFrames("track_video0");
  ASSERT_GE(sent, 0) << gatewayRecords().dump();
  // Every frame the gateway sent was delivered, or skipped before the first key frame, or came
  // before the engine's connection knew its ssrc; a frame or two may still have been on the way
  // when the unsubscription took effect (a slow sanitizer build shows it).
  const int64_t unmapped = static_cast<int64_t>(log.containing("trackId is empty, ssrc:1000").size());
  const int64_t accounted = skipped + unmapped + static_cast<int64_t>(all.size());
  EXPECT_GE(sent, accounted) << link().dump();
  // What was not delivered is the tail still on its way when the unsubscription took effect: a frame
  // or two, or up to a second and a half's worth in a sanitizer build on a loaded machine (one
  // two-core run held 24 frames back).
  EXPECT_LE(sent, accounted + (testsupport::UnderSanitizer() ? 45 : 2)) << link().dump();
  EXPECT_EQ(sentFrames("track_video0", "keys"), static_cast<int64_t>(keys))
      << "the first sent frame is no key frame";

  // The capture times are the gateway's: audio from its first packet on, video from its first key
  // frame, the skipped frames' 33 ms each later than the first frame the gateway sent.
  const int64_t audioCapture = sentFrames("track_audio0", "first_capture_ms");
  const int64_t videoCapture = sentFrames("track_video0", "first_capture_ms");
  ASSERT_GT(audioCapture, 0) << link().dump();
  ASSERT_GT(videoCapture, 0) << link().dump();
  // (The gateway starts a channel's packets when it adds the channel, before its answer reaches
  // the engine: the first one or two 20 ms packets can come before the engine's connection knows
  // the track, more on a slow machine, where the answer takes longer to be applied.)
  EXPECT_GE(audio.front().engineTime, audioCapture);
  EXPECT_LE(audio.front().engineTime, audioCapture + testsupport::Scaled(60ms).count());
  EXPECT_NEAR(static_cast<double>(video.front().engineTime - videoCapture), skipped * 1000.0 / 30, 40.0)
      << skipped << " frames skipped";
  // The audio is still subscribed, so the connection stays.
  EXPECT_TRUE(link().is_object());
}

// The subscriptions of this test's user that reached the gateway.
size_t subscribeRequests(gwtest::GatewayProcess& gw, const std::string& user) {
  size_t n = 0;
  const json records = gw.control().Records();
  for (const auto& r : records["requests"]) n += (r["event"] == "subscribe" && r["user"] == user) ? 1 : 0;
  return n;
}

TEST_F(Subscribing, ResultsOfSubscriptionsWaitingChannelsAndTheLastUnsubscription) {
  LogCollector log;
  start();
  EXPECT_EQ(engine_->Subscribe("", "track_video0"), -1);
  EXPECT_EQ(engine_->Subscribe(gateway_.c_str(), nullptr), -1);
  EXPECT_EQ(engine_->Subscribe(gateway_.c_str(), "track_video0"), -2);
  EXPECT_EQ(engine_->Unsubscribe(nullptr, "track_video0"), -1);
  // Before a join there is no remote stream: the task reports -1005 naming the engine's own user.
  EXPECT_EQ(engine_->Unsubscribe(gateway_.c_str(), "track_video0"), 0);
  ASSERT_TRUE(observer_.wait("unsub "));
  EXPECT_EQ(observer_.with("unsub "), Strings{"unsub  track_video0 2 -1005"});

  // The gateway withdraws its audio before the operator joins.
  ASSERT_EQ(gw_->control().Post("/announce", {{"channel", "track_audio0"}, {"publish", false}})["ok"], true);
  ASSERT_TRUE(ctl_->WaitRecords(
      [&](const json& r) {
        for (const auto& e : r["events"]) {
          if (e["name"] == "unpublish" && e["userId"] == gateway_ && e["roomId"] == room_) return true;
        }
        return false;
      },
      10000));
  join();
  ASSERT_TRUE(observer_.wait("added " + gateway_ + " track_video0 2"));
  EXPECT_EQ(engine_->Subscribe("nobody", "track_video0"), 0);
  ASSERT_TRUE(observer_.wait("sub "));
  EXPECT_EQ(observer_.with("sub ").back(), "sub " + user_ + " track_video0 2 -1005");
  EXPECT_TRUE(log.waitFor("Subscribe failed, can't find remote stream, userId=nobody"));

  // A channel not announced yet: -1005, and the wish is served when it is announced.
  EXPECT_EQ(engine_->Subscribe(gateway_.c_str(), "track_audio0"), 0);
  ASSERT_TRUE(observer_.wait("sub ", 2));
  EXPECT_EQ(observer_.with("sub ").back(), "sub " + gateway_ + " track_audio0 2 -1005");
  EXPECT_TRUE(log.waitFor("can't find channelId: track_audio0, waiting!"));
  EXPECT_EQ(subscribeRequests(*gw_, user_), 0u);
  ASSERT_EQ(gw_->control().Post("/announce", {{"channel", "track_audio0"}, {"publish", true}})["ok"], true);
  ASSERT_TRUE(observer_.wait("event 200307", 2));
  const std::string autoSub = observer_.with("event 200307").back();
  EXPECT_TRUE(has(autoSub, "\"reason\":\"auto sub\"") && has(autoSub, "\"code\":\"0\"") &&
              !has(autoSub, "\"type\""))
      << autoSub << "\n"
      << answerTrouble(log);
  EXPECT_TRUE(WaitUntil([&] { return observer_.packetCount("track_audio0") >= 10; }, 10s));
  EXPECT_EQ(observer_.with("sub ").size(), 2u) << "no observer report for an automatic subscription";
  // The endpoint's own publication only announces its channel: the room server asks it nothing.
  const json asked = gatewayRecords()["requests"];
  for (const auto& r : asked) EXPECT_NE(r["user"], gateway_) << r.dump();

  // A second subscription of a subscribed channel: 0 without signalling.
  const size_t requests = subscribeRequests(*gw_, user_);
  EXPECT_GE(requests, 1u);
  EXPECT_EQ(engine_->Subscribe(gateway_.c_str(), "track_audio0"), 0);
  ASSERT_TRUE(observer_.wait("sub ", 3));
  EXPECT_EQ(observer_.with("sub ").back(), "sub " + gateway_ + " track_audio0 1 0");
  EXPECT_TRUE(log.waitFor("skip, has sub channelId:track_audio0"));
  EXPECT_EQ(subscribeRequests(*gw_, user_), requests);

  // Video joins the same connection; unsubscribing one of two keeps it, the last closes it.
  EXPECT_EQ(engine_->Subscribe(gateway_.c_str(), "track_video0"), 0);
  ASSERT_TRUE(WaitUntil([&] { return observer_.packetCount("track_video0") >= 5; }, 10s));
  EXPECT_EQ(link()["channels"].size(), 2u);
  EXPECT_EQ(engine_->Unsubscribe(gateway_.c_str(), "track_video0"), 0);
  ASSERT_TRUE(observer_.wait("unsub ", 2));
  EXPECT_EQ(observer_.with("unsub ").back(), "unsub " + gateway_ + " track_video0 2 0");
  EXPECT_TRUE(link().is_object());
  EXPECT_EQ(engine_->Unsubscribe(gateway_.c_str(), "track_audio0"), 0);
  ASSERT_TRUE(observer_.wait("unsub ", 3));
  EXPECT_EQ(observer_.with("unsub ").back(), "unsub " + gateway_ + " track_audio0 1 0");
  const Strings unsubEvents = observer_.with("event 200308");
  ASSERT_FALSE(unsubEvents.empty());
  EXPECT_TRUE(has(unsubEvents.back(), "\"reason\":\"user unsub\"")) << unsubEvents.back();
  EXPECT_TRUE(WaitUntil([&] { return link().is_null(); }, 10s)) << link().dump();
}

TEST_F(Subscribing, UnansweredSubscriptionFailsAfterThreeSecondsAndCanBeMadeAgain) {
  start();
  joinAndSeeChannels();
  // The media endpoint's answer comes 4 s late.
  ctl_->Script({{"ack_queue", {{"subscribe@" + room_, json::array({{{"delay_ms", 4000}}})}}}});
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(engine_->Subscribe(gateway_.c_str(), "track_video0"), 0);
  ASSERT_TRUE(observer_.wait("sub ", 1, 15000));
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(observer_.with("sub ").front(), "sub " + gateway_ + " track_video0 2 -1000");
  EXPECT_GE(waited, 2800);
  // The failure code above already says the late answer did not end the wait; the upper bound holds
  // for the plain build (a sanitizer can hold the report back by up to a second on a busy machine).
  if (!testsupport::UnderSanitizer()) {
    EXPECT_LE(waited, 3900);
  }
  // The wish stays: the failed stream's reconnection subscribes the channel again by itself, and
  // media flows; a later subscription of the application finds it subscribed.
  ASSERT_TRUE(observer_.wait("sub ", 2, 15000));
  EXPECT_EQ(observer_.with("sub ")[1], "sub " + gateway_ + " track_video0 2 0");
  EXPECT_TRUE(WaitUntil([&] { return observer_.packetCount("track_video0") >= 10; }, 15s));
  ASSERT_EQ(engine_->Subscribe(gateway_.c_str(), "track_video0"), 0);
  ASSERT_TRUE(observer_.wait("sub ", 3, 15000));
  EXPECT_EQ(observer_.with("sub ").back(), "sub " + gateway_ + " track_video0 2 0");
}

TEST_F(Subscribing, ANewSessionIdOfTheGatewayRebuildsTheConnection) {
  LogCollector log;
  start();
  joinAndSeeChannels();
  ASSERT_EQ(engine_->Subscribe(gateway_.c_str(), "track_video0"), 0);
  ASSERT_TRUE(observer_.wait("sub "));
  ASSERT_TRUE(WaitUntil([&] { return observer_.packetCount("track_video0") >= 5; }, 10s));
  const size_t before = subscribeRequests(*gw_, user_);
  // The gateway's publication comes again under another session id.
  publishAgain(*ctl_, user_, gateway_, "track_video0", "another-session");
  ASSERT_TRUE(log.waitFor("change to:another-session"));
  EXPECT_TRUE(WaitUntil([&] { return subscribeRequests(*gw_, user_) > before; }, 10s))
      << testing::PrintToString(log.containing("sub"));
  ASSERT_TRUE(observer_.wait("event 200307", 2));
  EXPECT_TRUE(has(observer_.with("event 200307").back(), "\"reason\":\"auto sub\""));
  observer_.clearMedia();
  EXPECT_TRUE(WaitUntil([&] { return observer_.packetCount("track_video0") >= 10; }, 15s));
  // The new connection is subscribed as any first one: no reconnection of a dropped connection.
  EXPECT_TRUE(observer_.with("event 200204").empty())
      << testing::PrintToString(observer_.with("event 200204"));
  // The same id again changes nothing.
  publishAgain(*ctl_, user_, gateway_, "track_video0", "another-session");
  ASSERT_TRUE(observer_.wait("added " + gateway_ + " track_video0 2", 3));
  EXPECT_EQ(log.containing(" change to:").size(), 1u);
}

TEST_F(Subscribing, ADroppedConnectionIsRebuiltAndSubscribedAgain) {
  LogCollector log;
  ASSERT_NO_FATAL_FAILURE(startWithBothChannelsSubscribed());
  ASSERT_TRUE(WaitUntil([&] { return observer_.packetCount("track_video0") >= 5; }, 10s));
  const size_t skipsBefore = log.containing("skip receive ssrc:1000 ").size();

  // While not connected an unsubscription is refused and the connection stays.
  ASSERT_NO_FATAL_FAILURE(dropSubscribingConnection(
      [&] { EXPECT_EQ(engine_->Unsubscribe(gateway_.c_str(), "track_audio0"), 0); }));
  ASSERT_TRUE(observer_.wait("unsub "));
  const std::string refused = observer_.with("unsub ").back();
  ASSERT_TRUE(observer_.wait("state " + gateway_ + " 4", 1, 20000));
  ASSERT_TRUE(observer_.wait("event 200204", 1, 20000));
  // Both channels were still signalled: both are subscribed again on a new connection.
  ASSERT_TRUE(observer_.wait("sub ", 4, 20000)) << testing::PrintToString(observer_.lines());
  const Strings subs = observer_.with("sub ");
  EXPECT_EQ(subs[2], "sub " + gateway_ + " track_audio0 1 0");
  EXPECT_EQ(subs[3], "sub " + gateway_ + " track_video0 2 0");
  ASSERT_TRUE(observer_.wait("state " + gateway_ + " 2", 2, 20000));
  observer_.clearMedia();
  EXPECT_TRUE(WaitUntil([&] { return observer_.packetCount("track_video0") >= 10; }, 15s));
  EXPECT_EQ(refused, "unsub " + gateway_ + " track_audio0 1 -1010");
  // The new connection's video started inside a GOP again: the engine waited for its key frame
  // and reported the first packet of the new subscription.
  EXPECT_GT(log.containing("skip receive ssrc:1000 ").size(), skipsBefore);
  EXPECT_EQ(observer_.with("first " + gateway_ + " track_video0 2").size(), 2u);
}

// The only subscription of a dropped connection is refused while not connected: the connection is
// not closed as a last unsubscription would close it, it is rebuilt, and the channel (still
// signalled) comes back with its media. The wish itself is gone: a new publication of the channel
// is not subscribed automatically.
TEST_F(Subscribing, RefusedLastUnsubscriptionKeepsTheConnection) {
  LogCollector log;
  start();
  joinAndSeeChannels();
  ASSERT_EQ(engine_->Subscribe(gateway_.c_str(), "track_audio0"), 0);
  ASSERT_TRUE(observer_.wait("sub " + gateway_ + " track_audio0 1 0"));
  ASSERT_TRUE(observer_.wait("state " + gateway_ + " 2"));
  ASSERT_TRUE(WaitUntil([&] { return observer_.packetCount("track_audio0") >= 5; }, 10s));

  ASSERT_NO_FATAL_FAILURE(dropSubscribingConnection(
      [&] { EXPECT_EQ(engine_->Unsubscribe(gateway_.c_str(), "track_audio0"), 0); }));
  ASSERT_TRUE(observer_.wait("unsub "));
  EXPECT_EQ(observer_.with("unsub "), Strings{"unsub " + gateway_ + " track_audio0 1 -1010"})
      << answerTrouble(log);
  EXPECT_TRUE(log.waitFor("is not connect now, not allow unsub"));
  ASSERT_TRUE(observer_.wait("state " + gateway_ + " 4", 1, 20000));
  ASSERT_TRUE(observer_.wait("event 200204", 1, 20000));
  ASSERT_TRUE(observer_.wait("sub ", 2, 20000)) << testing::PrintToString(observer_.lines());
  EXPECT_EQ(observer_.with("sub ").back(), "sub " + gateway_ + " track_audio0 1 0");
  ASSERT_TRUE(observer_.wait("state " + gateway_ + " 2", 2, 20000));
  observer_.clearMedia();
  EXPECT_TRUE(WaitUntil([&] { return observer_.packetCount("track_audio0") >= 10; }, 15s))
      << "the simulator's link: " << link().dump()
      << "\nreports: " << testing::PrintToString(observer_.lines());
  EXPECT_TRUE(link().is_object());

  const std::string skip =
      "internal sub stream skip, no need, userId=" + gateway_ + ", channelId=track_audio0";
  const size_t skipsBefore = log.containing(skip).size();
  const size_t requests = subscribeRequests(*gw_, user_);
  publishAgain(*ctl_, user_, gateway_, "track_audio0", "another-session");
  ASSERT_TRUE(log.waitFor("change to:another-session"));
  EXPECT_TRUE(WaitUntil([&] { return log.containing(skip).size() > skipsBefore; }, 10s));
  // On purpose: time for a request that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(subscribeRequests(*gw_, user_), requests);
  for (const std::string& e : observer_.with("event 200307"))
    EXPECT_FALSE(has(e, "\"reason\":\"auto sub\"")) << e;
}

// After a dropped connection the channels are subscribed again one after another; the first
// failure ends the round: a channel after it is not tried in that round. The next round, a tick
// later, takes every channel again, the one that failed included.
TEST_F(Subscribing, ReconnectionStopsAtTheFirstFailedSubscription) {
  LogCollector log;
  ASSERT_NO_FATAL_FAILURE(startWithBothChannelsSubscribed());
  // What came before the drop (a busy machine can fail a connection on its own) is left out.
  const size_t before = subscribeRequests(*gw_, user_);
  const size_t subs = observer_.with("sub ").size();
  const size_t reconnects = observer_.with("event 200204").size();
  const size_t logMark = log.lines().size();
  // The next subscription's answer comes too late.
  ctl_->Script({{"ack_queue", {{"subscribe@" + room_, json::array({{{"delay_ms", 4000}}})}}}});
  ASSERT_EQ(gw_->control().Post("/drop", {{"user", user_}, {"direction", "sub"}})["count"], 1);
  ASSERT_TRUE(observer_.wait("event 200204", reconnects + 1, 20000));
  ASSERT_TRUE(observer_.wait("sub ", subs + 1, 20000)) << testing::PrintToString(observer_.lines());
  // The channels go in id order: audio first, its failure leaves video untried.
  EXPECT_EQ(observer_.with("sub ")[subs], "sub " + gateway_ + " track_audio0 1 -1000");
  ASSERT_TRUE(observer_.wait("sub ", subs + 3, 20000)) << testing::PrintToString(observer_.lines());
  EXPECT_EQ(observer_.with("sub ")[subs + 1], "sub " + gateway_ + " track_audio0 1 0");
  EXPECT_EQ(observer_.with("sub ")[subs + 2], "sub " + gateway_ + " track_video0 2 0");
  // Each round's subscriptions, by the log: the first tried audio alone, the second both.
  std::vector<Strings> rounds;
  const Strings lines = log.lines();
  for (size_t i = logMark; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (has(line, "doReconnect userId:" + gateway_)) rounds.emplace_back();
    if (!rounds.empty() && has(line, "sub streamId:"))
      rounds.back().push_back(line.substr(line.find("sub streamId:")));
  }
  ASSERT_GE(rounds.size(), 2u);
  ASSERT_EQ(rounds[0].size(), 1u) << testing::PrintToString(rounds[0]);
  EXPECT_TRUE(has(rounds[0][0], "sub streamId:track_audio0 ")) << rounds[0][0];
  ASSERT_EQ(rounds[1].size(), 2u) << testing::PrintToString(rounds[1]);
  EXPECT_TRUE(has(rounds[1][0], "sub streamId:track_audio0 ")) << rounds[1][0];
  EXPECT_TRUE(has(rounds[1][1], "sub streamId:track_video0 ")) << rounds[1][1];
  EXPECT_EQ(subscribeRequests(*gw_, user_), before + 3);
  EXPECT_TRUE(WaitUntil([&] { return observer_.packetCount("track_video0") >= 5; }, 15s));
}

}  // namespace
}  // namespace subtest
