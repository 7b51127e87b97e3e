// Media between two connections in this process: raw frames encoded and decoded, key-frame
// requests, track gating, audio and playout, the virtual camera, rendering, statistics and the
// decoding of several received streams side by side, and beside a receiver slow to take encoded frames.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include <unistd.h>

#include <gtest/gtest.h>

#include "media_pair.h"
#include "peer_connection.h"
#include "pixel_convert.h"
#include "rtc/device_info.h"
#include "rtc/render_sink.h"
#include "sanitizer.h"
#include "temp_dir.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using namespace mediatest;

namespace {

// n test-pattern frames of w×h sent as raw frames of the given format at about 30 fps; the
// I420 pictures are kept by timestamp.
std::map<int64_t, std::vector<uint8_t>> SendPattern(rtc::PeerConnectionInterface* pc, int n, int w, int h,
                                                    int format, int64_t first_ts = 0, bool pace = true) {
  std::map<int64_t, std::vector<uint8_t>> sent;
  std::vector<uint8_t> i420(nodrix::I420Size(w, h));
  for (int i = 0; i < n; ++i) {
    nodrix::DrawTestPattern(i420.data(), w, h, static_cast<uint64_t>(i), 0);
    std::vector<uint8_t> raw = i420;
    if (format == rtc::kPixelNV12) {
      // Interleave U and V as the format lays them out.
      size_t luma = static_cast<size_t>(w) * h, chroma = luma / 4;
      for (size_t k = 0; k < chroma; ++k) {
        raw[luma + 2 * k] = i420[luma + k];
        raw[luma + 2 * k + 1] = i420[luma + chroma + k];
      }
    }
    rtc::VideoFrame f;
    f.format = format;
    f.width = w;
    f.height = h;
    f.timestamp = first_ts + i * 33;
    f.data = raw.data();
    f.length = static_cast<int>(raw.size());
    EXPECT_EQ(pc->SendVideoFrame(f, kVideoSsrc), 0) << "frame " << i;
    sent[f.timestamp] = i420;
    if (pace) std::this_thread::sleep_for(30ms);  // on purpose: about 30 fps
  }
  return sent;
}

}  // namespace

TEST(MediaInProcess, RawFramesArriveEncodedAndDecodeCloseToTheInput) {
  struct Case {
    int format, w, h;
  };
  for (Case c : {Case{rtc::kPixelI420, 640, 360}, Case{rtc::kPixelNV12, 320, 240}}) {
    SCOPED_TRACE("format " + std::to_string(c.format));
    MediaPair p;
    ASSERT_TRUE(p.Connect());
    p.sb.keep_pictures = true;
    void* window = reinterpret_cast<void*>(0x5001);
    void* local_window = reinterpret_cast<void*>(0x5002);
    rtc::render::ResetSink(window);
    rtc::render::ResetSink(local_window);
    ASSERT_EQ(p.b->SetRemoteRenderWindow(kVideoSsrc, window), 0);
    rtc::RemoteRenderParam param;
    param.rotation = 90;
    ASSERT_EQ(p.b->SetRemoteRenderParam(kVideoSsrc, param), 0);
    ASSERT_EQ(p.a->SetVideoRenderWindow(kVideoSsrc, local_window), 0);
    const int n = 30;
    auto sent = SendPattern(p.a.get(), n, c.w, c.h, c.format);
    ASSERT_TRUE(p.sb.WaitFor(10s, [&] { return p.sb.pictures.size() >= static_cast<size_t>(n); }));
    std::lock_guard<std::mutex> lock(p.sb.mu);
    ASSERT_EQ(p.sb.frames.size(), static_cast<size_t>(n));
    EXPECT_TRUE(p.sb.frames[0].key);
    for (size_t i = 0; i < p.sb.frames.size(); ++i) {
      const auto& f = p.sb.frames[i];
      EXPECT_EQ(f.kind, 1);
      EXPECT_EQ(f.rtp, static_cast<uint32_t>(i * 33 * 90));  // 90 kHz
      EXPECT_EQ(f.timestamp, static_cast<int64_t>(i * 33));
      EXPECT_NE(f.thread, p.sb.caller);
    }
    double worst = 100;
    for (const auto& pic : p.sb.pictures) {
      ASSERT_EQ(pic.width, c.w);
      ASSERT_EQ(pic.height, c.h);
      auto it = sent.find(pic.rtp / 90);
      ASSERT_NE(it, sent.end());
      worst = std::min(worst, Psnr(it->second.data(), pic.data.data(), it->second.size()));
    }
    EXPECT_GT(worst, 35.0);
    EXPECT_EQ(p.sb.on_caller.load(), 0);
    // Decoding runs on its own thread, not the one that delivered the encoded frames.
    EXPECT_NE(p.sb.pictures[0].thread, p.sb.frames[0].thread);
    rtc::render::SinkSnapshot remote, local;
    ASSERT_TRUE(rtc::render::GetSink(window, &remote));
    EXPECT_EQ(remote.frames, static_cast<uint64_t>(n));
    EXPECT_EQ(remote.width, c.w);
    EXPECT_EQ(remote.param.rotation, 90);
    EXPECT_FALSE(remote.local);
    ASSERT_TRUE(rtc::render::GetSink(local_window, &local));
    EXPECT_EQ(local.frames, static_cast<uint64_t>(n));
    EXPECT_TRUE(local.local);
  }
}

// A configured FEC entry (codec 6, its param the share of FEC packets) negotiates ULP FEC in RED
// next to retransmission; the frames still arrive whole and in order.
TEST(MediaInProcess, ForwardErrorCorrectionIsNegotiatedAndFramesArriveWhole) {
  MediaPair p;
  p.config = MediaConfig();
  rtc::CodecInfo fec;
  fec.kind = 1;
  fec.codec = 6;
  fec.payload_type = 123;
  fec.param = 20;
  fec.clock_rate = 90000;
  p.config.codecs.push_back(fec);
  ASSERT_TRUE(p.Connect());
  for (const auto* d : {&p.offer, &p.answer}) {
    EXPECT_NE(d->sdp.find(" red/90000"), std::string::npos) << d->type;
    EXPECT_NE(d->sdp.find(" ulpfec/90000"), std::string::npos) << d->type;
    EXPECT_NE(d->sdp.find(" rtx/90000"), std::string::npos) << d->type;
  }
  const int n = 30;
  SendPattern(p.a.get(), n, 320, 240, rtc::kPixelI420);
  ASSERT_TRUE(p.sb.WaitFor(10s, [&] { return p.sb.frames.size() >= static_cast<size_t>(n); }));
  std::lock_guard<std::mutex> lock(p.sb.mu);
  ASSERT_EQ(p.sb.frames.size(), static_cast<size_t>(n));
  for (size_t i = 0; i < p.sb.frames.size(); ++i) {
    EXPECT_EQ(p.sb.frames[i].kind, 1);
    EXPECT_EQ(p.sb.frames[i].timestamp, static_cast<int64_t>(i * 33));
  }
}

// SetTrackBitrate sets the target of the track's encoder: the same noisy pictures arrive in far
// fewer bytes at 100 kbit/s than at 2000 kbit/s.
TEST(MediaInProcess, TrackBitrateSetsTheEncodersTarget) {
  auto received_bytes = [](int kbps) {
    MediaPair p;
    if (!p.Connect()) return size_t{0};
    p.a->SetTrackBitrate(kVideoSsrc, kbps);
    std::vector<uint8_t> pic(nodrix::I420Size(320, 240));
    uint32_t seed = 7;
    const int n = 60;
    for (int i = 0; i < n; ++i) {
      for (auto& b : pic) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
      rtc::VideoFrame f{rtc::kPixelI420, 320, 240, i * 33, pic.data(), static_cast<int>(pic.size())};
      EXPECT_EQ(p.a->SendVideoFrame(f, kVideoSsrc), 0);
      std::this_thread::sleep_for(33ms);  // on purpose: real time, for the rate control
    }
    EXPECT_TRUE(p.sb.WaitFor(10s, [&] { return p.sb.frames.size() >= static_cast<size_t>(n); }));
    std::lock_guard<std::mutex> lock(p.sb.mu);
    size_t bytes = 0;
    for (const auto& f : p.sb.frames) bytes += static_cast<size_t>(f.size);
    return bytes;
  };
  const size_t low = received_bytes(100), high = received_bytes(2000);
  ASSERT_GT(low, 0u);
  EXPECT_GT(high, 3 * low) << "100 kbit/s: " << low << " bytes, 2000 kbit/s: " << high << " bytes";
  // Two seconds at 100 kbit/s: about 25 000 bytes (the first key frame and rate control's slack).
  EXPECT_LT(low, 60000u);
}

TEST(MediaInProcess, KeyFrameRequestReachesTheSenderAndProducesAKeyFrame) {
  MediaPair p;
  ASSERT_TRUE(p.Connect());
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::vector<uint8_t> i420(nodrix::I420Size(320, 240));
    for (int i = 0; !stop && i < 300; ++i) {
      nodrix::DrawTestPattern(i420.data(), 320, 240, static_cast<uint64_t>(i), 0);
      rtc::VideoFrame f{rtc::kPixelI420, 320, 240, i * 33, i420.data(), static_cast<int>(i420.size())};
      p.a->SendVideoFrame(f, kVideoSsrc);
      std::this_thread::sleep_for(20ms);  // on purpose: pacing
    }
  });
  ASSERT_TRUE(p.sb.WaitFor(10s, [&] { return p.sb.frames.size() >= 10; }));
  size_t before = 0;
  {
    std::lock_guard<std::mutex> lock(p.sb.mu);
    before = p.sb.frames.size();
    for (size_t i = 1; i < before; ++i) EXPECT_FALSE(p.sb.frames[i].key) << i;  // key frames every 3 s
  }
  static_cast<nodrix::PeerConnection*>(p.b.get())->connection().SendKeyFrameRequest(kVideoSsrc);
  EXPECT_TRUE(p.sa.WaitFor(5s, [&] { return !p.sa.key_requests.empty(); }));
  EXPECT_TRUE(p.sb.WaitFor(5s, [&] {
    for (size_t i = before; i < p.sb.frames.size(); ++i) {
      if (p.sb.frames[i].key) return true;
    }
    return false;
  }));
  stop = true;
  sender.join();
  std::lock_guard<std::mutex> lock(p.sa.mu);
  EXPECT_EQ(p.sa.key_requests[0], kVideoSsrc);
}

TEST(MediaInProcess, DirectionMuteAndRemovalGateWhatIsSentAndDelivered) {
  MediaPair p;
  ASSERT_TRUE(p.Connect());
  uint8_t au[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1f, 0, 0, 0, 1, 0x65, 0x88, 0x84};
  rtc::EncodedFrame f{1, true, au, sizeof au, 0};
  ASSERT_EQ(p.a->SendEncodedPacket(kVideoSsrc, f), 0);
  ASSERT_TRUE(p.sb.WaitFor(5s, [&] { return p.sb.frames.size() == 1; }));

  p.a->SetTrackDirection("video0", rtc::kTrackInactive);
  EXPECT_EQ(p.a->SendEncodedPacket(kVideoSsrc, f), rtc::kRtcErrorInvalidState);
  p.a->SetTrackDirection("video0", rtc::kTrackSend);
  EXPECT_EQ(p.a->MuteTrack("video0"), 0);
  EXPECT_EQ(p.a->SendEncodedPacket(kVideoSsrc, f), rtc::kRtcErrorInvalidState);
  EXPECT_EQ(p.a->UnmuteTrack("video0"), 0);
  // The receiving side switches the track off: frames still leave, but are not delivered.
  p.b->SetTrackDirection("video0", rtc::kTrackInactive);
  EXPECT_EQ(p.a->SendEncodedPacket(kVideoSsrc, f), 0);
  std::this_thread::sleep_for(300ms);  // on purpose: arrives, and is dropped, while the track is off
  p.b->SetTrackDirection("video0", rtc::kTrackReceive);
  f.timestamp = 33;
  EXPECT_EQ(p.a->SendEncodedPacket(kVideoSsrc, f), 0);
  ASSERT_TRUE(p.sb.WaitFor(5s, [&] { return p.sb.frames.size() >= 2; }));
  {
    std::lock_guard<std::mutex> lock(p.sb.mu);
    EXPECT_EQ(p.sb.frames.size(), 2u);
    EXPECT_EQ(p.sb.frames[1].timestamp, 33);
  }
  // A removed local track sends nothing, and a kind that does not match the track is refused.
  rtc::EncodedFrame audio_on_video{0, false, au, sizeof au, 0};
  EXPECT_EQ(p.a->SendEncodedPacket(kVideoSsrc, audio_on_video), rtc::kRtcErrorInvalidArgument);
  p.a->RemoveLocalTrack("video0");
  EXPECT_EQ(p.a->SendEncodedPacket(kVideoSsrc, f), rtc::kRtcErrorInvalidArgument);
}

TEST(MediaInProcess, GarbageFramesAreDroppedOneByOneAndTheStreamRecovers) {
  MediaPair p;
  ASSERT_TRUE(p.Connect());
  // Not an access unit at all: refused by the sender.
  uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(p.a->SendEncodedPacket(kVideoSsrc, rtc::EncodedFrame{1, true, junk, sizeof junk, 0}),
            rtc::kRtcErrorInvalidArgument);
  // Shaped like access units, but truncated or random: they travel and the decoder drops them.
  std::vector<uint8_t> fake(2000);
  for (size_t i = 0; i < fake.size(); ++i) fake[i] = static_cast<uint8_t>((i * 7919) >> 3);
  fake[0] = 0, fake[1] = 0, fake[2] = 0, fake[3] = 1, fake[4] = 0x65;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(
        p.a->SendEncodedPacket(kVideoSsrc, rtc::EncodedFrame{1, true, fake.data(), 200 + i * 300, i * 33}),
        0);
  }
  ASSERT_TRUE(p.sb.WaitFor(5s, [&] { return p.sb.frames.size() >= 5; }));
  // Then a real stream decodes.
  auto sent = SendPattern(p.a.get(), 10, 320, 240, rtc::kPixelI420, 1000, false);
  EXPECT_TRUE(p.sb.WaitFor(10s, [&] {
    size_t good = 0;
    for (const auto& pic : p.sb.pictures) good += pic.rtp / 90 >= 1000 && pic.width == 320;
    return good == 10;
  }));
}

TEST(MediaInProcess, FramesQueuedFasterThanTheyLeaveKeepTheirOwnRtpTimestamps) {
  MediaPair p;
  ASSERT_TRUE(p.Connect());
  // A burst far beyond what the send chain passes at once, as a stalled sender on a loaded host
  // queues it: every frame that leaves carries the RTP timestamp of its own time, never one of
  // the payloader's clock; a frame the sender cannot keep that for is refused instead.
  std::vector<uint8_t> unit(4000, 0x5a);
  unit[0] = 0, unit[1] = 0, unit[2] = 0, unit[3] = 1, unit[4] = 0x65;
  std::set<uint32_t> sent;
  int refused = 0;
  for (int i = 0; i < 400; ++i) {
    const int64_t ts = 5000 + i * 33;
    const int r = p.a->SendEncodedPacket(kVideoSsrc, rtc::EncodedFrame{1, true, unit.data(), 4000, ts});
    if (r == 0) sent.insert(static_cast<uint32_t>(ts * 90));
    refused += r == rtc::kRtcErrorBufferFull ? 1 : 0;
    EXPECT_TRUE(r == 0 || r == rtc::kRtcErrorBufferFull) << r;
  }
  ASSERT_FALSE(sent.empty());
  size_t arrived = 0;
  // Until the receiver has seen nothing new for a while (the burst has drained).
  size_t last = SIZE_MAX;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const size_t now = p.sb.Count(kVideoSsrc, 1);
        const bool still = now == last && now > 0;
        last = now;
        return still;
      },
      30s, 500ms));
  std::lock_guard<std::mutex> lock(p.sb.mu);
  for (const ReceivedFrame& f : p.sb.frames) {
    if (f.ssrc != kVideoSsrc) continue;
    ++arrived;
    EXPECT_TRUE(sent.count(f.rtp)) << "frame of RTP timestamp " << f.rtp << " (" << f.rtp / 90
                                   << " ms) is none of the " << sent.size() << " sent";
  }
  EXPECT_GT(arrived, 0u);
  std::printf("burst of 400: %zu sent, %d refused, %zu arrived\n", sent.size(), refused, arrived);
}

TEST(MediaInProcess, AudioIsEncodedToOpusAndPlayedIntoTheNullPlayoutFile) {
  testsupport::TempDir dir;
  const std::string wav = dir.path() + "/played.wav";
  MediaPair p;
  ASSERT_TRUE(p.Connect());
  ASSERT_EQ(rtc::device::SetNullPlayoutFile(wav), 0);
  std::promise<std::tuple<int, std::string, int, int>> opened;
  ASSERT_EQ(p.b->StartAudioPlayoutByIndex(0,
                                          [&](int code, const std::string& dev, int ch, int rate) {
                                            opened.set_value({code, dev, ch, rate});
                                          }),
            0);
  auto result = opened.get_future().get();
  EXPECT_EQ(std::get<0>(result), 0);
  EXPECT_EQ(std::get<2>(result), 2);
  EXPECT_EQ(std::get<3>(result), 48000);
  // 16 kHz mono, as an application may push it: 10 ms per call.
  std::vector<int16_t> pcm(160);
  for (int i = 0; i < 50; ++i) {
    for (size_t k = 0; k < pcm.size(); ++k) pcm[k] = static_cast<int16_t>(4000 * ((k / 20) % 2 ? 1 : -1));
    rtc::PcmFrame f{1, 16000, 160, 1, 10, i * 10, reinterpret_cast<uint8_t*>(pcm.data()), 320, 0};
    EXPECT_EQ(p.a->SendAudioFrame(f, kAudioSsrc, 10), 0);
  }
  ASSERT_TRUE(p.sb.WaitFor(5s, [&] {
    size_t n = 0;
    for (const auto& f : p.sb.frames) n += f.kind == 0;
    return n >= 45;
  }));
  {
    std::lock_guard<std::mutex> lock(p.sb.mu);
    for (size_t i = 1; i < p.sb.frames.size(); ++i) {
      EXPECT_EQ(p.sb.frames[i].rtp - p.sb.frames[i - 1].rtp, 480u);  // 48 kHz, 10 ms
    }
  }
  // A bad frame is refused.
  rtc::PcmFrame bad{1, 16000, 160, 3, 10, 0, reinterpret_cast<uint8_t*>(pcm.data()), 320, 0};
  EXPECT_EQ(p.a->SendAudioFrame(bad, kAudioSsrc, 10), rtc::kRtcErrorInvalidArgument);
  // The playout writes the file as it plays: wait for the quarter second checked below.
  testsupport::WaitUntil(
      [&] {
        std::ifstream played(wav, std::ios::binary | std::ios::ate);
        return played && static_cast<size_t>(played.tellg()) > 44u + 48000u * 2 * 2 / 4;
      },
      5s, 50ms);
  rtc::device::SetNullPlayoutFile("");
  std::ifstream in(wav, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 44u + 48000u * 2 * 2 / 4);  // more than a quarter of a second played
  EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
  uint32_t data_bytes = 0;
  std::memcpy(&data_bytes, bytes.data() + 40, 4);
  EXPECT_EQ(data_bytes, bytes.size() - 44);
  // A device that does not exist answers with an error code.
  std::promise<int> refused;
  EXPECT_NE(p.b->StartAudioPlayoutByName(
                "no such speaker", [&](int code, const std::string&, int, int) { refused.set_value(code); }),
            0);
  EXPECT_NE(refused.get_future().get(), 0);
}

TEST(MediaInProcess, VirtualCameraMicrophoneAndDesktopSendUnderTheirTrack) {
  MediaPair p;
  ASSERT_TRUE(p.Connect());
  auto cams = rtc::VideoDeviceInfo::CreateDeviceInfo();
  ASSERT_EQ(cams->NumberOfDevices(), 1u);
  char name[256], id[256];
  ASSERT_EQ(cams->GetDeviceName(0, name, sizeof name, id, sizeof id), 0);
  std::promise<std::pair<int, rtc::VideoResolution>> opened;
  ASSERT_EQ(p.a->StartCamera(kVideoSsrc, id,
                             [&](int code, const std::string&, rtc::VideoResolution r) {
                               opened.set_value({code, r});
                             }),
            0);
  auto res = opened.get_future().get();
  EXPECT_EQ(res.first, 0);
  EXPECT_EQ(res.second.width, 640);
  EXPECT_EQ(res.second.height, 480);
  std::promise<int> mic;
  ASSERT_EQ(p.a->StartAudioRecordingByIndex(
                0, [&](int code, const std::string&, int, int) { mic.set_value(code); }),
            0);
  EXPECT_EQ(mic.get_future().get(), 0);
  EXPECT_TRUE(p.sb.WaitFor(10s, [&] {
    size_t v = 0, a = 0;
    for (const auto& pic : p.sb.pictures) v += pic.width == 640;
    for (const auto& f : p.sb.frames) a += f.kind == 0;
    return v >= 10 && a >= 50;
  }));
  EXPECT_GE(p.sa.frame_stats.load(), 10);
  // The desktop replaces the camera on the same track.
  ASSERT_EQ(p.a->StartDesktopCapture(kVideoSsrc, 0), 0);
  EXPECT_TRUE(p.sb.WaitFor(10s, [&] {
    size_t d = 0;
    for (const auto& pic : p.sb.pictures) d += pic.width == 1280;
    return d >= 5;
  }));
  EXPECT_NE(p.a->StartDesktopCapture(kVideoSsrc, 7), 0);
  std::promise<int> bad;
  EXPECT_NE(
      p.a->StartCamera(kVideoSsrc, "no-such-camera",
                       [&](int code, const std::string&, rtc::VideoResolution) { bad.set_value(code); }),
      0);
  EXPECT_NE(bad.get_future().get(), 0);
  // Close stops every device: nothing more arrives at either observer afterwards.
  p.a->Close();
  int stats_after = p.sa.frame_stats.load();
  std::this_thread::sleep_for(200ms);  // on purpose: nothing more may come
  EXPECT_EQ(p.sa.frame_stats.load(), stats_after);
}

TEST(MediaInProcess, StatisticsCountTheMediaPerTrack) {
  KELO_SKIP_TIMING_UNDER_SANITIZER();
  MediaPair p;
  ASSERT_TRUE(p.Connect());
  SendPattern(p.a.get(), 60, 320, 240, rtc::kPixelI420);
  ASSERT_TRUE(p.sb.WaitFor(10s, [&] { return p.sb.pictures.size() >= 60; }));
  auto stats = [](rtc::PeerConnectionInterface* pc) {
    std::promise<std::vector<rtc::TrackStatsRecord>> done;
    pc->GetStats([&](const std::vector<rtc::TrackStatsRecord>& r) { done.set_value(r); });
    return done.get_future().get();
  };
  auto find = [](const std::vector<rtc::TrackStatsRecord>& rs, const std::string& id) {
    for (const auto& r : rs) {
      if (r.trackId == id) return r;
    }
    return rtc::TrackStatsRecord{};
  };
  auto sent = find(stats(p.a.get()), "video0");
  auto got = find(stats(p.b.get()), "video0");
  EXPECT_EQ(sent.frameCount, 60);
  EXPECT_EQ(sent.keyFrameCount, 1);
  // The rates follow the sender's 30 fps pacing, which a loaded machine stretches.
  EXPECT_NEAR(sent.sendFps, 30, 12);
  EXPECT_EQ(sent.videoEncoderName, "libx264");
  EXPECT_EQ(got.frameCount, 60);
  EXPECT_EQ(got.keyFrameCount, 1);
  EXPECT_NEAR(got.recvFps, 30, 12);
  EXPECT_EQ(got.width, 320);
  EXPECT_EQ(got.lostRate, 0);
  EXPECT_GT(got.bitrate, 0);
  EXPECT_GT(got.decodeCost, 0);
  EXPECT_EQ(got.videoDecoderName, "h264");
}

// Two video streams of one connection are decoded side by side: while the receiver holds a picture
// of the first, the second's pictures keep coming, on another thread; a stream's thread ends once
// the stream stops coming, the connection still up.
TEST(MediaInProcess, EachReceivedVideoStreamIsDecodedOnAThreadOfItsOwn) {
  constexpr uint32_t kSecondVideo = kVideoSsrc + 1;
  constexpr int kWidth = 320, kHeight = 180, kFrames = 90;
  MediaPair p;
  p.tracks = farend::MediaTracks();
  p.tracks.push_back({"video1", kSecondVideo, 1, "webrtc_group"});
  std::promise<void> release;
  p.sb.hold_ssrc = kVideoSsrc;
  p.sb.hold = release.get_future().share();
  ASSERT_TRUE(p.Connect());
  std::thread sender([&] {
    std::vector<uint8_t> i420(nodrix::I420Size(kWidth, kHeight));
    for (int i = 0; i < kFrames; ++i) {
      nodrix::DrawTestPattern(i420.data(), kWidth, kHeight, static_cast<uint64_t>(i), 0);
      rtc::VideoFrame f;
      f.format = rtc::kPixelI420;
      f.width = kWidth;
      f.height = kHeight;
      f.timestamp = i * 33;
      f.data = i420.data();
      f.length = static_cast<int>(i420.size());
      for (uint32_t ssrc : {kVideoSsrc, kSecondVideo}) EXPECT_EQ(p.a->SendVideoFrame(f, ssrc), 0);
      std::this_thread::sleep_for(30ms);  // on purpose: about 30 fps
    }
  });
  const bool second_went_on = p.sb.WaitFor(60s, [&] {
    size_t n = 0;
    for (const auto& pic : p.sb.pictures) n += pic.ssrc == kSecondVideo;
    return n >= kFrames / 3;
  });
  const size_t first_meanwhile = p.sb.Pictures(kVideoSsrc);
  release.set_value();
  sender.join();
  EXPECT_TRUE(second_went_on) << p.sb.Pictures(kSecondVideo) << " pictures of the second stream";
  EXPECT_EQ(first_meanwhile, 0u);
  ASSERT_TRUE(p.sb.WaitFor(30s, [&] {
    size_t n = 0;
    for (const auto& pic : p.sb.pictures) n += pic.ssrc == kVideoSsrc;
    return n > 0;
  }));
  std::map<uint32_t, std::set<int>> threads;
  {
    std::lock_guard<std::mutex> lock(p.sb.mu);
    for (const auto& pic : p.sb.pictures) threads[pic.ssrc].insert(pic.tid);
  }
  ASSERT_EQ(threads[kVideoSsrc].size(), 1u);
  ASSERT_EQ(threads[kSecondVideo].size(), 1u);
  EXPECT_NE(*threads[kVideoSsrc].begin(), *threads[kSecondVideo].begin());
  for (const auto& [ssrc, tids] : threads) {
    const std::string task = "/proc/self/task/" + std::to_string(*tids.begin());
    EXPECT_TRUE(testsupport::WaitUntil([&] { return access(task.c_str(), F_OK) != 0; }, 60s))
        << "the decoding thread of ssrc " << ssrc << " is still there";
  }
  std::lock_guard<std::mutex> lock(p.sb.mu);
  EXPECT_EQ(p.sb.states.back(), rtc::kConnectionConnected) << "the connection went down";
}

// The receiver's encoded frames and the decoder's pictures go their own ways: a receiver that takes
// its time with each encoded frame does not hold the pictures up.
TEST(MediaInProcess, DecodingGoesOnBesideASlowReceiver) {
  constexpr int kFrames = 60;
  MediaPair p;
  p.sb.received_callback_ms = 300;
  ASSERT_TRUE(p.Connect());
  std::thread sender([&] { SendPattern(p.a.get(), kFrames, 320, 180, rtc::kPixelI420); });
  const bool decoded = p.sb.WaitFor(60s, [&] {
    size_t n = 0;
    for (const auto& pic : p.sb.pictures) n += pic.ssrc == kVideoSsrc;
    return n >= 20;
  });
  sender.join();
  ASSERT_TRUE(decoded) << p.sb.Pictures(kVideoSsrc) << " pictures";
  // 300 ms a frame: the receiver had a few by the time the twentieth picture came.
  EXPECT_LT(p.sb.Count(kVideoSsrc, 1), p.sb.Pictures(kVideoSsrc))
      << "the pictures waited for the receiver's encoded frames";
}

// Nor does a stream's first picture wait for the receiver: with the callback thread held in the
// stream's first encoded frame, the pictures come all the same, the first one among them.
TEST(MediaInProcess, PicturesComeWhileTheReceiverHoldsTheStreamsFirstFrame) {
  constexpr int kFrames = 60;
  MediaPair p;
  std::promise<void> release;
  p.sb.hold_received = release.get_future().share();
  ASSERT_TRUE(p.Connect());
  std::thread sender([&] { SendPattern(p.a.get(), kFrames, 320, 180, rtc::kPixelI420); });
  const bool decoded = p.sb.WaitFor(60s, [&] { return p.sb.pictures.size() >= 10; });
  const int64_t held_ms = p.sb.received_held_ms.load();
  release.set_value();
  sender.join();
  ASSERT_TRUE(decoded) << p.sb.Pictures(kVideoSsrc) << " pictures";
  int first_frame_done = 0;  // the order of the receiver's first video frame, once it has ended
  ASSERT_TRUE(p.sb.WaitFor(30s, [&] {
    for (const auto& f : p.sb.frames) {
      if (f.ssrc == kVideoSsrc && f.kind == 1) first_frame_done = f.order;
      if (first_frame_done) return true;
    }
    return false;
  }));
  std::lock_guard<std::mutex> lock(p.sb.mu);
  ASSERT_GT(held_ms, 0);
  const DecodedPicture& first = p.sb.pictures.front();
  // Not a timed check: shown so that a wait for the receiver would be seen in the test's output.
  std::printf("first picture %lld ms after the receiver's callback thread was held\n",
              static_cast<long long>(first.at_ms - held_ms));
  EXPECT_LT(first.order, first_frame_done) << "the first picture waited for the receiver";
}
