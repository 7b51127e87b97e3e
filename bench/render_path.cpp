// A decoded 1280x720 I420 picture drawn into an X11 window of 1280x720 and of 1920x1080, through the
// library's window path beside the bare libyuv work and XShmPutImage on the same window, alternated
// frame by frame in one run:
//
// ours   nodrix's RenderIntoWindow on the measuring thread, as on a decoding thread (into the
//        1280x720 window the picture is converted there into the window's MIT-SHM image; for the
//        1920x1080 window it is copied into the window's slot and scaled on the drawing thread),
//        then the window's drawing thread: XShmPutImage and the server's answer. Default render
//        parameters (fit). Timed until the picture is in the window.
// bare   on the measuring thread: libyuv's I420Scale (box filter) to the window's size when it
//        differs, I420ToARGB into a MIT-SHM image of the window's size, XShmPutImage and XSync.
//
// Each round has two passes: one timed by the clock until the picture is in the window (the
// measuring thread spins for ours), one by the process's CPU time (it sleeps until then).
// Counters: ours_ms and bare_ms per frame, ratio = ours / bare (the median of the rounds' ratios,
// with ratio_min and ratio_max; goal at most 1.2); ours_cpu_ms, bare_cpu_ms and cpu_ratio, the same
// in CPU time of this process (the X server's work left out on both sides); hold_p99_ms and
// hold_max_ms, how long RenderIntoWindow held its caller (99th percentile, longest) over every
// frame of the run and a flood of pictures handed over as fast as they come (goal: below one frame
// interval, frame_interval_ms, 33.3 ms at 30 fps; on a loaded machine the longest includes the
// caller's preemption).
//
// It draws on DISPLAY when one is set (the screen must hold a 1920x1080 window), else on an X server
// of its own (Xvfb, 1920x1080x24). RP_ROUNDS (default 7) sets the rounds, RP_FRAMES (default 60) the
// frames per round and side.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include "pixel_convert.h"
#include "render_registry.h"
#include "rtc/media_types.h"
#include "x11/window_registry.h"
#include "xvfb_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPictureWidth = 1280, kPictureHeight = 720;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1, std::atoi(v)) : fallback;
}

double WallMs() { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); }

// CPU time of the whole process (the measuring thread and the windows' drawing threads).
double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The display the bench draws on: DISPLAY, or an Xvfb of its own.
struct Screen {
  Screen() {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) {
      server = std::make_unique<testsupport::XvfbServer>("1920x1080x24");
      if (!server->ok()) return;
      setenv("DISPLAY", server->display().c_str(), 1);
    }
    display = XOpenDisplay(nullptr);
  }
  ~Screen() {
    if (display) XCloseDisplay(display);
  }
  std::unique_ptr<testsupport::XvfbServer> server;
  Display* display = nullptr;
};

Screen* g_screen = nullptr;  // made by the first benchmark, ended by main

Screen& TheScreen() {
  if (!g_screen) g_screen = new Screen;
  return *g_screen;
}

// The bare side: a MIT-SHM image of the window's size on the bench's own connection.
struct BareImage {
  BareImage(Display* d, Window w, int width, int height) : display(d), window(w) {
    const int screen = DefaultScreen(d);
    image =
        XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                        nullptr, &shm, static_cast<unsigned>(width), static_cast<unsigned>(height));
    shm.shmid =
        shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(d, &shm);
    XSync(d, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    gc = XCreateGC(d, w, 0, nullptr);
  }
  ~BareImage() {
    XFreeGC(display, gc);
    XShmDetach(display, &shm);
    XSync(display, False);
    shmdt(shm.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
  }
  Display* display;
  Window window;
  XImage* image;
  XShmSegmentInfo shm{};
  GC gc;
};

void BM_RenderPath(benchmark::State& state, int width, int height) {
  Screen& screen = TheScreen();
  if (!screen.display) {
    state.SkipWithError("no display: neither DISPLAY nor Xvfb");
    return;
  }
  Display* d = screen.display;
  const int s = DefaultScreen(d);
  const Window window =
      XCreateSimpleWindow(d, RootWindow(d, s), 0, 0, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, BlackPixel(d, s), BlackPixel(d, s));
  XMapWindow(d, window);
  XSync(d, False);
  void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(window));

  std::vector<uint8_t> picture(nodrix::I420Size(kPictureWidth, kPictureHeight));
  nodrix::DrawTestPattern(picture.data(), kPictureWidth, kPictureHeight, 7, 0);
  const uint8_t* py = picture.data();
  const uint8_t* pu = py + kPictureWidth * kPictureHeight;
  const uint8_t* pv = pu + (kPictureWidth / 2) * (kPictureHeight / 2);
  std::vector<uint8_t> scaled(nodrix::I420Size(width, height));
  uint8_t* sy = scaled.data();
  uint8_t* su = sy + width * height;
  uint8_t* sv = su + (width / 2) * (height / 2);
  BareImage bare(d, window, width, height);
  const rtc::RemoteRenderParam param;  // fit; the picture's proportions are the window's

  std::vector<double> holds;  // how long each RenderIntoWindow held the measuring thread, ms
  holds.reserve(4096);
  // spin: the measuring thread spins until the picture is in the window (wall time); else it
  // sleeps until then (CPU time, the spinning left out).
  auto ours = [&](bool spin) {
    const int64_t before = nodrix::x11::PresentedFrames(handle);
    const auto start = Clock::now();
    nodrix::RenderIntoWindow(handle, 1, false, picture.data(), kPictureWidth, kPictureHeight, param);
    holds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!spin) {
      nodrix::x11::WaitPresented(handle, before, std::chrono::seconds(5));
      return;
    }
    while (nodrix::x11::PresentedFrames(handle) <= before) std::this_thread::yield();
  };
  auto bare_frame = [&] {
    const uint8_t *y = py, *u = pu, *v = pv;
    int stride = kPictureWidth;
    if (width != kPictureWidth || height != kPictureHeight) {
      libyuv::I420Scale(py, kPictureWidth, pu, kPictureWidth / 2, pv, kPictureWidth / 2, kPictureWidth,
                        kPictureHeight, sy, width, su, width / 2, sv, width / 2, width, height,
                        libyuv::kFilterBox);
      y = sy;
      u = su;
      v = sv;
      stride = width;
    }
    libyuv::I420ToARGB(y, stride, u, stride / 2, v, stride / 2, reinterpret_cast<uint8_t*>(bare.image->data),
                       bare.image->bytes_per_line, width, height);
    XShmPutImage(d, window, bare.gc, bare.image, 0, 0, 0, 0, static_cast<unsigned>(width),
                 static_cast<unsigned>(height), False);
    XSync(d, False);
  };

  // Warm-up: the window's drawing thread, its image and libyuv's tables.
  for (int i = 0; i < 20; ++i) {
    nodrix::RenderIntoWindow(handle, 1, false, picture.data(), kPictureWidth, kPictureHeight, param);
    bare_frame();
  }
  for (int i = 0; i < 200 && nodrix::x11::PresentedFrames(handle) < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (nodrix::x11::PresentedFrames(handle) < 1) {
    state.SkipWithError("the library did not draw into the window");
    XDestroyWindow(d, window);
    XSync(d, False);
    return;
  }

  const int rounds = EnvInt("RP_ROUNDS", 7), frames = EnvInt("RP_FRAMES", 60);
  std::vector<double> ratios, ours_ms, bare_ms, cpu_ratios, ours_cpu_ms, bare_cpu_ms;
  // One pass of a round: frames on both sides in turns (even frames ours first, odd frames the bare
  // side first), timed by clock; the per-frame milliseconds of each side.
  auto pass = [&](bool spin, double (*clock)()) {
    double ours_time = 0, bare_time = 0;
    for (int f = 0; f < frames; ++f) {
      for (int side = 0; side < 2; ++side) {
        const bool ours_now = (side == 0) == (f % 2 == 0);
        const double start = clock();
        if (ours_now) {
          ours(spin);
        } else {
          bare_frame();
        }
        (ours_now ? ours_time : bare_time) += clock() - start;
      }
    }
    return std::make_pair(ours_time / frames, bare_time / frames);
  };
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const auto wall = pass(true, &WallMs);
      ours_ms.push_back(wall.first);
      bare_ms.push_back(wall.second);
      ratios.push_back(wall.first / wall.second);
      const auto cpu = pass(false, &ProcessCpuMs);
      ours_cpu_ms.push_back(cpu.first);
      bare_cpu_ms.push_back(cpu.second);
      cpu_ratios.push_back(cpu.first / cpu.second);
    }
  }
  // A decoder handing over pictures faster than they are drawn: each call still returns at once.
  for (int i = 0; i < 300; ++i) {
    const auto start = Clock::now();
    nodrix::RenderIntoWindow(handle, 1, false, picture.data(), kPictureWidth, kPictureHeight, param);
    holds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["ours_ms"] = Median(ours_ms);
  state.counters["bare_ms"] = Median(bare_ms);
  state.counters["ratio"] = Median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["ours_cpu_ms"] = Median(ours_cpu_ms);
  state.counters["bare_cpu_ms"] = Median(bare_cpu_ms);
  state.counters["cpu_ratio"] = Median(cpu_ratios);
  std::sort(holds.begin(), holds.end());
  state.counters["hold_p99_ms"] = holds[holds.size() * 99 / 100];
  state.counters["hold_max_ms"] = holds.back();
  state.counters["frame_interval_ms"] = 1000.0 / 30;
  XDestroyWindow(d, window);
  XSync(d, False);
}

}  // namespace

BENCHMARK_CAPTURE(BM_RenderPath, window_1280x720, 1280, 720)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RenderPath, window_1920x1080, 1920, 1080)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The windows' drawing threads end before the X server the bench may have started.
  nodrix::x11::StopRenderers();
  delete g_screen;
  return 0;
}
