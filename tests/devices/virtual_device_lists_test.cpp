// Device lists declared to the device layer, opened over a connection pair in this process: the
// chosen camera's and screen's pictures arrive at the far end carrying their identity, the
// preview shows the chosen camera, and audio devices open by their own device index.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "time_scale.h"
#include "identity_mark.h"
#include "media_pair.h"
#include "rtc/device_info.h"
#include "rtc/virtual_device_list.h"

using namespace std::chrono_literals;
using namespace mediatest;

namespace {

// List positions and device indexes differ on purpose: position 1 of the microphones holds index
// 3, and position 1 of the playouts holds index 4. The tests below rely on this order and these
// numbers, so change both together.
rtc::device::VirtualDeviceList declaredLists() {
  rtc::device::VirtualDeviceList lists;
  lists.cameras = {{"Front Camera", "cam-front"}, {"Rear Camera", "cam-rear"}};
  lists.screens = {{11, "Left Screen", true}, {22, "Right Screen", false}};
  lists.microphones = {{7, "Desk Mic", "mic-desk"}, {3, "Headset Mic", "mic-headset"}};
  lists.playouts = {{9, "Speakers", "out-speakers"}, {4, "Headphones", "out-headphones"}};
  return lists;
}

class VirtualDeviceLists : public ::testing::Test {
 protected:
  // The declaration outlives a test, hence the default lists put back in TearDown for whatever
  // runs next in the process.
  void SetUp() override { rtc::device::DeclareVirtualDevices(declaredLists()); }
  void TearDown() override { rtc::device::DeclareVirtualDevices(rtc::device::DefaultVirtualDevices()); }
};

// Waits for at least n decoded pictures of that width at the far end and returns their marks.
std::map<uint32_t, int> marksAtFarEnd(Side& side, int width, int n) {
  std::map<uint32_t, int> marks;
  side.WaitFor(10s, [&] {
    // The predicate can run several times over the same growing picture list, so it counts afresh;
    // without the clear, earlier pictures would be counted twice.
    marks.clear();
    int seen = 0;
    for (const auto& pic : side.pictures) {
      // Width tells the sources apart, as camera and screen pictures collect in the same list.
      // Empty pictures have no luma to read.
      if (pic.width != width || pic.data.empty()) continue;
      // At width 640 the mark's blocks are 20 pixels wide, so its bits are sampled on row 30 at
      // columns 10, 30 and so on to 150.
      ++marks[devicetest::ReadIdentityMark(pic.data.data(), pic.width, pic.height)];
      ++seen;
    }
    return seen >= n;
  });
  // A timeout is not signalled here: the partial counts are returned, and the caller's minimum
  // fails on them.
  return marks;
}

TEST_F(VirtualDeviceLists, ChosenCameraAndScreenReachTheFarEndWithTheirPicture) {
  auto cams = rtc::VideoDeviceInfo::CreateDeviceInfo();
  ASSERT_EQ(cams->NumberOfDevices(), 2u);
  char name[256], id[256];
  ASSERT_EQ(cams->GetDeviceName(1, name, sizeof name, id, sizeof id), 0);
  EXPECT_STREQ(name, "Rear Camera");
  EXPECT_STREQ(id, "cam-rear");
  EXPECT_NE(cams->GetDeviceName(2, name, sizeof name, id, sizeof id), 0);

  MediaPair p;
  // Set before connecting, so that pictures are kept from the first one; marksAtFarEnd counts what
  // is kept.
  p.sb.keep_pictures = true;
  ASSERT_TRUE(p.Connect());
  std::promise<std::pair<int, std::string>> opened;
  ASSERT_EQ(p.a->StartCamera(kVideoSsrc, "cam-rear",
                             [&](int code, const std::string& device, rtc::VideoResolution) {
                               opened.set_value({code, device});
                             }),
            0);
  EXPECT_EQ(opened.get_future().get(), std::make_pair(0, std::string("cam-rear")));
  auto marks = marksAtFarEnd(p.sb, 640, 10);
  // At least the ten waited for (a loaded run lets more in before the wait reads them), all the
  // chosen camera's.
  EXPECT_GE(marks[rtc::device::kCameraMarkBase + 1], 10);
  // The lookup above inserts a zero entry for an absent mark, so pictures of the first camera
  // alone would give size 2 and fail here too.
  EXPECT_EQ(marks.size(), 1u) << "pictures of another camera arrived";

  std::vector<rtc::DesktopDeviceInfo::DeviceName> screens;
  ASSERT_EQ(rtc::DesktopDeviceInfo::DesktopDevices(&screens), 0);
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[1].id, 22);
  EXPECT_EQ(screens[1].name, "Right Screen");
  // The screen is chosen by its position in the list, 1, not by its id, 22.
  ASSERT_EQ(p.a->StartDesktopCapture(kVideoSsrc, 1), 0);
  // Width 1280 leaves out the 640-wide camera pictures received earlier.
  marks = marksAtFarEnd(p.sb, 1280, 5);
  EXPECT_GE(marks[rtc::device::kScreenMarkBase + 1], 5);
  EXPECT_EQ(marks.size(), 1u) << "pictures of another screen arrived";
  // Two screens are declared, so position 2 is the first one past the end.
  EXPECT_NE(p.a->StartDesktopCapture(kVideoSsrc, 2), 0);
}

TEST_F(VirtualDeviceLists, PreviewShowsTheNamedCamera) {
  std::promise<uint32_t> mark;
  std::atomic<bool> once{false};
  int window = 0;
  ASSERT_EQ(rtc::device::StartCameraPreview(
                "Front Camera", &window,
                [&](const std::string&, rtc::VideoFrame& f) {
                  // The callback may run for many frames, but a promise takes one value and throws
                  // on a second; the exchange lets just the first frame through.
                  if (!once.exchange(true))
                    mark.set_value(devicetest::ReadIdentityMark(f.data, f.width, f.height));
                },
                {320, 240}, nullptr),
            0);
  auto future = mark.get_future();
  ASSERT_EQ(future.wait_for(testsupport::Scaled(5s)), std::future_status::ready);
  EXPECT_EQ(future.get(), rtc::device::kCameraMarkBase + 0);
  EXPECT_EQ(rtc::device::StopCameraPreview("Front Camera"), 0);
  EXPECT_NE(rtc::device::StartCameraPreview("Test Pattern Camera", &window, nullptr, {320, 240}, nullptr), 0)
      << "the default camera is no longer listed";
  // The expectation above does not end the test, so a preview that started against it is still
  // stopped.
  rtc::device::StopCameraPreview("Test Pattern Camera");
}

TEST_F(VirtualDeviceLists, AudioDevicesOpenByTheirOwnDeviceIndexOrName) {
  auto audio = rtc::AudioDeviceInfo::CreateDeviceInfo();
  std::vector<rtc::AudioDeviceRecord> mics, outs;
  audio->RecordingDevices(&mics);
  audio->PlayoutDevices(&outs);
  ASSERT_EQ(mics.size(), 2u);
  EXPECT_EQ(mics[1].index, 3);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[1].index, 4);

  MediaPair p;
  ASSERT_TRUE(p.Connect());
  using Open = std::function<int(rtc::DeviceOpenCallback)>;
  struct Case {
    const char* what;
    Open open;
    int code;              // 0 opened, else refused
    const char* reported;  // device text of the completion
  };
  // The refused numbers, 1 and 0, are valid list positions but no device's index, which catches a
  // lookup by position. A refusal reports the requested number as text; a success reports the
  // device name, even when opened by id.
  const Case cases[] = {
      {"microphone by index 3",
       [&](rtc::DeviceOpenCallback cb) { return p.a->StartAudioRecordingByIndex(3, cb); }, 0, "Headset Mic"},
      {"microphone by position 1",
       [&](rtc::DeviceOpenCallback cb) { return p.a->StartAudioRecordingByIndex(1, cb); },
       rtc::kRtcErrorInvalidArgument, "1"},
      {"microphone by id",
       [&](rtc::DeviceOpenCallback cb) { return p.a->StartAudioRecordingByName("mic-desk", cb); }, 0,
       "Desk Mic"},
      {"playout by index 4", [&](rtc::DeviceOpenCallback cb) { return p.a->StartAudioPlayoutByIndex(4, cb); },
       0, "Headphones"},
      {"playout by index 0", [&](rtc::DeviceOpenCallback cb) { return p.a->StartAudioPlayoutByIndex(0, cb); },
       rtc::kRtcErrorInvalidArgument, "0"},
      {"playout by name",
       [&](rtc::DeviceOpenCallback cb) { return p.a->StartAudioPlayoutByName("Speakers", cb); }, 0,
       "Speakers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<std::pair<int, std::string>> done;
    // The outcome is checked twice, as return value and through the callback, so a refused open
    // must also complete its callback.
    const int result = c.open([&](int code, const std::string& device, int, int) {
      done.set_value({code, device});
    });
    EXPECT_EQ(result, c.code);
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(testsupport::Scaled(5s)), std::future_status::ready);
    EXPECT_EQ(future.get(), std::make_pair(c.code, std::string(c.reported)));
  }
}

}  // namespace
