// The exported recorder's SendYUVBuffer with 1280x720 YUY2 frames into a 1920x1080 H.264
// recorder, against the bare work on the same frames in the same run: libyuv's YUY2 conversion
// and unfiltered I420 scaling, then Encode on a stand-alone encoder of the same configuration.
// Both encoders see the same frame sequence; the counters give the per-frame times and the
// recorder's ratio to the bare path.
#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <libyuv/video_common.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "IVideoRecoder.h"
#include "recorder/VideoRecoder.h"
#include "rtc/video_encoder_interface.h"

namespace {

constexpr int kSrcW = 1280, kSrcH = 720, kW = 1920, kH = 1080, kFrames = 30;

// A moving YUY2 picture: luma ramps shifted per frame, chroma bands.
std::vector<std::vector<uint8_t>> MakeYuy2Frames() {
  // YUY2 packs two pixels into four bytes, so a frame takes 1280 * 720 * 2 = 1843200 bytes.
  std::vector<std::vector<uint8_t>> frames(kFrames, std::vector<uint8_t>(kSrcW * kSrcH * 2));
  for (int n = 0; n < kFrames; ++n) {
    uint8_t* p = frames[n].data();
    for (int y = 0; y < kSrcH; ++y) {
      for (int x = 0; x < kSrcW; x += 2) {
        uint8_t* q = p + (static_cast<size_t>(y) * kSrcW + x) * 2;
        // Byte order is Y0 U Y1 V, which is why x advances by two. Adding 4 * n moves the pattern
        // four pixels left per frame: pixel x = 4 of frame 0 has the value of pixel x = 0 in frame
        // 1. Luma stays within 16 to 215.
        q[0] = static_cast<uint8_t>(16 + ((x + 4 * n) ^ y) % 200);
        q[1] = static_cast<uint8_t>(64 + (x / 40) * 4 % 128);
        q[2] = static_cast<uint8_t>(16 + ((x + 1 + 4 * n) ^ y) % 200);
        q[3] = static_cast<uint8_t>(192 - (y / 30) * 4 % 128);
      }
    }
  }
  return frames;
}

class NullObserver : public quvix::IRecorderDataObserver {
 public:
  void OnRecordData(const uint8_t*, int size, int, int64_t) override { bytes += size; }
  int64_t bytes = 0;
};

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void BM_RecorderVsBareConvertScaleEncode(benchmark::State& state) {
  const auto frames = MakeYuy2Frames();
  NullObserver observer;
  strova::VideoRecoder recorder;
  if (recorder.Init(0, kW, kH, 30, 4000, &observer) != 0) {
    state.SkipWithError("recorder refused its configuration");
    return;
  }
  auto bare = rtc::VideoEncoderInterface::CreateEncoder(rtc::kVideoCodecH264, true);
  // The bare encoder copies the configuration the recorder settled on, so Init has to succeed
  // before lastConfig() is read here.
  if (!bare || bare->Configure(recorder.lastConfig()) != 0) {
    state.SkipWithError("no bare encoder");
    return;
  }
  int64_t bareBytes = 0;
  // The lambda holds bareBytes by reference, so the counter has to stay alive while the encoder
  // can still deliver packets.
  bare->SetPacketCallback([&](const rtc::EncoderPacket& p) { bareBytes += p.size; });
  std::vector<uint8_t> small(kSrcW * kSrcH * 3 / 2);
  std::vector<double> recorderMs, bareMs;
  size_t n = 0;
  // Only the first bare Encode passes true; later frames pass false.
  bool key = true;
  for (auto _ : state) {
    const uint8_t* src = frames[n++ % frames.size()].data();
    auto t0 = std::chrono::steady_clock::now();
    {
      // Allocated and zeroed inside the timed part on every frame, 1920 * 1080 * 3 / 2 = 3110400
      // bytes, so this cost counts towards the bare time, whereas small is reused.
      std::vector<uint8_t> out(kW * kH * 3 / 2);
      uint8_t* sy = small.data();
      // The I420 planes lie back to back: U starts at byte 921600 and V a quarter of the luma size
      // later, at 1152000.
      uint8_t* su = sy + kSrcW * kSrcH;
      uint8_t* sv = su + kSrcW * kSrcH / 4;
      libyuv::ConvertToI420(src, kSrcW * kSrcH * 2, sy, kSrcW, su, kSrcW / 2, sv, kSrcW / 2, 0, 0, kSrcW,
                            kSrcH, kSrcW, kSrcH, libyuv::kRotate0, libyuv::FOURCC_YUY2);
      uint8_t* dy = out.data();
      uint8_t* du = dy + kW * kH;
      uint8_t* dv = du + kW * kH / 4;
      // Both sides grow by 1.5, so the aspect ratio is kept.
      libyuv::I420Scale(sy, kSrcW, su, kSrcW / 2, sv, kSrcW / 2, kSrcW, kSrcH, dy, kW, du, kW / 2, dv, kW / 2,
                        kW, kH, libyuv::kFilterNone);
      rtc::VideoFrame frame;
      frame.width = kW;
      frame.height = kH;
      frame.data = out.data();
      frame.length = static_cast<int>(out.size());
      bare->Encode(frame, key);
      key = false;
    }
    // One reading ends the bare span and starts the recorder's, so the bare path runs first in
    // every iteration.
    auto t1 = std::chrono::steady_clock::now();
    recorder.SendYUVBuffer(src, kSrcW, kSrcH, 0, nullptr);
    auto t2 = std::chrono::steady_clock::now();
    bareMs.push_back(Ms(t1 - t0));
    recorderMs.push_back(Ms(t2 - t1));
  }
  // Takes its vector by value, so sorting leaves the recorded series in order. An even count
  // yields the upper middle value: index 150 of 300.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  double sumRecorder = 0, sumBare = 0;
  for (double v : recorderMs) sumRecorder += v;
  for (double v : bareMs) sumBare += v;
  state.counters["recorder_ms_median"] = median(recorderMs);
  state.counters["bare_ms_median"] = median(bareMs);
  state.counters["ratio_median"] = median(recorderMs) / median(bareMs);
  state.counters["ratio_mean"] = sumBare > 0 ? sumRecorder / sumBare : 0;
  // Compares output sizes; a value far from 1 would mean the two encoders did not produce
  // comparable streams, which weakens the time ratios.
  state.counters["bytes_ratio"] = bareBytes > 0 ? static_cast<double>(observer.bytes) / bareBytes : 0;
  recorder.StopRecord();
  bare->Stop();
}
// 300 iterations go through the 30 prepared frames ten times.
BENCHMARK(BM_RecorderVsBareConvertScaleEncode)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
