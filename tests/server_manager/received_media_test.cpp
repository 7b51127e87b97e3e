// What a window receives from the gateway simulator, recorded to a transport-stream file and pushed
// to the testbed's RTMP receiver at the same time, read back with ffprobe.
#include <algorithm>

#include "gateway_process.h"
#include "media_fixture.h"
#include "server_live.h"
#include "temp_dir.h"

namespace serverlive {
namespace {

using namespace std::chrono_literals;
using Ints = std::vector<int32_t>;

// The manager with a recorder on a window, as a connect with a record folder leaves it.
class RecordingManager : public KeloManagerServer {
 public:
  void AddRecorder(int32_t conn_fd, const std::string& pattern) {
    std::lock_guard<std::mutex> lock(media_lock_);
    auto& r = recorders_[conn_fd];
    r = std::make_unique<MediaStorager>();
    r->Setup(pattern, "ts", 2, 0);
  }
};

TEST_F(ServerLive, ReceivedMediaIsRecordedAndPushed) {
  testsupport::TempDir out;
  const std::string clip = out.File("clip.mkv");
  ASSERT_TRUE(gwtest::MakeTestClip(clip, 10));
  gwtest::GatewayProcess gateway("http://127.0.0.1:" + std::to_string(room_port_), gw_, gw_, clip, out.path(),
                                 {"--channels", "track_video1,track_audio0"});
  ASSERT_TRUE(gateway.WaitJoined());

  auto manager = std::make_shared<RecordingManager>();
  ASSERT_EQ(manager->InitJson(device_.c_str(), DirectConfig()), 1);
  manager->AddRecorder(0, out.path() + "/rec/" + gw_ + "_video1_%DT%T");
  const std::string stream = Unique("rx");
  ASSERT_EQ(manager->StartMediaPush(0, testsupport::TestbedValue("KELO_RTMP_URL") + "/" + stream), 1);

  RemoteImplRegistry& registry = manager->registry();
  ASSERT_EQ(registry.SubscribeStream(gw_, {1}, {0}, false, 2, 0), 0);
  ASSERT_EQ(registry.RtcStart(gw_, {1}), 0);
  ASSERT_TRUE(WaitUntil([&] { return registry.GetPublishedStreamIds(gw_) == Ints{1}; }, 10s));
  ASSERT_EQ(registry.RtcSubscribeVideo(gw_, 1), 0);
  registry.RtcSubscribeAudio(gw_);
  // A subscription whose answer came after the engine's time limit is made again: at least one.
  for (const char* track : {"track_video1", "track_audio0"}) {
    EXPECT_GE(Subscribes(track).size(), 1u) << "the room server saw no subscribe of " << track;
  }
  std::this_thread::sleep_for(4s);  // on purpose: four seconds of media recorded and pushed
  EXPECT_EQ(manager->StopMediaPush(0), 1);
  manager->Destroy();
  manager.reset();  // the recorder closes with its window's map

  const auto recorded = mediafixture::FilesStartingWith(out.path() + "/rec", gw_ + "_video1_");
  ASSERT_EQ(recorded.size(), 1u);
  const auto probe = mediafixture::ProbeFile(recorded[0]);
  ASSERT_TRUE(probe.ok);
  const int v = probe.index_of("h264");
  const int a = probe.index_of("opus");
  ASSERT_GE(v, 0);
  ASSERT_GE(a, 0);
  EXPECT_EQ(probe.streams[v].width, 1280);
  const auto vpts = probe.pts(v);
  EXPECT_GE(vpts.size(), 60u) << "two seconds of 30 fps at least";
  EXPECT_TRUE(std::is_sorted(vpts.begin(), vpts.end()));
  EXPECT_EQ(std::adjacent_find(vpts.begin(), vpts.end()), vpts.end()) << "repeated pts";
  EXPECT_GT(probe.count(a), 50);

  const std::string flv_dir = testsupport::TestbedValue("KELO_RTMP_RECORD_DIR");
  mediafixture::Probe pushed;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto files = mediafixture::FilesStartingWith(flv_dir, stream + "-");
        if (files.size() != 1) return false;
        pushed = mediafixture::ProbeFile(files[0]);
        return pushed.ok && !pushed.streams.empty() && pushed.count(0) >= 60;
      },
      10s));
  ASSERT_EQ(pushed.streams.size(), 1u) << "an RTMP push carries video only";
  EXPECT_EQ(pushed.streams[0].codec, "h264");
}

}  // namespace
}  // namespace serverlive
