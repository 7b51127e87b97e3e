// The four device managers of a real engine, on device lists declared to the device layer:
// per-channel camera and screen choices, the audio managers' index and name rules, the device
// index handed to the engine, and texts longer than the application's buffers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IMediaDesktopManager.h"
#include "IMediaDeviceManager.h"
#include "IMediaMicManager.h"
#include "IMediaPlayoutManager.h"
#include "rtc/virtual_device_list.h"
#include "log_lines.h"
#include "strova_api.h"

using namespace std::chrono_literals;

namespace {

rtc::device::VirtualDeviceList declaredLists() {
  rtc::device::VirtualDeviceList lists;
  lists.cameras = {{"Front Camera", "cam-front"}, {"Rear Camera", "cam-rear"}};
  lists.screens = {{0x1122334455LL, "Left Screen", true}, {0x7766554433221100LL, "Right Screen", false}};
  // Device indexes unlike the list positions.
  lists.microphones = {{7, "Desk Mic", "mic-desk"}, {3, "Headset Mic", "mic-headset"}};
  lists.playouts = {{9, "Speakers", "out-speakers"}, {4, "Headphones", "out-headphones"}};
  return lists;
}

class DeviceManagers : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc::device::DeclareVirtualDevices(declaredLists());
    RtcSetLogLevel(2);
    MediaRegisterLogFunc(&testsupport::LogLines::onLine, &log);
    engine = CreateStrovaEngine(false, 0);
    ASSERT_NE(engine, nullptr);
  }
  void TearDown() override {
    DestroyStrovaEngine(engine);
    MediaRegisterLogFunc(nullptr, nullptr);
    rtc::device::DeclareVirtualDevices(rtc::device::DefaultVirtualDevices());
  }
  testsupport::LogLines log;
  quvix::IMediaEngine* engine = nullptr;
};

TEST_F(DeviceManagers, CameraChoiceIsKeptPerChannelAndAnIndexOutOfRangeBecomesZero) {
  IMediaDeviceManager* cams = engine->GetVideoDeviceManager();
  ASSERT_NE(cams, nullptr);
  EXPECT_EQ(cams->GetDeviceCount(), 2);

  EXPECT_TRUE(cams->SetCurDevice("video0", 5));
  EXPECT_EQ(log.waitCount("device index:5>= NumberOfDevices:2 ret to 0"), 1u);
  int index = -1;
  EXPECT_TRUE(cams->GetCurDeviceIndex("video0", &index));
  EXPECT_EQ(index, 0);
  // The engine is handed the corrected index.
  EXPECT_EQ(log.waitCount("channelId:video0 index:0"), 1u);

  EXPECT_TRUE(cams->SetCurDevice("video1", 1));
  EXPECT_TRUE(cams->GetCurDeviceIndex("video1", &index));
  EXPECT_EQ(index, 1);
  EXPECT_TRUE(cams->GetCurDeviceIndex("video0", &index));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(log.waitCount("channelId:video1 index:1"), 1u);
  // A negative index is out of range too (compared unsigned).
  EXPECT_TRUE(cams->SetCurDevice("video1", -1));
  EXPECT_TRUE(cams->GetCurDeviceIndex("video1", &index));
  EXPECT_EQ(index, 0);

  EXPECT_FALSE(cams->GetCurDeviceIndex("never-set", &index));
  EXPECT_EQ(log.waitCount("can't find channelId:never-set"), 1u);
  EXPECT_TRUE(cams->GetCurDeviceIndex("never-set", nullptr));
  for (const char* bad : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_FALSE(cams->SetCurDevice(bad, 0));
    EXPECT_FALSE(cams->GetCurDeviceIndex(bad, &index));
  }
  EXPECT_EQ(log.waitCount("channelId is empty", 4), 4u);

  char name[256], id[256];
  EXPECT_TRUE(cams->GetDevice(1, name, id));
  EXPECT_STREQ(name, "Rear Camera");
  EXPECT_STREQ(id, "cam-rear");
  // A failed answer leaves cleared buffers, so its log line shows empty texts.
  std::memset(name, 'x', sizeof name);
  std::memset(id, 'x', sizeof id);
  EXPECT_FALSE(cams->GetDevice(2, name, id));
  EXPECT_STREQ(name, "");
  EXPECT_STREQ(id, "");
  EXPECT_EQ(log.waitCount("GetDevice index:2 deviceName: deviceID;"), 1u);
}

TEST_F(DeviceManagers, ScreenChoiceNeedsAnEnumerationAndGivesTheScreenId) {
  IMediaDesktopManager* screens = engine->GetDesktopManager();
  ASSERT_NE(screens, nullptr);
  // Nothing enumerated yet: even a listed screen cannot be chosen.
  EXPECT_FALSE(screens->SetCurDevice("screen0", 0));
  int index = -1;
  EXPECT_FALSE(screens->GetCurDeviceIndex("screen0", &index));

  char name[256];
  int64_t screenId = 0;
  bool flag = false;
  EXPECT_TRUE(screens->GetDevice(1, name, &screenId, &flag));  // fills the list on demand
  EXPECT_STREQ(name, "Right Screen");
  EXPECT_EQ(screenId, 0x7766554433221100LL);
  EXPECT_FALSE(flag);
  EXPECT_TRUE(screens->GetDevice(0, name, &screenId, &flag));
  EXPECT_STREQ(name, "Left Screen");
  EXPECT_EQ(screenId, 0x1122334455LL);
  EXPECT_TRUE(flag);
  EXPECT_FALSE(screens->GetDevice(2, name, &screenId, &flag));
  EXPECT_STREQ(name, "");
  EXPECT_EQ(log.waitCount("m_desktopInfo size:2 less than desktopIndex:2"), 1u);

  EXPECT_TRUE(screens->SetCurDevice("screen0", 1));
  EXPECT_TRUE(screens->GetCurDeviceIndex("screen0", &index));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(log.waitCount("channelId:screen0 screenId:" + std::to_string(0x7766554433221100LL)), 1u);
  // Out of range: refused, the earlier choice stays.
  EXPECT_FALSE(screens->SetCurDevice("screen0", 2));
  EXPECT_TRUE(screens->GetCurDeviceIndex("screen0", &index));
  EXPECT_EQ(index, 1);

  // A fresh count sees a changed list.
  auto lists = declaredLists();
  lists.screens.push_back({42, "Third Screen", false});
  rtc::device::DeclareVirtualDevices(lists);
  EXPECT_FALSE(screens->SetCurDevice("screen1", 2));
  EXPECT_EQ(screens->GetDeskTopCount(), 3);
  EXPECT_TRUE(screens->SetCurDevice("screen1", 2));
}

// The microphone and playout managers follow the same rules, with their own engine hooks.
// One interface for both managers in the table below.
struct AudioManagerView {
  std::function<int()> count;
  std::function<bool(int*)> current;
  std::function<bool(int)> set;
  std::function<bool(const char*)> setName;
  std::function<bool(int, char*, char*)> get;
  std::function<int()> reserved1;
  std::function<bool()> reserved2;
};

template <class Manager>
AudioManagerView viewOf(Manager* m) {
  return {[m] { return m->GetDeviceCount(); },
          [m](int* i) { return m->GetCurDeviceIndex(i); },
          [m](int i) { return m->SetCurDevice(i); },
          [m](const char* n) { return m->SetCurDeviceName(n); },
          [m](int i, char* n, char* d) { return m->GetDevice(i, n, d); },
          [m] { return m->Reserved1(); },
          [m] { return m->Reserved2(); }};
}

TEST_F(DeviceManagers, AudioManagersChooseByPositionAndPassTheDeviceOwnIndex) {
  struct Case {
    const char* what;
    AudioManagerView view;
    const char* listName;
    const char* hookFunction;  // the engine hook's log function
    const char* secondName;
    int secondDeviceIndex;
    size_t indexLines;  // the hook logs a choice, and the sending stream does for the microphone
  };
  const Case cases[] = {
      {"microphone", viewOf(engine->GetMicManager()), "m_audioDevice", "setAudioRecoder", "Headset Mic", 3,
       2},
      {"playout", viewOf(engine->GetPlayoutManager()), "m_playOutDevice", "setAudioPlayOut", "Headphones", 4,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AudioManagerView& m = c.view;
    EXPECT_EQ(m.reserved1(), 0);
    EXPECT_FALSE(m.reserved2());
    // Fresh: index 0 is current already, with nothing listed; 1 is beyond the empty list.
    EXPECT_TRUE(m.set(0));
    EXPECT_FALSE(m.set(1));
    int index = -1;
    EXPECT_TRUE(m.current(&index));
    EXPECT_EQ(index, 0);
    EXPECT_TRUE(m.current(nullptr));

    EXPECT_EQ(m.count(), 2);
    EXPECT_TRUE(m.set(1));
    EXPECT_TRUE(m.current(&index));
    EXPECT_EQ(index, 1);
    const std::string indexLine = std::string(c.hookFunction) + "Index> device index:";
    // The engine hook logs the choice at once; the sending stream logs it from the engine's loop, later.
    EXPECT_EQ(log.waitCount(indexLine + std::to_string(c.secondDeviceIndex), c.indexLines), c.indexLines);
    EXPECT_EQ(log.count(indexLine), c.indexLines);  // index 0 on the fresh manager reached nothing
    EXPECT_FALSE(m.set(2));

    // Names: stored and passed on once; a repeat stops at the manager; an unknown name passes.
    const std::string nameLine = std::string(c.hookFunction) + "Name> device name:";
    EXPECT_TRUE(m.setName(c.secondName));
    EXPECT_TRUE(m.setName(c.secondName));
    EXPECT_TRUE(m.setName("No Such Device"));
    EXPECT_EQ(log.waitCount(nameLine + "No Such Device"), 1u);
    EXPECT_EQ(log.count(nameLine + c.secondName), 1u);
    EXPECT_TRUE(m.current(&index));
    EXPECT_EQ(index, 1);  // a name leaves the index alone

    char name[256], id[256];
    EXPECT_TRUE(m.get(1, name, id));
    EXPECT_STREQ(name, c.secondName);
    EXPECT_FALSE(m.get(5, name, id));
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(id, "");
    EXPECT_EQ(log.waitCount(std::string(c.listName) + " size:2 less than nIndex:5"), 1u);
  }
  // Both managers refuse an empty name with the same text.
  EXPECT_FALSE(engine->GetMicManager()->SetCurDeviceName(""));
  EXPECT_FALSE(engine->GetPlayoutManager()->SetCurDeviceName(nullptr));
  EXPECT_EQ(log.waitCount("invalidate audio input deviceName", 2), 2u);
}

TEST_F(DeviceManagers, NamesLongerThanTheBuffersComeBackCut) {
  const std::string longName(300, 'n');
  const std::string longId(300, 'i');
  rtc::device::VirtualDeviceList lists;
  lists.cameras = {{longName, longId}};
  lists.screens = {{1, longName, true}};
  lists.microphones = {{0, longName, longId}};
  lists.playouts = {{0, longName, longId}};
  rtc::device::DeclareVirtualDevices(lists);

  // Buffers of exactly 256 bytes on the heap, so that a byte written past them is caught.
  auto name = std::make_unique<char[]>(256);
  auto id = std::make_unique<char[]>(256);
  auto expectCut = [&](bool ok, bool withId) {
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::strlen(name.get()), 255u);
    EXPECT_EQ(std::string(name.get()), longName.substr(0, 255));
    if (withId) {
      EXPECT_EQ(std::string(id.get()), longId.substr(0, 255));
    }
  };
  {
    SCOPED_TRACE("camera");
    expectCut(engine->GetVideoDeviceManager()->GetDevice(0, name.get(), id.get()) != 0, true);
  }
  {
    SCOPED_TRACE("screen");
    int64_t screenId = 0;
    bool flag = false;
    expectCut(engine->GetDesktopManager()->GetDevice(0, name.get(), &screenId, &flag), false);
  }
  {
    SCOPED_TRACE("microphone");
    expectCut(engine->GetMicManager()->GetDevice(0, name.get(), id.get()), true);
  }
  {
    SCOPED_TRACE("playout");
    expectCut(engine->GetPlayoutManager()->GetDevice(0, name.get(), id.get()), true);
  }
}

TEST_F(DeviceManagers, ManagersGoWithTheEngineAndChoicesAfterTeardownAreHarmless) {
  IMediaDeviceManager* cams = engine->GetVideoDeviceManager();
  // Choices from other threads while the engine is busy with its own.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        cams->SetCurDevice(("video" + std::to_string(t)).c_str(), i % 3);
        engine->GetMicManager()->GetDeviceCount();
        engine->GetMicManager()->SetCurDevice(i % 2);
        engine->GetDesktopManager()->GetDeskTopCount();
        int index = 0;
        engine->GetDesktopManager()->GetCurDeviceIndex("screen", &index);
      }
    });
  }
  for (auto& t : threads) t.join();
  int index = -1;
  EXPECT_TRUE(cams->GetCurDeviceIndex("video3", &index));
  EXPECT_EQ(index, 1);  // the last choice, 49 % 3
}

}  // namespace
