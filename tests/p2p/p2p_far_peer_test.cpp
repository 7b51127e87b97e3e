// Sessions with the peer program in a process of its own: a far peer killed mid-session (the
// inviter invites again at its next monitoring tick, the invitee never does), the far peer's file
// media from inside a group of pictures with its audio, and hang-ups and re-invites racing the far
// peer's frames and messages (the peer id and the external address are guarded: ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "p2p_fixture.h"
#include "temp_dir.h"
#include "testbed_env.h"

namespace {

using namespace p2ptest;
using Clock = std::chrono::steady_clock;

class P2PFarPeer : public P2PSession {};

TEST_F(P2PFarPeer, AKilledInviteeIsInvitedAgainAtTheNextTickAndANewOneAccepts) {
  auto a = join("a");
  const std::string bUser = Unique("b");
  auto b = farPeer(bUser);
  ASSERT_EQ(a->engine->Connect2Peer(bUser.c_str()), 0);
  ASSERT_TRUE(a->obs.waitLine("pcstate " + bUser + " 2", 15000));
  ASSERT_TRUE(b->waitFor("pcstate " + a->user + " 2"));
  ASSERT_EQ(sent("invite", a->user).size(), 1u);

  // A new B joins under the same name before the old one is killed, so it is in the room
  // (and the room server's choice for B's messages once the old one's socket is gone) before A's
  // connection gives up.
  const std::string oldSid = sidOf(ctl_->Records(), bUser);
  auto newB = farPeer(bUser);
  b->kill();
  ASSERT_TRUE(waitRecord("disconnects", [&](const json& d) { return d["sid"] == oldSid; }));
  b = std::move(newB);
  ASSERT_TRUE(a->obs.waitLine("pcstate " + bUser + " 5", 15000));
  const Clock::time_point failed = Clock::now();
  ASSERT_TRUE(a->obs.waitLine("pcstate " + bUser + " 4", 5000));
  // The monitoring tick comes every 2000 ms: the reconnection starts at the first one.
  EXPECT_LT(Clock::now() - failed, std::chrono::milliseconds(2800));
  ASSERT_TRUE(WaitUntil([&] { return sent("invite", a->user).size() == 2; }, 10s));
  EXPECT_EQ(sent("invite", a->user)[1]["srcUserId"], bUser);

  // The new B accepts the fresh invite and the session is back.
  EXPECT_TRUE(b->waitFor("session " + a->user + " 0 0"));
  EXPECT_TRUE(b->waitFor("pcstate " + a->user + " 2"));
  EXPECT_TRUE(WaitUntil([&] { return a->obs.linesWith("pcstate " + bUser + " 2").size() == 2; }, 15s));
  EXPECT_EQ(a->obs.linesWith("session " + a->user + " 1 0").size(), 2u);
}

TEST_F(P2PFarPeer, AKilledInviterIsNeverInvitedByTheInvitee) {
  LogCollector log;
  auto b = join("b");
  const std::string aUser = Unique("a");
  auto a = farPeer(aUser);
  a->send("connect " + b->user);
  ASSERT_TRUE(b->obs.waitLine("pcstate " + aUser + " 2", 15000));

  a->kill();
  ASSERT_TRUE(b->obs.waitLine("pcstate " + aUser + " 5", 15000));
  ASSERT_TRUE(b->obs.waitLine("pcstate " + aUser + " 4", 5000));
  EXPECT_TRUE(log.waitFor("p2p reconnect, p2pInvited:0"));
  // on purpose: two more monitoring ticks, in which B's fresh connection waits for an invite and
  // sends none.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_TRUE(sent("invite", b->user).empty());
  EXPECT_TRUE(b->obs.linesWith("session " + b->user + " 1 0").empty());
  EXPECT_TRUE(log.containing("p2p reconnecting").empty());
}

// The room server of the test's own testbed, which the test stops and starts.
class P2POwnRoomServer : public P2PSession {
 protected:
  void SetUp() override {
    bed_ = std::make_unique<testsupport::PrivateTestbed>("room");
    ASSERT_TRUE(bed_->ok());
    P2PSession::SetUp();
    url_ = "http://127.0.0.1:" + std::to_string(bed_->Port("KELO_ROOM_PORT"));
    ctl_ = std::make_unique<RoomControl>(bed_->Port("KELO_ROOM_CONTROL_PORT"));
  }
  std::unique_ptr<testsupport::PrivateTestbed> bed_;
};

// The far peer dies while the room server is away: the inviter's connection fails with its
// signalling link down, so the invite of its reconnection cannot leave. It invites again at a later
// monitoring tick, once the link is back, and the far peer's successor accepts: the session does not
// wait at "reconnecting" for an invite that was never sent.
TEST_F(P2POwnRoomServer, AnInviteThatCouldNotLeaveInAnOutageIsSentAgainAfterIt) {
  LogCollector log;
  auto a = join("a");
  const std::string bUser = Unique("b");
  auto b = farPeer(bUser);
  ASSERT_EQ(a->engine->Connect2Peer(bUser.c_str()), 0);
  ASSERT_TRUE(a->obs.waitLine("pcstate " + bUser + " 2", 15000));
  auto newB = farPeer(bUser);

  ASSERT_EQ(bed_->Command("stop room"), 0);
  b->kill();
  b = std::move(newB);
  ASSERT_TRUE(a->obs.waitLine("pcstate " + bUser + " 5", 20000));
  ASSERT_TRUE(a->obs.waitLine("pcstate " + bUser + " 4", 5000));
  EXPECT_TRUE(log.waitFor("p2p reconnect invite was not sent"));

  ASSERT_EQ(bed_->Command("start room"), 0);
  EXPECT_TRUE(b->waitFor("pcstate " + a->user + " 2", 45000));
  EXPECT_TRUE(WaitUntil([&] { return a->obs.linesWith("pcstate " + bUser + " 2").size() == 2; }, 45s));
}

// A file made by ffmpeg: 2 s of 640x360 at 30 fps, a key frame every 30 frames and no others.
std::string makeClip(const testsupport::TempDir& dir, const std::string& encoder) {
  const bool hevc = encoder == "libx265";
  const std::string path = dir.File(hevc ? "clip.h265" : "clip.h264");
  const std::string params =
      hevc ? " -x265-params keyint=30:min-keyint=30:scenecut=0:bframes=0:log-level=error"
           : " -x264-params keyint=30:min-keyint=30:scenecut=0";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=30 -frames:v 60 -c:v " +
                          encoder + " -preset veryfast -bf 0 -pix_fmt yuv420p" + params + " -f " +
                          (hevc ? "hevc" : "h264") + " '" + path + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 ? path : "";
}

struct Packet {
  int64_t timestamp;
  bool key;
  int32_t codec;
};

// Index of the first line that begins with prefix, or lines.size().
size_t firstWith(const std::vector<std::string>& lines, const std::string& prefix) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return i;
  }
  return lines.size();
}

// B sends a file's video from frame 10 (inside the first group of pictures) and tone audio; A
// hears of both channels, gets no video before the key frame of frame 30, then the packets and
// pictures with the timestamps B gave, the audio from its first packet, and the frame interval.
TEST_F(P2PFarPeer, ThePeersFileMediaStartsAtAKeyFrameWithItsOwnTimestamps) {
  struct Case {
    const char* encoder;
    const char* codecWord;  // B's push parameter
    int32_t codec;          // what A's observer gets
    bool localChannelOnA;   // A has a screen channel named as B's video channel
    int kind;               // the kind A reports for B's video channel
  } cases[] = {
      {"libx264", "0", 0, false, kMediaChannelVideo},
      {"libx265", "0x10", 1, true, kMediaChannelScreen},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoder);
    room_ = Unique("p2p");
    const std::string clip = makeClip(dir, c.encoder);
    ASSERT_FALSE(clip.empty());
    LogCollector log;
    auto a = join("a");
    if (c.localChannelOnA) {
      ASSERT_EQ(a->engine->CreateLocalMediaChannel("cam0", kMediaChannelScreen, true, 0), 0);
    }
    std::mutex mutex;
    std::vector<Packet> packets;
    std::vector<std::pair<std::string, int64_t>> frames;  // size, timestamp
    a->obs.onVideoPacket = [&](const char*, const MediaPacket& p) {
      std::lock_guard<std::mutex> lock(mutex);
      packets.push_back({p.timestamp, p.keyFrame, p.codec});
    };
    a->obs.onFrame = [&](const VideoFrame& f) {
      std::lock_guard<std::mutex> lock(mutex);
      frames.emplace_back(std::to_string(f.width) + "x" + std::to_string(f.height), f.timestamp);
    };
    auto b = farPeer(Unique("b"));
    b->send("channels");
    ASSERT_TRUE(b->waitFor("channels 0 0"));
    b->send(std::string("codec ") + c.codecWord);
    ASSERT_TRUE(b->waitFor("codec 0"));
    ASSERT_EQ(a->engine->Connect2Peer(b->user.c_str()), 0);
    ASSERT_TRUE(a->obs.waitLine("pcstate " + b->user + " 2", 15000));
    ASSERT_TRUE(a->obs.waitLine("added " + b->user + " cam0 " + std::to_string(c.kind)));
    ASSERT_TRUE(a->obs.waitLine("added " + b->user + " mic0 1"));

    b->send("file " + clip + " 10");
    EXPECT_TRUE(a->obs.waitLine("frame " + b->user + " cam0 640x360"));
    EXPECT_TRUE(a->obs.waitLine("audio " + b->user + " mic0 5"));
    // The statistics of a monitoring tick carry the decoded-frame interval of B's video.
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (const auto& line : a->obs.linesWith("stat cam0 0 ")) {
            if (line != "stat cam0 0 0") return true;
          }
          return false;
        },
        10s));
    b->send("stop");
    const std::string fed = b->take("fed ");
    ASSERT_FALSE(fed.empty());
    const int64_t firstKey = std::stoll(fed.substr(fed.rfind(' ') + 1));
    EXPECT_EQ(firstKey, 1000);  // frame 30

    const std::vector<std::string> lines = a->obs.lines();
    EXPECT_LT(firstWith(lines, "first " + b->user + " cam0"), firstWith(lines, "video " + b->user + " cam0"));
    EXPECT_LT(firstWith(lines, "first " + b->user + " mic0"), firstWith(lines, "audio " + b->user + " mic0"));
    for (const auto& line : a->obs.linesWith("audio ")) EXPECT_EQ(line, "audio " + b->user + " mic0 5");
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front().key);
    EXPECT_EQ(packets.front().timestamp, firstKey);
    std::set<int64_t> sentTimes;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].codec, c.codec);
      if (i > 0) {
        EXPECT_GT(packets[i].timestamp, packets[i - 1].timestamp);
      }
      sentTimes.insert(packets[i].timestamp);
    }
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().second, firstKey);
    for (const auto& [size, timestamp] : frames) {
      EXPECT_EQ(size, "640x360");
      EXPECT_EQ(sentTimes.count(timestamp), 1u) << timestamp;
    }
    for (const auto& line : a->obs.linesWith("stat cam0 0 ")) {
      const int interval = std::stoi(line.substr(line.rfind(' ') + 1));
      if (interval != 0) {
        EXPECT_NEAR(interval, 33, 15) << line;
      }
    }
    // No timeline for these frames: none of the "receive ssrc:" lines that the subscribing stream
    // writes from its first packet on, though A's log shows the tracks.
    EXPECT_FALSE(log.containing("onTrack ssrc:").empty());
    EXPECT_TRUE(log.containing("receive ssrc:").empty());
    // Both sides opened their playout on device "0".
    EXPECT_TRUE(a->obs.waitLine("playout 0 0 " + b->user));
    EXPECT_TRUE(b->waitFor("playout 0 0 " + a->user));
  }
}

// A hangs up and invites again while B's frames keep arriving and the application changes the
// external address: the peer id and the address are read by the media threads meanwhile.
TEST_F(P2PFarPeer, HangUpsRaceThePeersFrames) {
  testsupport::TempDir dir;
  const std::string clip = makeClip(dir, "libx264");
  ASSERT_FALSE(clip.empty());
  auto a = join("a");
  auto b = farPeer(Unique("b"));
  b->send("channels");
  ASSERT_TRUE(b->waitFor("channels 0 0"));
  b->send("file " + clip + " 0");
  std::atomic<bool> stop{false};
  std::thread addresses([&] {
    for (uint16_t port = 5000; !stop.load(); ++port) {
      a->engine->SetExternalCandidateAddr("127.0.0.2", port);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // on purpose: the pace of the changes
    }
  });
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    a->obs.clear();
    ASSERT_EQ(a->engine->Connect2Peer(b->user.c_str()), 0);
    EXPECT_TRUE(a->obs.waitLine("pcstate " + b->user + " 2", 15000));
    EXPECT_TRUE(a->obs.waitLine("frame " + b->user + " cam0 640x360"));
    ASSERT_EQ(a->engine->DisconnectPeer(), 0);
    EXPECT_TRUE(a->obs.waitLine("session " + a->user + " 1 4"));
    EXPECT_TRUE(b->waitFor("session " + a->user + " 0 4"));
  }
  stop = true;
  addresses.join();
  b->send("stop");
  EXPECT_FALSE(b->take("fed ").empty());
}

// B invites A again and again while its data-channel messages keep arriving at A: each accepted
// invite replaces A's peer on the signalling thread while the old connection's threads report
// B's messages.
TEST_F(P2PFarPeer, ReInvitesRaceThePeersData) {
  auto a = join("a");
  auto b = farPeer(Unique("b"));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    b->send("connect " + a->user);
    EXPECT_TRUE(WaitUntil(
        [&] { return a->obs.linesWith("session " + b->user + " 0 0").size() >= static_cast<size_t>(round); },
        10s));
    EXPECT_TRUE(WaitUntil(
        [&] { return a->obs.linesWith("pcstate " + b->user + " 2").size() >= static_cast<size_t>(round); },
        15s));
    if (round == 1) b->send("chatter " + a->user);
    EXPECT_TRUE(a->obs.waitLine("data " + b->user + " chatter"));
    // on purpose: B's data flows before the next invite
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  b->send("stop");
}

}  // namespace
