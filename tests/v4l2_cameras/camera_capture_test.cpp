// V4L2 cameras without a kernel driver: the camera list over real device folders (empty,
// unreadable, holding nodes that are not cameras) and over described nodes; pictures captured
// from a file-backed fake of the device layer in each format, at the far end of a connection and
// in the preview; and a camera unplugged while it captures.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "fake_camera.h"
#include "media_pair.h"
#include "nodrix_log.h"
#include "pixel_convert.h"
#include "rtc/device_info.h"
#include "rtc/virtual_device_list.h"
#include "sanitizer.h"
#include "temp_dir.h"
#include "v4l2/v4l2_cameras.h"
#include "v4l2/v4l2_capture.h"
#include "v4l2/v4l2_io.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using namespace mediatest;
using cameratest::FakeNode;
using cameratest::FakeV4l2;
using testsupport::WaitUntil;

namespace {

constexpr uint32_t YUYV = V4L2_PIX_FMT_YUYV, MJPG = V4L2_PIX_FMT_MJPEG, NV12 = V4L2_PIX_FMT_NV12;

// A test draws this once and uses it twice: as what the fake camera shows and as the reference a
// received picture is measured against.
std::vector<uint8_t> Picture(int w, int h) {
  std::vector<uint8_t> p(nodrix::I420Size(w, h));
  nodrix::DrawTestPattern(p.data(), w, h, 7, 0);
  return p;
}

// Names and ids of the camera list the library hands out.
std::vector<std::pair<std::string, std::string>> CameraList() {
  // Order is kept and a device whose name lookup fails is left out, so comparing whole lists
  // catches a wrong order, a missing camera and an extra one alike.
  auto cams = rtc::VideoDeviceInfo::CreateDeviceInfo();
  std::vector<std::pair<std::string, std::string>> out;
  for (uint32_t i = 0; i < cams->NumberOfDevices(); ++i) {
    char name[256], id[256];
    if (cams->GetDeviceName(i, name, sizeof name, id, sizeof id) == 0) out.emplace_back(name, id);
  }
  return out;
}

// An empty file gives the folder scan a name to find; what the node answers comes from
// FakeV4l2::AddNode under the same path. Tests that list cameras need both, tests that open a
// CameraSource by its path need only AddNode.
void Touch(const std::string& path) { testsupport::WriteWholeFile(path, ""); }

// Points the library at a temporary folder in place of /dev for one test. The folder, the device
// layer and the log delegate are settings of the whole process. A test's FakeV4l2 is a local of
// its body and is gone before TearDown runs, so whatever captures from it must end inside the
// body.
class Cameras : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc::PeerConnectionInterface::RegisterLogDelegate(&testsupport::CollectNodrixLog);
    nodrix::v4l2::SetDeviceFolder(dir.path());
  }
  // Puts back each setting a test may have changed, or the next test would start with this one's
  // fake and folder.
  void TearDown() override {
    nodrix::v4l2::SetIo(nullptr);
    nodrix::v4l2::SetDeviceFolder("/dev");
    rtc::PeerConnectionInterface::RegisterLogDelegate(nullptr);
  }
  testsupport::TempDir dir;
};

// Filesystem checks made as an unprivileged user on this thread (root passes every permission check).
class AsNobody {
 public:
  // On Linux, moving the filesystem uid away from 0 takes the capabilities that override file
  // permissions from the calling thread. The effective uid stays 0, which is what lets the
  // destructor move back. Without root nothing is changed, as permissions then apply anyway.
  AsNobody() : root_(geteuid() == 0) {
    if (root_) {
      setfsgid(65534);
      setfsuid(65534);
    }
  }
  // Must run on the thread that constructed the object, since the filesystem ids belong to a
  // thread and not to the process.
  ~AsNobody() {
    if (root_) {
      setfsuid(0);
      setfsgid(0);
    }
  }

 private:
  const bool root_;
};

TEST_F(Cameras, FoldersWithoutCamerasListTheVirtualCameraOnly) {
  const auto virtual_only =
      std::vector<std::pair<std::string, std::string>>{{"Test Pattern Camera", "nodrix-camera-0"}};
  {
    SCOPED_TRACE("empty folder");
    EXPECT_TRUE(nodrix::v4l2::ListCameras().empty());
    EXPECT_EQ(CameraList(), virtual_only);
  }
  {
    SCOPED_TRACE("nodes that are no cameras");
    Touch(dir.File("video0"));                                               // a regular file
    ASSERT_EQ(mkdir(dir.File("video1").c_str(), 0700), 0);                   // a folder
    ASSERT_EQ(mkfifo(dir.File("video2").c_str(), 0600), 0);                  // a FIFO: must not block
    ASSERT_EQ(symlink("/nonexistent-kelo", dir.File("video3").c_str()), 0);  // dangling
    // Names without a number after "video" are not taken for nodes at all: videoX gets no log line
    // below, while video0 to video3 get one each.
    Touch(dir.File("videoX"));
    Touch(dir.File("video"));
    EXPECT_TRUE(nodrix::v4l2::ListCameras().empty());
    EXPECT_EQ(CameraList(), virtual_only);
    // Each node is named once in the log, however often the cameras are listed.
    for (const char* node : {"video0", "video1", "video2", "video3"}) {
      // Two listings have run by now, the direct one and the one in CameraList, so a count of 1
      // shows that a repeat adds no line.
      EXPECT_EQ(testsupport::NodrixLogLinesWith("camera " + dir.File(node) + " left out"), 1u) << node;
    }
    EXPECT_EQ(testsupport::NodrixLogLinesWith("videoX"), 0u);
  }
  {
    SCOPED_TRACE("unreadable folder");
    const std::string locked = dir.File("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    // Created before the chmod, because with mode 0 on the folder a user other than root could no
    // longer put a file in it.
    Touch(locked + "/video0");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    nodrix::v4l2::SetDeviceFolder(locked);
    {
      AsNobody nobody;
      EXPECT_TRUE(nodrix::v4l2::ListCameras().empty());
      EXPECT_EQ(CameraList(), virtual_only);
    }
    EXPECT_EQ(testsupport::NodrixLogLinesWith("camera " + locked +
                                              " left out: folder cannot be read: Permission denied"),
              1u);
    // Comes after the AsNobody scope, since changing the mode takes the owner's identity. Without
    // it a user other than root could not remove video0 from the folder afterwards.
    chmod(locked.c_str(), 0700);
  }
  {
    SCOPED_TRACE("this machine's /dev");
    nodrix::v4l2::SetDeviceFolder("/dev");
    // What is plugged into the machine is unknown, so only the form of the paths is checked; a
    // machine without cameras passes too.
    for (const auto& c : nodrix::v4l2::ListCameras()) EXPECT_EQ(c.path.rfind("/dev/video", 0), 0u) << c.path;
  }
}

TEST_F(Cameras, OnlyStreamingCaptureNodesAreListedInTheirNumberOrderBeforeTheVirtualOnes) {
  FakeV4l2 fake(dir.path());
  nodrix::v4l2::SetIo(&fake);
  // A row with caps 0 becomes a streaming capture device in AddNode. The rows not listed lack
  // video capture (video3, video5), lack streaming (video4) or answer with an error (video6,
  // video7).
  struct Node {
    const char* name;
    FakeNode node;
    bool listed;
  } nodes[] = {
      {"video10", {"Second Camera", 0, 0, 0, {{YUYV, 640, 480, 30}}}, true},
      {"video2", {"First Camera", 0, 0, 0, {{MJPG, 1280, 720, 30}}}, true},
      {"video3", {"First Camera metadata", V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, 0, 0, {}}, false},
      {"video4", {"Read-only grabber", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE, 0, 0, {}}, false},
      {"video5", {"Encoder output", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING, 0, 0, {}}, false},
      {"video6", {"Locked Camera", 0, EACCES, 0, {}}, false},
      {"video7", {"Silent node", 0, 0, ENOTTY, {}}, false},
  };
  for (auto& n : nodes) {
    Touch(dir.File(n.name));
    fake.AddNode(dir.File(n.name), n.node);
  }
  // video10 is added before video2 and also sorts before it as text, so neither of those orders
  // gives this list; comparing 2 with 10 as numbers does.
  EXPECT_EQ(CameraList(),
            (std::vector<std::pair<std::string, std::string>>{{"First Camera", dir.File("video2")},
                                                              {"Second Camera", dir.File("video10")},
                                                              {"Test Pattern Camera", "nodrix-camera-0"}}));
  for (const auto& n : nodes) {
    if (!n.listed) {
      EXPECT_EQ(testsupport::NodrixLogLinesWith("camera " + dir.File(n.name) + " left out"), 1u) << n.name;
    }
  }
  EXPECT_EQ(testsupport::NodrixLogLinesWith(dir.File("video6") + " left out: Permission denied"), 1u);
}

TEST_F(Cameras, EachFormatArrivesAsTheCamerasPicture) {
  FakeV4l2 fake(dir.path());
  nodrix::v4l2::SetIo(&fake);
  const int w = 640, h = 480;
  const auto picture = Picture(w, h);
  fake.SetPicture(picture);
  // min_psnr 0 leaves out the comparison. For the 1280x720 case the fake's 640x480 picture has the
  // wrong size and Encode sends flat grey instead, so that case checks the chosen format and the
  // delivery of a picture only.
  struct Case {
    const char* what;
    std::vector<nodrix::v4l2::FormatOption> offered;
    uint32_t expected;
    double min_psnr;
  } cases[] = {
      {"YUYV", {{YUYV, w, h, 30}}, YUYV, 40},
      {"NV12", {{NV12, w, h, 30}, {YUYV, w, h, 30}}, NV12, 40},
      {"MJPEG", {{MJPG, w, h, 30}}, MJPG, 40},
      {"MJPEG at 720p scaled down", {{MJPG, 1280, 720, 30}}, MJPG, 0},
  };
  int node = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a node of its own, video0 to video3, so the formats of one case cannot be
    // offered in another.
    const std::string path = dir.File("video" + std::to_string(node++));
    fake.AddNode(path, {"Fake", 0, 0, 0, c.offered});
    std::string error;
    auto source = nodrix::v4l2::CameraSource::Open(path, w, h, 30, &error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->format().fourcc, c.expected);
    // Holds a picture of the wanted 640x480 in every case, also when the camera delivers 1280x720,
    // so the source has to scale before it writes here.
    std::vector<uint8_t> got(picture.size());
    int64_t ts = -1;
    std::string reason;
    nodrix::PictureSource::Result r = nodrix::PictureSource::kNone;
    // kNone means that no picture has come yet, so the source is asked up to 50 times. A lost
    // camera ends the loop as well and fails the check after it.
    for (int i = 0; i < 50 && r == nodrix::PictureSource::kNone; ++i)
      r = source->Next(i, got.data(), &ts, &reason);
    ASSERT_EQ(r, nodrix::PictureSource::kPicture);
    EXPECT_GE(ts, 0);
    if (c.min_psnr > 0) {
      const double psnr = Psnr(picture.data(), got.data(), picture.size());
      EXPECT_GE(psnr, c.min_psnr);
      std::printf("[ figures  ] %s %dx%d: %.1f dB\n", c.what, w, h, psnr);
    }
  }
}

TEST_F(Cameras, AReaderSlowerThanTheCameraGetsTheNewestPictureAndBadPicturesAreSkipped) {
  FakeV4l2 fake(dir.path());
  nodrix::v4l2::SetIo(&fake);
  fake.SetPicture(Picture(320, 240));
  // Frames 0, 5, 10 and so on now carry a line of text in place of a JPEG, so the very first frame
  // is already a bad one.
  fake.SetBadEvery(5);
  const std::string path = dir.File("video0");
  fake.AddNode(path, {"Fast Camera", 0, 0, 0, {{MJPG, 320, 240, 120}}});
  std::string error;
  auto source = nodrix::v4l2::CameraSource::Open(path, 320, 240, 120, &error);
  ASSERT_TRUE(source) << error;
  std::vector<uint8_t> got(nodrix::I420Size(320, 240));
  int pictures = 0;
  for (int i = 0; i < 40; ++i) {
    int64_t ts;
    std::string reason;
    const auto r = source->Next(i, got.data(), &ts, &reason);
    ASSERT_NE(r, nodrix::PictureSource::kLost) << reason;
    // A read without a picture is tolerated and just not counted; only a loss stops the test.
    pictures += r == nodrix::PictureSource::kPicture;
    std::this_thread::sleep_for(25ms);  // on purpose: three frames arrive between two reads
  }
  // Every read drained the queue and gave the buffers back: the camera never ran dry. (Under a
  // sanitizer on a loaded machine a read now and then comes before the next picture is due.)
  EXPECT_GE(pictures, testsupport::UnderSanitizer() ? 20 : 25);
  // 40 reads that took one frame each would reach 40 at most, so 80 shows that a read takes
  // several frames off the queue.
  EXPECT_GE(fake.dequeued(), 80u);
  // The fake counts a buffer that is given back twice or that does not exist.
  EXPECT_EQ(fake.wrong_queues(), 0);

  // A camera that has a new picture in every buffer given back still lets each read return.
  const std::string endless = dir.File("video1");
  fake.SetBadEvery(0);
  // At this rate about 1000 frames fall due each millisecond, so a buffer given back is filled
  // again at once. A read that went on until the queue was empty would not come to an end.
  fake.AddNode(endless, {"Endless Camera", 0, 0, 0, {{YUYV, 320, 240, 1000000}}});
  // The new source opens while the old one still holds video0; the two do not disturb each other
  // because each open has its own region of the fake's file.
  source = nodrix::v4l2::CameraSource::Open(endless, 320, 240, 30, &error);
  ASSERT_TRUE(source) << error;
  for (int i = 0; i < 10; ++i) {
    int64_t ts;
    std::string reason;
    EXPECT_EQ(source->Next(i, got.data(), &ts, &reason), nodrix::PictureSource::kPicture);
  }
  EXPECT_EQ(fake.wrong_queues(), 0);
}

TEST_F(Cameras, AStreamingCameraReachesTheFarEndAndItsUnplugEndsTheCaptureWithDeviceLost) {
  FakeV4l2 fake(dir.path());
  nodrix::v4l2::SetIo(&fake);
  const auto picture = Picture(640, 480);
  fake.SetPicture(picture);
  const std::string path = dir.File("video0");
  Touch(path);
  // Only the 640x480 option matches the size of the fake's picture. Captured at 1280x720 the
  // camera would send flat grey, which the comparison at the far end would show.
  fake.AddNode(path, {"Desk Camera", 0, 0, 0, {{YUYV, 640, 480, 30}, {MJPG, 1280, 720, 30}}});
  ASSERT_EQ(CameraList().front(), std::make_pair(std::string("Desk Camera"), path));

  MediaPair p;
  p.sb.keep_pictures = true;
  ASSERT_TRUE(p.Connect());
  std::mutex mu;
  // Collects each call of the open callback in order: first the result of the opening, later the
  // loss. The callback and the test both take mu before touching it.
  std::vector<std::pair<int, rtc::VideoResolution>> opens;
  ASSERT_EQ(p.a->StartCamera(kVideoSsrc, "Desk Camera",
                             [&](int code, const std::string& device, rtc::VideoResolution r) {
                               EXPECT_EQ(device, "Desk Camera");
                               std::lock_guard<std::mutex> lock(mu);
                               opens.emplace_back(code, r);
                             }),
            0);
  // Encoded and decoded at the far end, the camera's picture.
  ASSERT_TRUE(p.sb.WaitFor(15s, [&] { return p.sb.pictures.size() >= 20; }));
  {
    std::lock_guard<std::mutex> lock(p.sb.mu);
    const auto& last = p.sb.pictures.back();
    ASSERT_EQ(last.width, 640);
    const double psnr = Psnr(picture.data(), last.data.data(), picture.size());
    // Lower than the 40 dB asked of a picture read straight from the source, because lossy video
    // coding lies in between here.
    EXPECT_GE(psnr, 30.0);
    std::printf("[ figures  ] camera at the far end: %.1f dB\n", psnr);
  }

  // From now on the fake answers waiting and dequeuing with ENODEV and a new open with ENOENT. The
  // touched file stays in the folder, so the later listing has to drop the camera because it
  // cannot be opened.
  fake.Unplug(path);
  const auto lost = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return opens.size() >= 2;
  };
  WaitUntil(lost, 10s);
  {
    std::lock_guard<std::mutex> lock(mu);
    // Fails both when the loss was not reported within the 10 seconds and when it was reported
    // more than once.
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].first, 0);
    EXPECT_EQ(opens[0].second.width, 640);
    EXPECT_EQ(opens[1].first, rtc::kRtcErrorDeviceLost);
  }
  EXPECT_EQ(testsupport::NodrixLogLinesWith("camera Desk Camera of ssrc " + std::to_string(kVideoSsrc) +
                                            " lost, capture ended: No such device"),
            1u);
  // No picture is sent after the loss. On purpose: pictures already on their way land, then time for
  // pictures that must not come.
  std::this_thread::sleep_for(300ms);
  const int stat = p.sa.frame_stats.load();
  // At 30 frames a second a capture that went on would have made about 15 more pictures in this
  // time.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.sa.frame_stats.load(), stat);
  // The unplugged camera is gone from the list, and the virtual camera opens on the same track.
  EXPECT_EQ(CameraList(),
            (std::vector<std::pair<std::string, std::string>>{{"Test Pattern Camera", "nodrix-camera-0"}}));
  // A promise takes one value only, so this opening must report exactly one result.
  std::promise<int> virtual_open;
  ASSERT_EQ(p.a->StartCamera(
                kVideoSsrc, "Test Pattern Camera",
                [&](int code, const std::string&, rtc::VideoResolution) { virtual_open.set_value(code); }),
            0);
  EXPECT_EQ(virtual_open.get_future().get(), 0);
  // The count was just shown to stand still at stat, so any change now comes from the virtual
  // camera.
  WaitUntil([&] { return p.sa.frame_stats.load() != stat; }, 10s);
  EXPECT_GT(p.sa.frame_stats.load(), stat);
}

TEST_F(Cameras, ThePreviewShowsTheCameraAndEndsWithDeviceLostWhenItIsUnplugged) {
  FakeV4l2 fake(dir.path());
  nodrix::v4l2::SetIo(&fake);
  const auto picture = Picture(320, 240);
  fake.SetPicture(picture);
  const std::string path = dir.File("video0");
  Touch(path);
  fake.AddNode(path, {"Desk Camera", 0, 0, 0, {{NV12, 320, 240, 30}}});
  std::atomic<int> frames{0};
  std::atomic<double> psnr{0};
  std::mutex mu;
  std::vector<int> codes;
  void* window = reinterpret_cast<void*>(0x7101);
  // The preview ends before the fake device goes, also when an assertion below fails.
  struct StopPreview {
    std::string path;
    // Declared after the fake and after all that the callbacks hold by reference, so it is
    // destroyed first, while those still exist.
    ~StopPreview() { rtc::device::StopCameraPreview(path); }
  } stop_preview{path};
  // The preview is given the camera's id, which is the node's path, whereas StartCamera in the
  // test above takes its name.
  ASSERT_EQ(rtc::device::StartCameraPreview(
                path, window,
                [&](const std::string&, rtc::VideoFrame& f) {
                  // Stored before the count goes up, so whoever sees five frames also finds the
                  // value of a delivered picture and not the initial 0.
                  psnr = Psnr(picture.data(), f.data, picture.size());
                  ++frames;
                },
                {320, 240},
                [&](int code, const std::string&, rtc::VideoResolution) {
                  std::lock_guard<std::mutex> lock(mu);
                  codes.push_back(code);
                }),
            0);
  WaitUntil([&] { return frames >= 5; }, 10s);
  EXPECT_GE(frames.load(), 5);
  EXPECT_GE(psnr.load(), 40.0);
  fake.Unplug(path);
  WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return codes.size() >= 2;
      },
      10s);
  {
    std::lock_guard<std::mutex> lock(mu);
    // The whole sequence is compared: one successful opening, then one loss, and nothing in
    // between or after.
    EXPECT_EQ(codes, (std::vector<int>{0, rtc::kRtcErrorDeviceLost}));
  }
  EXPECT_EQ(testsupport::NodrixLogLinesWith("camera preview ended, device:" + path + " lost: No such device"),
            1u);
}

}  // namespace
