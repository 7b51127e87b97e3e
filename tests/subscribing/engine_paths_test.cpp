// The engine's other paths over the gateway simulator's connections: custom data on the data
// channels of the sending and the receiving stream, statistics of received media, the
// connection policy of the other mode, and leaving the room.
#include <algorithm>
#include <atomic>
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

uint64_t fnv1a64(const std::string& text) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string hexOf(const std::string& bytes) {
  static const char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

// The data-channel messages the simulator received from this test's user on one link and label.
std::vector<json> received(const json& records, const std::string& user, const std::string& direction,
                           const std::string& label) {
  std::vector<json> out;
  for (const auto& d : records["data"]) {
    if (d["user"] == user && d["direction"] == direction && d["label"] == label) out.push_back(d);
  }
  return out;
}

// The "closed" records of this test's user's connections at the simulator in a direction.
size_t closedLinks(const json& records, const std::string& user, const std::string& direction) {
  size_t n = 0;
  for (const auto& l : records["links"]) {
    n += (l["user"] == user && l["direction"] == direction && l.value("closed", false)) ? 1 : 0;
  }
  return n;
}

// The first object under node (at any depth) whose "trackId" is trackId, or null.
json trackEntry(const json& node, const std::string& trackId) {
  if (node.is_object() && node.contains("trackId") && node["trackId"] == trackId) return node;
  if (node.is_structured()) {
    for (const auto& child : node) {
      json found = trackEntry(child, trackId);
      if (!found.is_null()) return found;
    }
  }
  return json();
}

size_t countOf(const std::vector<std::string>& list, const std::string& item) {
  return static_cast<size_t>(std::count(list.begin(), list.end(), item));
}

class EnginePaths : public Subscribing {
 protected:
  // Publishes external audio and subscribes the gateway's video; both connections up.
  void publishAndSubscribe() {
    joinAndSeeChannels();
    ASSERT_EQ(engine_->CreateLocalMediaChannel("track_audio0", kMediaChannelAudio, true, 0), 0);
    ASSERT_EQ(engine_->Publish("track_audio0"), 0);
    ASSERT_EQ(engine_->Subscribe(gateway_.c_str(), "track_video0"), 0);
    ASSERT_TRUE(answeredAfterRetries("pub " + user_ + " track_audio0 1 ", [&] {
      return engine_->Publish("track_audio0");
    })) << testing::PrintToString(observer_.lines());
    ASSERT_TRUE(answeredAfterRetries("sub " + gateway_ + " track_video0 2 ", [&] {
      return engine_->Subscribe(gateway_.c_str(), "track_video0");
    })) << testing::PrintToString(observer_.lines());
    ASSERT_TRUE(WaitUntil(
        [&] {
          return link("pub").is_object() && link("pub")["state"] == 2 && link("sub").is_object() &&
                 link("sub")["state"] == 2;
        },
        10s));
    ASSERT_TRUE(observer_.wait("state " + gateway_ + " 2"));
    ASSERT_TRUE(observer_.wait("state " + user_ + " 2"));
  }
};

TEST_F(EnginePaths, CustomDataTravelsFramedOrPlainAndItsEchoReturnsWhole) {
  start({}, 0, true);
  publishAndSubscribe();

  // To the engine's own user: the sending stream, framed (double transmission), reliable by default.
  const std::string local = "hello-local";
  ASSERT_EQ(
      engine_->SendCustomDataViaDataChannel(user_.c_str(), reinterpret_cast<const uint8_t*>(local.data()),
                                            static_cast<int>(local.size()), nullptr),
      0);
  // To the gateway's user: its receiving stream, which does not frame.
  const std::string remote = "to-gateway";
  ASSERT_EQ(
      engine_->SendCustomDataViaDataChannel(gateway_.c_str(), reinterpret_cast<const uint8_t*>(remote.data()),
                                            static_cast<int>(remote.size()), nullptr),
      0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const json r = gatewayRecords();
        return !received(r, user_, "pub", "dcReliable").empty() &&
               !received(r, user_, "sub", "reliableDatachannel").empty();
      },
      10s))
      << gatewayRecords()["data"].dump();
  const json records = gatewayRecords();
  const json framed = received(records, user_, "pub", "dcReliable")[0];
  std::string header = std::string("\x01\x00\x00", 3);
  const uint64_t sender = fnv1a64(user_);
  for (int i = 0; i < 8; ++i) header += static_cast<char>((sender >> (8 * i)) & 0xFF);
  EXPECT_EQ(framed["hex"], hexOf(header + local));
  EXPECT_EQ(received(records, user_, "sub", "reliableDatachannel")[0]["hex"], hexOf(remote));
  // The simulator echoes both; each arrives whole (the header taken off).
  ASSERT_TRUE(WaitUntil([&] { return observer_.customData().size() >= 2; }, 10s));
  EXPECT_EQ(countOf(observer_.customData(), local), 1u);
  EXPECT_EQ(countOf(observer_.customData(), remote), 1u);

  // An unreliable framed message leaves twice on a single path and is delivered once.
  const std::string twice = "unreliable-twice";
  const DataChannelParam unreliable{false, -1, -1, true};
  ASSERT_EQ(
      engine_->SendCustomDataViaDataChannel(user_.c_str(), reinterpret_cast<const uint8_t*>(twice.data()),
                                            static_cast<int>(twice.size()), &unreliable),
      0);
  ASSERT_TRUE(
      WaitUntil([&] { return received(gatewayRecords(), user_, "pub", "dcUnreliable").size() >= 2; }, 10s));
  const std::vector<json> copies = received(gatewayRecords(), user_, "pub", "dcUnreliable");
  EXPECT_EQ(copies[0]["hex"], copies[1]["hex"]) << "the same sequence number twice";
  ASSERT_TRUE(WaitUntil([&] { return countOf(observer_.customData(), twice) >= 1; }, 10s));
  // On purpose: time for a copy that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(countOf(observer_.customData(), twice), 1u);
}

TEST_F(EnginePaths, StatisticsOfReceivedVideoReachTheObserverAndTheRoom) {
  start();
  observer_.keepVideoUnits("track_video0", 60);
  publishAndSubscribe();
  int fps = 0;
  uint64_t interval = 0;
  // A statistics pass with both the received rate and decoded-frame intervals (generous bounds:
  // a sanitizer build decodes slowly).
  ASSERT_TRUE(WaitUntil(
      [&] {
        return observer_.receivedTrackStats("track_video0", &fps, &interval) && fps > 0 && interval > 0;
      },
      30s));
  // Under a sanitizer on a loaded machine the pictures come in bursts after stalls, and a pass's rate
  // follows them (an ASan run measured 44): only the plain build holds the rate to the clip's.
  if (!testsupport::UnderSanitizer()) {
    EXPECT_NEAR(fps, 30, 12);
    EXPECT_GE(interval, 20u);
    EXPECT_LE(interval, 100u);
  }
  // The room's "getstats" question is answered with both directions. The room asks every 3 s; the
  // received video's picture size is known from its first decoded picture on (the observer's rate
  // above can come first), so answers without it yet are passed over.
  json answer;
  ASSERT_TRUE(ctl_->WaitRecords(
      [&](const json& r) {
        for (const auto& g : r["getstats"]) {
          if (g["userId"] != user_ || !g.contains("args")) continue;
          const std::string text = g["args"].dump();
          if (text.find("downStreamStats") != std::string::npos &&
              text.find("track_video0") != std::string::npos &&
              text.find("upStreamStats") != std::string::npos &&
              text.find("track_audio0") != std::string::npos) {
            answer = g["args"];
            const json video = trackEntry(answer[0]["data"]["downStreamStats"], "track_video0");
            if (video.is_object() && video.value("width", 0) != 0) return true;
          }
        }
        return false;
      },
      20000))
      << "no getstats answer with both directions and the received picture's size: " << answer.dump();
  // The received video's entry tells its picture and rate. (Its "captureFps" and "sendFps" are the
  // sending side's figures, 0 for a received track; the received rate is the observer's fps above.)
  ASSERT_FALSE(answer.empty());
  const json& data = answer[0]["data"];
  const json video = trackEntry(data["downStreamStats"], "track_video0");
  ASSERT_TRUE(video.is_object()) << data.dump();
  EXPECT_EQ(video["width"], 1280) << video.dump();
  EXPECT_EQ(video["height"], 720) << video.dump();
  EXPECT_GT(video["bitrate"].get<int64_t>(), 0) << video.dump();
  EXPECT_EQ(video["mediaType"], "video") << video.dump();
  EXPECT_TRUE(video.contains("videoDecoderName")) << video.dump();
  EXPECT_TRUE(trackEntry(data["upStreamStats"], "track_audio0").is_object()) << data.dump();

  // Video the engine sends at 30 fps (the gateway's own access units, sent back on an external
  // channel) shows its rate in the next answer's "upStreamStats".
  ASSERT_TRUE(WaitUntil([&] { return observer_.keptUnits().size() >= 60; }, 10s));
  const std::vector<ReceiveObserver::Unit> units = observer_.keptUnits();
  ASSERT_TRUE(units.front().key);
  ASSERT_EQ(engine_->CreateLocalMediaChannel("track_video9", kMediaChannelVideo, true, 0), 0);
  ASSERT_EQ(engine_->Publish("track_video9"), 0);
  ASSERT_TRUE(observer_.wait("pub " + user_ + " track_video9 2 0"));
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    auto due = std::chrono::steady_clock::now();
    for (int64_t n = 0; sending; ++n) {
      const ReceiveObserver::Unit& u = units[static_cast<size_t>(n) % units.size()];
      MediaPacket packet{const_cast<uint8_t*>(u.bytes.data()), u.bytes.size(), u.key, n * 1000 / 30, 0, 0, 0};
      engine_->SendExternalVideoPacket(packet, "track_video9");
      // On purpose: 30 frames a second. A sender held up does not catch up in a burst, which
      // would raise the rate the engine measures over its last two seconds above 30.
      due = std::max(due + std::chrono::microseconds(1000000 / 30), std::chrono::steady_clock::now());
      std::this_thread::sleep_until(due);
    }
  });
  struct Joiner {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Joiner() {
      flag = false;
      if (thread.joinable()) thread.join();
    }
  } joiner{sending, sender};
  json sendVideo;
  const bool answered = ctl_->WaitRecords(
      [&](const json& r) {
        for (const auto& g : r["getstats"]) {
          if (g["userId"] != user_ || !g.contains("args")) continue;
          const json entry = trackEntry(g["args"], "track_video9");
          if (entry.is_object() && entry.value("sendFps", 0) > 0) {
            sendVideo = entry;
            return true;
          }
        }
        return false;
      },
      20000);
  ASSERT_TRUE(answered) << "no getstats answer with the sent video";
  EXPECT_NEAR(sendVideo["sendFps"].get<double>(), 30.0, 8.0) << sendVideo.dump();
  EXPECT_EQ(sendVideo["mediaType"], "video");
}

TEST_F(EnginePaths, OtherModeReplacesTheConnectionOnEverySubscription) {
  LogCollector log;
  start({}, 1);
  joinAndSeeChannels();
  ASSERT_EQ(engine_->Subscribe(gateway_.c_str(), "track_video0"), 0);
  ASSERT_TRUE(observer_.wait("sub " + gateway_ + " track_video0 2 0"));
  ASSERT_TRUE(WaitUntil([&] { return observer_.packetCount("track_video0") >= 5; }, 10s));
  ASSERT_EQ(engine_->Subscribe(gateway_.c_str(), "track_audio0"), 0);
  ASSERT_TRUE(observer_.wait("sub " + gateway_ + " track_audio0 1 0"));
  EXPECT_TRUE(log.waitFor("rebuild PCuserId:" + gateway_));
  // The new connection carries both wanted channels; the first was closed at the simulator.
  ASSERT_TRUE(WaitUntil([&] { return link().is_object() && link()["channels"].size() == 2u; }, 10s))
      << link().dump();
  size_t closed = 0;
  const json records = gatewayRecords();
  for (const auto& l : records["links"]) {
    closed += (l["user"] == user_ && l.value("closed", false)) ? 1 : 0;
  }
  EXPECT_GE(closed, 1u);
  observer_.clearMedia();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return observer_.packetCount("track_video0") >= 5 && observer_.packetCount("track_audio0") >= 5;
      },
      10s));
}

TEST_F(EnginePaths, RemoteMediaControlsReachTheRemoteStreamOrTheSendingStream) {
  LogCollector log;
  start();
  // Set before any remote stream exists: the gateway's stream starts with external decoding.
  engine_->UseExternalDecoder(true);
  joinAndSeeChannels();
  int window = 0;
  ASSERT_EQ(engine_->Subscribe(gateway_.c_str(), "track_video0"), 0);
  engine_->StartRemotePreview(gateway_.c_str(), "track_video0", &window);
  ASSERT_TRUE(observer_.wait("sub " + gateway_ + " track_video0 2 0"));
  ASSERT_TRUE(WaitUntil([&] { return observer_.packetCount("track_video0") >= 10; }, 10s));
  EXPECT_FALSE(log.containing("<BaseStream::useExternalDecoder> user external decode:1").empty());
  for (const Packet& p : observer_.packets("track_video0")) EXPECT_GT(p.size, 0u);

  // Muting a remote channel tells the room.
  // The room's "mute"/"unmute" events of this user for one of the gateway's channels.
  const auto told = [&](const char* name, const std::string& channel, const char* mediaType) {
    size_t n = 0;
    const json records = ctl_->Records();
    for (const auto& e : records["events"]) {
      n += (e["name"] == name && e["userId"] == user_ && e["args"][0]["srcUserId"] == gateway_ &&
            e["args"][0]["trackId"] == channel && e["args"][0]["mediaType"] == mediaType)
               ? 1
               : 0;
    }
    return n;
  };
  engine_->MuteRemoteMedia(gateway_.c_str(), "track_video0", true);
  ASSERT_TRUE(WaitUntil([&] { return told("mute", "track_video0", "video") == 1; }, 10s));
  engine_->MuteRemoteMedia(gateway_.c_str(), "track_video0", false);
  ASSERT_TRUE(WaitUntil([&] { return told("unmute", "track_video0", "video") == 1; }, 10s));
  // Muting all remote media: the first flag selects nothing, every channel of every remote
  // stream is muted (audio with "false" too) and unmuted again.
  engine_->MuteAllRemoteMedia(false, true);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return told("mute", "track_video0", "video") == 2 && told("mute", "track_audio0", "audio") == 1;
      },
      10s))
      << ctl_->Records()["events"].dump();
  engine_->MuteAllRemoteMedia(true, false);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return told("unmute", "track_video0", "video") == 2 && told("unmute", "track_audio0", "audio") == 1;
      },
      10s));

  // The receive mode of the engine's own user goes to its sending stream, another user's to its
  // remote stream (in a task).
  const int ownMode = 2;
  engine_->SetReceiveMode(user_.c_str(), ownMode);
  EXPECT_TRUE(log.waitFor("p2p mode, set local recv mode:2 ,userId:" + user_));
  const int remoteMode = 7;
  engine_->SetReceiveMode(gateway_.c_str(), remoteMode);
  EXPECT_TRUE(log.waitFor("SetReceiveMode, userId=" + gateway_ + ", mode=7, roomId=" + room_));
  EXPECT_TRUE(log.waitFor("update m_revMode, old=0, new=3"));

  // Stopping every remote preview reaches the video track, which keeps its window: the window
  // goes on counting frames until the track is disabled or removed.
  rtc::render::SinkSnapshot sink;
  ASSERT_TRUE(WaitUntil([&] { return rtc::render::GetSink(&window, &sink) && sink.frames >= 5; }, 10s));
  engine_->StopAllRemotePreview();
  ASSERT_TRUE(log.waitFor("StopAllRemotePreview, roomId=" + room_));
  ASSERT_TRUE(log.waitFor("<VideoTrack::stopPreview> stop preview trackId:track_video0"));
  rtc::render::GetSink(&window, &sink);
  const uint64_t stopped = sink.frames;
  EXPECT_TRUE(
      WaitUntil([&] { return rtc::render::GetSink(&window, &sink) && sink.frames >= stopped + 5; }, 10s));
  EXPECT_GE(observer_.packetCount("track_video0"), 10u) << "the subscription stays";
}

TEST_F(EnginePaths, LeavingTheRoomClosesBothConnections) {
  start();
  publishAndSubscribe();
  ASSERT_EQ(engine_->Leave(), 0);
  // The channels are withdrawn first, then the simulator sees both of the user's connections end.
  EXPECT_TRUE(WaitUntil(
      [&] {
        bool unsubscribed = false, unpublished = false;
        const json records = gatewayRecords();
        for (const auto& r : records["requests"]) {
          if (r["user"] != user_) continue;
          unsubscribed =
              unsubscribed || (r["event"] == "unsubscribe" && r["track"]["srcTrackId"] == "track_video0");
          unpublished =
              unpublished || (r["event"] == "unpublish" && r["tracks"][0]["trackId"] == "track_audio0");
        }
        return unsubscribed && unpublished;
      },
      10s))
      << gatewayRecords()["requests"].dump();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const json pub = link("pub"), sub = link("sub");
        return (pub.is_null() || pub["state"].get<int>() >= 3) &&
               (sub.is_null() || sub["state"].get<int>() >= 3);
      },
      10s))
      << gatewayRecords()["state"].dump();
}

TEST_F(EnginePaths, AKickClosesBothConnections) {
  start();
  publishAndSubscribe();
  // (A publication or subscription made again after the engine gave up on it may have replaced a
  // connection already: the kick's closes are counted from here.)
  const json before = gatewayRecords();
  const size_t pubClosed = closedLinks(before, user_, "pub"), subClosed = closedLinks(before, user_, "sub");
  ASSERT_TRUE(link("pub").is_object() && link("sub").is_object());
  const json sent =
      ctl_->Post("/send", {{"event", "kick"},
                           {"user", user_},
                           {"args", json::array({{{"code", 5}, {"reason", "duplicate login"}}})}});
  ASSERT_EQ(sent["sent"], 1) << sent.dump();
  // The publishing and the subscribing connection both end at the simulator.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const json records = gatewayRecords();
        return closedLinks(records, user_, "pub") > pubClosed &&
               closedLinks(records, user_, "sub") > subClosed;
      },
      10s))
      << gatewayRecords()["links"].dump();
  EXPECT_TRUE(WaitUntil([&] { return link("pub").is_null() && link("sub").is_null(); }, 10s))
      << gatewayRecords()["state"].dump();
  EXPECT_FALSE(engine_->IsJoined());
}

}  // namespace
}  // namespace subtest
