// A gateway's audio in the recordings of a server-mode manager: its one audio track reaches the
// recorder of every window the gateway has, and no window of another gateway. The packets are
// ffmpeg-made H.264 and Opus handed in as the engine hands them; ffprobe reads the recordings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "media_fixture.h"
#include "server_rig.h"
#include "temp_dir.h"
#include "testbed_env.h"

namespace {

MediaPacket EnginePacket(const mediafixture::Packet& p) {
  MediaPacket m{};
  m.data = const_cast<uint8_t*>(p.data.data());
  m.size = p.data.size();
  m.keyFrame = p.key;
  m.timestamp = p.ms;
  m.engineTime = 0;
  m.codec = 0;
  m.rtpTime = 0;
  return m;
}

TEST(ServerAudioRecording, TheGatewaysAudioReachesEveryWindowsRecorderAndNoOtherGateways) {
  const std::string media = testsupport::BinaryDir() + "/tmp";
  mkdir(media.c_str(), 0755);
  const auto video = mediafixture::ReadPackets(mediafixture::MakeVideo(media, "libx264", 3, 320, 240), false);
  const auto audio = mediafixture::ReadPackets(mediafixture::MakeOpus(media, 3), true);
  ASSERT_GE(video.size(), 60u);
  ASSERT_GE(audio.size(), 100u);
  testsupport::TempDir out;
  {
    rig::Rig r;  // gw1: stream 0 in window 0, stream 1 in window 1
    r.manager->registry().SubscribeStream("gw2", {0}, {2}, false, 2, 0);
    for (int32_t w : {0, 1, 2}) r.manager->AddRecorder(w, out.path() + "/w" + std::to_string(w) + "_%DT%T");
    for (const auto& p : mediafixture::Interleave(video, audio)) {
      MediaPacket m = EnginePacket(p);
      if (p.audio) {
        r.manager->rtcOnRemoteEncodedAudio("gw1", m);
        continue;
      }
      r.manager->rtcOnRemoteEncodedVideo("gw1", 0, m);
      r.manager->rtcOnRemoteEncodedVideo("gw1", 1, m);
      r.manager->rtcOnRemoteEncodedVideo("gw2", 0, m);
    }
    r.manager->Destroy();  // the recordings close
  }
  struct Row {
    int32_t window;
    bool audio;
  } rows[] = {{0, true}, {1, true}, {2, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.window);
    const auto files = mediafixture::FilesStartingWith(out.path(), "w" + std::to_string(row.window) + "_");
    ASSERT_EQ(files.size(), 1u);
    const auto probe = mediafixture::ProbeFile(files[0]);
    ASSERT_TRUE(probe.ok);
    const int v = probe.index_of("h264");
    const int a = probe.index_of("opus");
    ASSERT_GE(v, 0);
    EXPECT_EQ(probe.count(v), static_cast<int>(video.size()));
    if (!row.audio) {
      // (The recording declares its audio track from the start; it stays empty.)
      EXPECT_EQ(a < 0 ? 0 : probe.count(a), 0) << "another gateway's audio in this window's recording";
      continue;
    }
    ASSERT_GE(a, 0) << "the gateway's audio is missing from this window's recording";
    // Audio before the first key frame opens the file is not kept; the fixture starts with one.
    EXPECT_GE(probe.count(a), static_cast<int>(audio.size()) - 5);
  }
}

}  // namespace
