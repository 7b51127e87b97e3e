// The media-source program in another process streams an H.264 file made here with ffmpeg
// (1280x720, then 640x360) and Opus audio to a connection in this process; what arrives is
// compared with what ffprobe says about the file.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "media_pair.h"
#include "media_source.h"
#include "peer_connection.h"
#include "sanitizer.h"
#include "shell_output.h"
#include "temp_dir.h"

using namespace std::chrono_literals;
using namespace mediatest;

namespace {

struct ProbedFrame {
  bool key;
  int width, height;
};

// Two segments of testsrc2, 2 s each at 30 fps, a key frame every 30 frames, no B-frames.
bool MakeFile(const std::string& dir, std::string* path) {
  std::string common =
      " -c:v libx264 -preset veryfast -bf 0 -g 30 -keyint_min 30 -sc_threshold 0 -pix_fmt yuv420p -f h264 ";
  for (const char* size : {"1280x720", "640x360"}) {
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::string(size) +
                      ":rate=30 -frames:v 60" + common + "'" + dir + "/" + size + ".h264'";
    if (std::system(cmd.c_str()) != 0) return false;
  }
  *path = dir + "/stream.h264";
  std::string cat = "cat '" + dir + "/1280x720.h264' '" + dir + "/640x360.h264' > '" + *path + "'";
  return std::system(cat.c_str()) == 0;
}

std::vector<ProbedFrame> Probe(const std::string& path) {
  std::vector<ProbedFrame> out;
  std::istringstream is(testsupport::Shell(
      "ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,width,height -of csv=p=0 '" + path +
      "'"));
  std::string line;
  while (std::getline(is, line)) {
    ProbedFrame f{};
    if (std::sscanf(line.c_str(), "%d,%d", &f.width, &f.height) == 2) {
      // csv order is key_frame,width,height
      int key = 0;
      std::sscanf(line.c_str(), "%d,%d,%d", &key, &f.width, &f.height);
      f.key = key != 0;
      out.push_back(f);
    }
  }
  return out;
}

// This process's connection answering the media-source program's offer.
class SourcePair {
 public:
  SourcePair() {
    side.caller = std::this_thread::get_id();
    rtc::Configuration config = source.Config();
    LogWhenAsked(config);
    ports_ = {config.min_port, config.max_port};
    pc = rtc::PeerConnectionInterface::CreatePeerConnection(config, &side, &side);
    // Both ends connected: the program refuses frames ("error send") until its own end is.
    ok = pc && source.ready() && source.Offer(*pc) && side.WaitConnected(10s) &&
         !source.process().WaitFor("state " + std::to_string(rtc::kConnectionConnected), 10s).empty();
  }
  ~SourcePair() {
    if (pc) pc->Close();
  }
  // What has come so far and what the program reported amiss, for a failure message.
  std::string Progress() {
    std::string out;
    {
      std::lock_guard<std::mutex> lock(side.mu);
      size_t video = 0, keys = 0;
      for (const auto& f : side.frames) {
        video += f.kind == 1;
        keys += f.kind == 1 && f.key;
      }
      out = std::to_string(video) + " video frames (" + std::to_string(keys) + " key), " +
            std::to_string(side.frames.size() - video) + " audio frames, " +
            std::to_string(side.pictures.size()) + " pictures";
      // The frames missing so far, by their place in the file (frame i is stamped i * 1000 / 30 ms).
      std::set<uint32_t> seen;
      for (const auto& f : side.frames) {
        if (f.kind == 1) seen.insert((f.rtp + 1500) / 3000);
      }
      std::string missing;
      for (uint32_t i = 0; !seen.empty() && i < *seen.rbegin(); ++i) {
        if (!seen.count(i)) missing += " " + std::to_string(i);
      }
      if (!missing.empty()) out += "; frames missing:" + missing;
      std::set<uint32_t> shown;
      for (const auto& pic : side.pictures) shown.insert((pic.rtp + 1500) / 3000);
      std::string unshown;
      for (uint32_t i : seen) {
        if (!shown.count(i)) unshown += " " + std::to_string(i);
      }
      if (!unshown.empty()) out += "; frames not decoded:" + unshown;
    }
    out += "; datagrams the kernel dropped at this end: " + std::to_string(SocketDrops());
    for (const auto& line : source.process().TakeAll("error")) out += "; the program: " + line;
    return out;
  }
  // What the kernel dropped for want of room at this end's UDP sockets (/proc/net/udp).
  uint64_t SocketDrops() const {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the heading
    uint64_t drops = 0;
    while (std::getline(in, line)) {
      std::istringstream is(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode, ref, pointer;
      uint64_t n = 0;
      if (!(is >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode >> ref >>
            pointer >> n)) {
        continue;
      }
      const auto port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
      if (port >= ports_.first && port <= ports_.second) drops += n;
    }
    return drops;
  }
  Side side;
  farend::MediaSource source;
  std::unique_ptr<rtc::PeerConnectionInterface> pc;
  bool ok = false;

 private:
  std::pair<unsigned, unsigned> ports_;
};

rtc::TrackStatsRecord VideoStats(rtc::PeerConnectionInterface* pc) {
  std::promise<rtc::TrackStatsRecord> done;
  pc->GetStats([&](const std::vector<rtc::TrackStatsRecord>& rs) {
    rtc::TrackStatsRecord found;
    for (const auto& r : rs) {
      if (r.trackId == "video0") found = r;
    }
    done.set_value(found);
  });
  return done.get_future().get();
}

}  // namespace

TEST(MediaTwoProcess, FileStreamArrivesAsFfprobeSeesIt) {
  testsupport::TempDir dir;
  std::string file;
  ASSERT_TRUE(MakeFile(dir.path(), &file));
  auto probed = Probe(file);
  ASSERT_EQ(probed.size(), 120u);
  SourcePair p;
  ASSERT_TRUE(p.ok);
  {
    std::lock_guard<std::mutex> lock(p.side.mu);
    ASSERT_EQ(p.side.tracks.size(), 2u);
    for (const auto& t : p.side.tracks) {
      const bool video = t.first.track_id == "video0";
      EXPECT_EQ(t.first.ssrc, video ? kVideoSsrc : kAudioSsrc);
      EXPECT_EQ(t.second.clock_rate, video ? 90000 : 48000);
    }
  }
  p.source.process().Send("file " + file);
  // Statistics while the second half streams.
  ASSERT_TRUE(p.side.WaitFor(20s, [&] { return p.side.pictures.size() >= 100; })) << p.Progress();
  // The statistics count the video frames received by the time they are read: between the counts
  // before and after the call (a loaded machine lets more in between), and at most the one frame
  // more that is counted but not yet handed over (its decoding comes later still).
  auto received = [&] {
    std::lock_guard<std::mutex> lock(p.side.mu);
    int64_t n = 0;
    for (const auto& f : p.side.frames) n += f.kind == 1;
    return n;
  };
  const int64_t before = received();
  auto stats = VideoStats(p.pc.get());
  const int64_t after = received();
  ASSERT_FALSE(p.source.process().WaitFor("sent ", 20s).empty());
  ASSERT_TRUE(p.side.WaitFor(10s, [&] { return p.side.pictures.size() >= probed.size(); })) << p.Progress();
  std::this_thread::sleep_for(200ms);  // on purpose: a frame too many would arrive now
  std::lock_guard<std::mutex> lock(p.side.mu);
  std::vector<ReceivedFrame> video;
  size_t audio = 0;
  for (const auto& f : p.side.frames) {
    if (f.kind == 1) video.push_back(f);
    audio += f.kind == 0;
  }
  ASSERT_EQ(video.size(), probed.size());
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].key, probed[i].key) << "frame " << i;
    EXPECT_EQ(video[i].rtp, static_cast<uint32_t>(i * 1000 / 30 * 90)) << "frame " << i;
  }
  ASSERT_EQ(p.side.pictures.size(), probed.size());
  for (size_t i = 0; i < probed.size(); ++i) {
    EXPECT_EQ(p.side.pictures[i].width, probed[i].width) << "picture " << i;
    EXPECT_EQ(p.side.pictures[i].height, probed[i].height) << "picture " << i;
  }
  EXPECT_GT(audio, 300u);  // about 4 s of 10 ms Opus frames
  // Audio comes every 10 ms (480 ticks). Opus is not sent again: packets that reach a receiver
  // held up past its jitter buffer's wait are gone, which a starved sanitizer run has seen (7 in a
  // row); there a twentieth may be missing, elsewhere none.
  uint32_t prev = 0;
  bool first = true;
  size_t missing = 0;
  for (const auto& f : p.side.frames) {
    if (f.kind != 0) continue;
    if (!first) {
      EXPECT_EQ((f.rtp - prev) % 480u, 0u) << "audio frame at " << f.rtp;
      EXPECT_GT(f.rtp - prev, 0u) << "audio frame at " << f.rtp;
      missing += (f.rtp - prev) / 480u - 1;
    }
    prev = f.rtp;
    first = false;
  }
  EXPECT_LE(missing, testsupport::UnderSanitizer() ? audio / 20 : 0u) << "audio frames missing";
  EXPECT_GE(stats.frameCount, before);
  EXPECT_LE(stats.frameCount, after + 1);
  if (!testsupport::UnderSanitizer()) {
    EXPECT_NEAR(stats.recvFps, 30, 3);
  }
}

namespace {

// The sender stops for a second in the middle of the file (its process stopped) and then sends
// the second it owes at once: a burst of a few hundred packets of several frames. Every frame still
// arrives in order and decodes; none is given up. With hold_this_end, this process is stopped too,
// from before the burst until half a second after it comes (a receiving thread held up on a busy
// machine), so that the burst waits in this end's socket.
void StallAndBurst(bool hold_this_end) {
  testsupport::TempDir dir;
  std::string file;
  ASSERT_TRUE(MakeFile(dir.path(), &file));
  const auto probed = Probe(file);
  ASSERT_EQ(probed.size(), 120u);
  SourcePair p;
  ASSERT_TRUE(p.ok);
  p.source.process().Send("file " + file);
  ASSERT_TRUE(p.side.WaitFor(20s, [&] { return p.side.pictures.size() >= 20; }));
  p.source.process().Kill(SIGSTOP);
  std::this_thread::sleep_for(1s);  // on purpose: the sender's stall
  if (hold_this_end) {
    // Another process stops this one, continues the sender, and continues this one later.
    const std::string self = std::to_string(getpid());
    ASSERT_EQ(std::system(("kill -STOP " + self + "; kill -CONT " + std::to_string(p.source.process().pid()) +
                           "; sleep 0.5; kill -CONT " + self)
                              .c_str()),
              0);
  } else {
    p.source.process().Kill(SIGCONT);
  }
  ASSERT_FALSE(p.source.process().WaitFor("sent ", 20s).empty());
  ASSERT_TRUE(p.side.WaitFor(10s, [&] { return p.side.pictures.size() >= probed.size(); })) << p.Progress();
  std::lock_guard<std::mutex> lock(p.side.mu);
  std::vector<uint32_t> video;
  for (const auto& f : p.side.frames) {
    if (f.kind == 1) video.push_back(f.rtp);
  }
  ASSERT_EQ(video.size(), probed.size());
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i], static_cast<uint32_t>(i * 1000 / 30 * 90)) << "frame " << i;
  }
}

}  // namespace

TEST(MediaTwoProcess, ASenderThatStallsAndThenBurstsLosesNothing) { StallAndBurst(false); }

TEST(MediaTwoProcess, ABurstThatComesWhileThisEndIsHeldUpLosesNothing) { StallAndBurst(true); }

TEST(MediaTwoProcess, KeyFrameRequestProducesAKeyFrameFromTheOtherProcess) {
  SourcePair p;
  ASSERT_TRUE(p.ok);
  p.source.process().Send("raw 60");
  ASSERT_TRUE(p.side.WaitFor(10s, [&] { return p.side.frames.size() >= 10; }));
  size_t asked_at = 0;
  {
    std::lock_guard<std::mutex> lock(p.side.mu);
    asked_at = p.side.frames.size();
  }
  static_cast<nodrix::PeerConnection*>(p.pc.get())->connection().SendKeyFrameRequest(kVideoSsrc);
  EXPECT_EQ(p.source.process().WaitFor("pli ", 5s), "pli 1000");
  ASSERT_FALSE(p.source.process().WaitFor("sent ", 10s).empty());
  // The last frames may still be on their way.
  p.side.WaitFor(10s, [&] { return p.side.frames.size() >= 60; });
  std::lock_guard<std::mutex> lock(p.side.mu);
  ASSERT_EQ(p.side.frames.size(), 60u);
  EXPECT_TRUE(p.side.frames[0].key);
  size_t keys_after = 0;
  for (size_t i = asked_at; i < p.side.frames.size(); ++i) keys_after += p.side.frames[i].key;
  EXPECT_GE(keys_after, 1u);  // the schedule alone would give none before frame 90
}
