// A 1280x720 JPEG pushed through VideoSendTrack::sendExternalVideoSync (on a sending stream with
// no connection behind it: pacing, decoding, the copy handed on) against a bare libyuv
// MJPGToI420 of the same frame, interleaved in the same run; the counters give the per-frame
// times and the track's ratio to the bare decode.
#include <libyuv/convert.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "stream/SendStream.h"
#include "track/VideoSendTrack.h"

namespace {

constexpr int kW = 1280, kH = 720;

std::vector<uint8_t> MakeJpeg() {
  char dir[] = "/tmp/vst_benchXXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string path = std::string(dir) + "/frame.jpg";
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=1 -vf format=yuvj420p "
      "-frames:v 1 -q:v 3 '" +
      path + "'";
  std::vector<uint8_t> out;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::remove(path.c_str());
  rmdir(dir);
  return out;
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void BM_JpegThroughTrackVsBareDecode(benchmark::State& state) {
  const std::vector<uint8_t> jpeg = MakeJpeg();
  if (jpeg.empty()) {
    state.SkipWithError("ffmpeg could not make the JPEG");
    return;
  }
  auto stream = std::make_shared<strova::SendStream>("bench", nullptr);
  auto track = std::make_shared<strova::VideoSendTrack>(kMediaChannelVideo, "bench", "video0", stream.get());
  std::vector<uint8_t> bare(kW * kH * 3 / 2);
  std::vector<double> trackMs, bareMs;
  int64_t ts = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    libyuv::MJPGToI420(jpeg.data(), jpeg.size(), bare.data(), kW, bare.data() + kW * kH, kW / 2,
                       bare.data() + kW * kH * 5 / 4, kW / 2, kW, kH, kW, kH);
    auto t1 = std::chrono::steady_clock::now();
    VideoFrame f{const_cast<uint8_t*>(jpeg.data()), kW, kH, kVideoFrameMJPG, ts, 0,
                 static_cast<int32_t>(jpeg.size())};
    track->sendExternalVideoSync(f);
    auto t2 = std::chrono::steady_clock::now();
    ts += 100;  // every frame is due at the default 15 fps
    bareMs.push_back(Ms(t1 - t0));
    trackMs.push_back(Ms(t2 - t1));
    benchmark::DoNotOptimize(bare.data());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  double sumTrack = 0, sumBare = 0;
  for (double v : trackMs) sumTrack += v;
  for (double v : bareMs) sumBare += v;
  state.counters["track_ms_median"] = median(trackMs);
  state.counters["bare_ms_median"] = median(bareMs);
  state.counters["ratio_median"] = median(trackMs) / median(bareMs);
  state.counters["ratio_mean"] = sumBare > 0 ? sumTrack / sumBare : 0;
  state.counters["converted_width"] = track->convertWidth();
}
BENCHMARK(BM_JpegThroughTrackVsBareDecode)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
