// The frame tail both session managers share per decoded frame (DeliverWindowFrame: a frame at the
// window's first size converted as it is, one of another size scaled into the window's buffer
// first, then ConvertFrameFormat into the application's format) beside the bare libyuv calls that
// make the same output, alternated frame by frame in the same run. Counters: path_us and bare_us
// per frame, and ratio = path / bare (goal: at most 1.1). Cases at 1280x720 and 1920x1080: I420 to
// BGRA, RGB24 and NV12, NV12 to I420, ARGB and RGB24, and a frame of half the window's size scaled
// into it.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "test_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

struct PathCase {
  const char* name;
  int32_t format;  // the application's output format
  int32_t type;    // 0 I420, 3 NV12
  bool half;       // the frame is half the window's size
};

const PathCase kCases[] = {
    {"I420ToBGRA", 1, 0, false},      {"I420ToRGB24", 2, 0, false}, {"I420ToNV12", 3, 0, false},
    {"NV12ToI420", 0, 3, false},      {"NV12ToARGB", 1, 3, false},  {"NV12ToRGB24", 2, 3, false},
    {"ScaledI420ToBGRA", 1, 0, true},
};

void OnFrame(void*, const char*, int32_t, int32_t, const uint8_t*, int32_t, int32_t, int64_t) {}

// The bare libyuv calls for one frame of the case, from `frame` (fw x fh) to `out` via `scaled`.
void Bare(const PathCase& c, const uint8_t* frame, int w, int h, int ww, int wh, uint8_t* scaled,
          uint8_t* out) {
  const uint8_t* src = frame;
  int cw = w, ch = h;
  if (c.half) {
    libyuv::I420Scale(frame, w, frame + w * h, w / 2, frame + w * h * 5 / 4, w / 2, w, h, scaled, ww,
                      scaled + ww * wh, ww / 2, scaled + ww * wh * 5 / 4, ww / 2, ww, wh,
                      libyuv::kFilterNone);
    src = scaled;
    cw = ww;
    ch = wh;
  }
  const int n = cw * ch;
  if (c.type == 3) {
    switch (c.format) {
      case 0:
        libyuv::NV12ToI420(src, cw, src + n, cw, out, cw, out + n, cw / 2, out + n * 5 / 4, cw / 2, cw, ch);
        break;
      case 1:
        libyuv::NV12ToARGB(src, cw, src + n, cw, out, cw * 4, cw, ch);
        break;
      case 2:
        libyuv::NV12ToRGB24(src, cw, src + n, cw, out, cw * 3, cw, ch);
        break;
    }
    return;
  }
  switch (c.format) {
    case 1:
      libyuv::I420ToBGRA(src, cw, src + n, cw / 2, src + n * 5 / 4, cw / 2, out, cw * 4, cw, ch);
      break;
    case 2:
      libyuv::I420ToRGB24(src, cw, src + n, cw / 2, src + n * 5 / 4, cw / 2, out, cw * 3, cw, ch);
      break;
    case 3:
      libyuv::I420ToNV12(src, cw, src + n, cw / 2, src + n * 5 / 4, cw / 2, out, cw, out + n, cw, cw, ch);
      break;
  }
}

void BM_FramePath(benchmark::State& state) {
  const PathCase& c = kCases[state.range(0)];
  const int ww = static_cast<int>(state.range(1));
  const int wh = ww * 9 / 16;
  const int w = c.half ? ww / 2 : ww;
  const int h = c.half ? wh / 2 : wh;
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  std::vector<uint8_t> scaled(static_cast<size_t>(ww) * wh * 3 / 2);
  std::vector<uint8_t> out(static_cast<size_t>(ww) * wh * 4);

  testsupport::TestManager manager;
  manager.SizeWindows(1);
  manager.SetFrameOutput(nullptr, &OnFrame, c.format);
  manager.SetWindowFrameSize(0, ww, wh, ww * wh * 3 / 2);
  const FrameRoute route("gw", 0, 0, "gw");
  VideoFrame decoded{};
  decoded.data = frame.data();
  decoded.width = w;
  decoded.height = h;
  decoded.type = c.type;
  auto path = [&] { manager.DeliverWindowFrame(route, decoded, 0, false); };
  path();  // the window's conversion buffer is made by the first frame
  Clock::duration path_time{}, bare_time{};
  int64_t frames = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    path();
    const auto t1 = Clock::now();
    Bare(c, frame.data(), w, h, ww, wh, scaled.data(), out.data());
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(out.data());
    path_time += t1 - t0;
    bare_time += t2 - t1;
    ++frames;
  }
  const double path_us = std::chrono::duration<double, std::micro>(path_time).count() / frames;
  const double bare_us = std::chrono::duration<double, std::micro>(bare_time).count() / frames;
  state.counters["path_us"] = path_us;
  state.counters["bare_us"] = bare_us;
  state.counters["ratio"] = path_us / bare_us;
  state.SetLabel(c.name);
}

void Cases(benchmark::internal::Benchmark* b) {
  for (int64_t i = 0; i < static_cast<int64_t>(sizeof(kCases) / sizeof(kCases[0])); ++i)
    for (int64_t width : {1280, 1920}) b->Args({i, width});
}

}  // namespace

BENCHMARK(BM_FramePath)->Apply(Cases)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
