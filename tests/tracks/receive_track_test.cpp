// Receive tracks on a stream answering the media-source program's offer (its video ssrc 1000
// and tone audio ssrc 2000), and the microphone track's device choice: rendering into declared
// windows, playout into the null playout device, device-open reports.
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "far_end.h"
#include "rtc/device_info.h"
#include "rtc/render_sink.h"
#include "stream/SendStream.h"
#include "temp_dir.h"
#include "tone_reading.h"
#include "track/AudioMicTrack.h"
#include "track/AudioTrack.h"
#include "track/VideoTrack.h"
#include "wait_until.h"

using namespace tracktest;

namespace {

constexpr uint32_t kFarVideo = 1000, kFarAudio = 2000;

// H.264 for the far end to stream: seconds of 640x360 at 30 fps.
std::string MakeH264(const testsupport::TempDir& dir, int seconds) {
  const std::string path = dir.File("far.h264");
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=30 -frames:v " +
                          std::to_string(seconds * 30) +
                          " -c:v libx264 -preset veryfast -bf 0 -g 30 -pix_fmt yuv420p -f h264 '" + path +
                          "'";
  return std::system(cmd.c_str()) == 0 ? path : "";
}

uint64_t SinkFrames(void* window) {
  rtc::render::SinkSnapshot snap;
  return rtc::render::GetSink(window, &snap) ? snap.frames : 0;
}

TEST(ReceiveTrackTest, VideoTrackRendersIntoItsWindowWithItsSettingsAndStopsWhenDestroyed) {
  testsupport::TempDir dir;
  const std::string file = MakeH264(dir, 5);
  ASSERT_FALSE(file.empty());
  EngineHost host;
  FarEnd far;
  ASSERT_TRUE(far.ready());
  auto stream = std::make_shared<strova::BaseStream>("user-b", host.engine.get());
  stream->setStreamConfig(strova::StreamConfig{});
  ASSERT_TRUE(stream->createPeerConnection(far.Config()));
  auto track = std::make_shared<strova::VideoTrack>(kMediaChannelVideo, "user-b", "video0", stream.get());
  EXPECT_NE(track->getTrackId(), "video0");  // its own id; the connection still gets the channel id
  track->startTrack();

  // Settings given before the ssrc wait for it.
  int window = 0;
  rtc::render::ResetSink(&window);  // a window of an earlier run may have had this address
  rtc::render::SetWindowSize(&window, 320, 240);
  track->startPreview(&window);
  RenderParam rp{2, 3, 1, 0, 0};
  track->setRenderParam(rp);
  EXPECT_EQ(track->renderParam().width, 0);
  ASSERT_TRUE(far.Offer(*stream));
  track->setSsrc(kFarVideo);
  EXPECT_EQ(track->renderParam().rotation, 180);
  EXPECT_EQ(track->renderParam().width, 320);
  EXPECT_EQ(track->renderParam().height, 240);

  far.process().Send("file " + file);
  testsupport::WaitUntil([&] { return SinkFrames(&window) >= 20; }, 10s, 50ms);
  rtc::render::SinkSnapshot snap;
  ASSERT_TRUE(rtc::render::GetSink(&window, &snap));
  EXPECT_GE(snap.frames, 20u);
  EXPECT_EQ(snap.ssrc, kFarVideo);
  EXPECT_FALSE(snap.local);
  EXPECT_EQ(snap.param.rotation, 180);
  EXPECT_EQ(snap.param.fill_mode, 3);
  EXPECT_EQ(snap.param.mirror_type, 1);

  // An unknown rotation code keeps 180 and still applies the other fields.
  RenderParam keep{7, 2, 2, 1, 4};
  track->setRenderParam(keep);
  const uint64_t seen = SinkFrames(&window);
  testsupport::WaitUntil([&] { return SinkFrames(&window) >= seen + 5; }, 5s, 50ms);
  ASSERT_TRUE(rtc::render::GetSink(&window, &snap));
  EXPECT_EQ(snap.param.rotation, 180);
  EXPECT_EQ(snap.param.fill_mode, 2);
  EXPECT_EQ(snap.param.super_resolution, 1);
  EXPECT_EQ(snap.param.light_level, 4);

  // Stopping the preview leaves the window bound: rendering goes on, and the next render settings
  // bind the same window again.
  track->stopPreview();
  const uint64_t stopped = SinkFrames(&window);
  testsupport::WaitUntil([&] { return SinkFrames(&window) >= stopped + 5; }, 5s, 50ms);
  EXPECT_GE(SinkFrames(&window), stopped + 5);
  RenderParam turned{1, 4, 0, 0, 0};
  track->setRenderParam(turned);
  EXPECT_EQ(track->renderParam().width, 320);  // the window's size, not 640x480
  const uint64_t rebound = SinkFrames(&window);
  testsupport::WaitUntil([&] { return SinkFrames(&window) >= rebound + 5; }, 5s, 50ms);
  ASSERT_TRUE(rtc::render::GetSink(&window, &snap));
  EXPECT_GE(snap.frames, rebound + 5);
  EXPECT_EQ(snap.param.rotation, 90);
  EXPECT_EQ(snap.param.fill_mode, 4);

  // Without a window the render settings carry 640x480.
  auto bare = std::make_shared<strova::VideoTrack>(kMediaChannelScreen, "user-b", "screen0", stream.get());
  bare->startTrack();
  bare->setSsrc(kFarVideo);
  EXPECT_EQ(bare->renderParam().width, 640);
  EXPECT_EQ(bare->renderParam().height, 480);
  bare.reset();
  track->setRenderParam(keep);  // the window's settings again

  // Destroying the track disables its channel: the window stops counting.
  track.reset();
  std::this_thread::sleep_for(300ms);  // on purpose: pictures already being drawn finish
  const uint64_t after = SinkFrames(&window);
  std::this_thread::sleep_for(700ms);  // on purpose: no more may come
  EXPECT_EQ(SinkFrames(&window), after);
  EXPECT_FALSE(far.process().WaitFor("sent ", 10s).empty());
}

TEST(ReceiveTrackTest, AudioTrackPlaysTheFarEndToneIntoTheNullPlayout) {
  testsupport::TempDir dir;
  const std::string file = MakeH264(dir, 2);
  ASSERT_FALSE(file.empty());
  const std::string wav = dir.File("playout.wav");
  ASSERT_EQ(rtc::device::SetNullPlayoutFile(wav), 0);
  EngineHost host;
  FarEnd far;
  ASSERT_TRUE(far.ready());
  auto stream = std::make_shared<strova::BaseStream>("user-b", host.engine.get());
  stream->setStreamConfig(strova::StreamConfig{});
  ASSERT_TRUE(stream->createPeerConnection(far.Config()));
  auto track = std::make_shared<strova::AudioTrack>("user-b", "audio0", stream.get());
  track->startTrack();
  ASSERT_TRUE(far.Offer(*stream));
  track->setSsrc(kFarAudio);
  ASSERT_TRUE(host.observer.WaitOpens(2));
  far.process().Send("file " + file);
  ASSERT_FALSE(far.process().WaitFor("sent ", 15s).empty());
  // The playout writes the file as it plays: more than a second of the two streamed.
  testsupport::WaitUntil([&] { return ReadFile(wav).size() > 44 + 48000 * 4; }, 5s, 50ms);
  rtc::device::SetNullPlayoutFile("");

  const std::string data = ReadFile(wav);
  ASSERT_GT(data.size(), 44u);
  const size_t samples = (data.size() - 44) / 4;
  EXPECT_GT(samples, 48000u);  // about two seconds were streamed
  const int16_t* v = reinterpret_cast<const int16_t*>(data.data() + 44);
  // A starved sanitizer run's playout fills what came late with silence: the pitch is read from the
  // loud stretches.
  const ToneReading tone = ReadTone(v, samples);
  ASSERT_GT(tone.loud, samples / 3);
  EXPECT_NEAR(tone.hz, 440.0, 60.0);

  for (const auto& open : host.observer.opens()) {
    EXPECT_EQ(open.kind, "playout");
    EXPECT_EQ(open.code, 0);
    EXPECT_EQ(open.device, "0");
  }
}

TEST(ReceiveTrackTest, DeviceChoiceOpensByNameUntilTheNameIsEmptied) {
  EngineHost host;
  FarEnd far;  // only for its port range
  auto stream = std::make_shared<strova::SendStream>("user-a", host.engine.get());
  stream->setStreamConfig(strova::StreamConfig{});
  ASSERT_TRUE(stream->createPeerConnection(far.Config()));
  ASSERT_EQ(stream->createMediaChannel("mic0", kMediaChannelAudio, false, 0), 0);
  host.Flush();
  auto mic = stream->findTrack("mic0");
  ASSERT_TRUE(mic);
  auto playout = std::make_shared<strova::AudioTrack>("user-a", "audio1", stream.get());

  struct Step {
    const char* what;
    std::function<void()> act;
    const char* kind;
    int code;
    const char* device;
  };
  const Step steps[] = {
      {"mic start opens index 0", [&] { mic->startTrack(); }, "mic", 0, "0"},
      {"mic by name", [&] { mic->setDeviceName("Tone Microphone"); }, "mic", 0, "Tone Microphone"},
      {"index while named", [&] { mic->setDeviceIndex(5); }, "mic", 0, "Tone Microphone"},
      {"name emptied: index 5", [&] { mic->setDeviceName(""); }, "mic", rtc::kRtcErrorInvalidArgument, "5"},
      {"add again reopens", [&] { mic->addTrack(); }, "mic", rtc::kRtcErrorInvalidArgument, "5"},
      {"playout by name", [&] { playout->setDeviceName("Null Playout"); }, "playout", 0, "Null Playout"},
      {"playout index while named", [&] { playout->setDeviceIndex(3); }, "playout", 0, "Null Playout"},
      {"playout name emptied", [&] { playout->setDeviceName(""); }, "playout", rtc::kRtcErrorInvalidArgument,
       "3"},
  };
  size_t n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    ASSERT_TRUE(host.observer.WaitOpens(++n));
    auto last = host.observer.opens().back();
    EXPECT_EQ(last.kind, s.kind);
    EXPECT_EQ(last.code, s.code);
    EXPECT_EQ(last.device, s.device);
  }

  // After the connection is rebuilt, the next addTrack opens the microphone again.
  stream->deletePeerConnection();
  ASSERT_TRUE(stream->createPeerConnection(far.Config()));
  mic->setDeviceIndex(0);
  ASSERT_TRUE(host.observer.WaitOpens(++n));
  mic->addTrack();
  ASSERT_TRUE(host.observer.WaitOpens(++n));
  EXPECT_EQ(host.observer.opens().back().device, "0");
  EXPECT_TRUE(mic->m_isAdded);

  // Tracks dropped while their opens are pending: the completions find nothing to touch.
  const size_t before = host.observer.opens().size();
  playout->setDeviceIndex(0);
  playout.reset();
  mic->setDeviceIndex(0);
  mic.reset();
  stream->deletePeerConnection();
  stream.reset();
  std::this_thread::sleep_for(300ms);  // on purpose: opens still pending complete now, if at all
  host.Flush();
  // Each open may complete before its track goes (and is then reported); none may come twice or
  // touch a track that is gone (ASan).
  EXPECT_LE(host.observer.opens().size(), before + 2);
}

}  // namespace
