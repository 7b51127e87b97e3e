// Four 1920x1080 30 fps cameras of one gateway on four windows (server mode: one media connection
// carries them all), each window's frame rate measured, beside a bare decode of the same clip by
// ffmpeg on one thread (the four streams one after the other) and on four (one stream each).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kelo_remote.h"
#include "road_scenarios.h"

namespace road {
namespace {

using namespace std::chrono_literals;

constexpr int kHdCameras = 4;
constexpr int kHdWidth = 1920, kHdHeight = 1080;
constexpr int kHdClipSeconds = 10;
constexpr double kHdFps = 30;
constexpr double kHdFpsFloor = kHdFps * 0.97;  // a window that "keeps 30 fps"

// Seconds a shell command took; -1 when it failed.
double TimedShell(const std::string& command) {
  const auto started = Clock::now();
  const int rc = std::system(command.c_str());
  return rc == 0 ? Seconds(started) : -1;
}

}  // namespace

void Road::HdCameras() {
  const Mark mark = Begin("four 1080p cameras");
  // The testbed's clip made again at 1920x1080: H.264 constrained baseline, a key frame a second,
  // at most 8 Mbit/s (a 1080p30 camera's usual ceiling; uncapped, the test pattern takes 16).
  const std::string clip = testbed_.dir() + "/clip-1080p.mkv";
  struct stat st {};
  if (stat(clip.c_str(), &st) != 0) {
    const std::string make =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(kHdWidth) + "x" +
        std::to_string(kHdHeight) + ":rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
        std::to_string(kHdClipSeconds) +
        " -c:v libx264 -profile:v baseline -bf 0 -g 30 -keyint_min 30 -sc_threshold 0"
        " -b:v 8M -maxrate 8M -bufsize 8M -pix_fmt yuv420p -preset ultrafast"
        " -c:a libopus -ar 48000 -ac 2 -f matroska '" +
        clip + "'";
    if (std::system(make.c_str()) != 0) {
      Finish("four 1080p cameras", mark, -1, false, "ffmpeg did not make the clip");
      return;
    }
  }
  // Connections made from now on start with the new clip.
  const auto answer = PostJson(testbed_.Port("KELO_GATEWAY_CONTROL_PORT"), "/switch", {{"file", clip}});
  if (!answer.is_object() || !answer.value("ok", false)) {
    Finish("four 1080p cameras", mark, -1, false, "the gateway did not take the clip");
    return;
  }
  app_.ExpectSize(kHdWidth, kHdHeight);
  std::vector<int> cameras;
  for (int w = 0; w < kHdCameras; ++w) cameras.push_back(w);
  Connect(cameras);
  // A few seconds for the decoders and the connection's bandwidth estimate to settle.
  std::this_thread::sleep_for(5s);
  const Mark measure = Begin("four 1080p cameras");
  const double load_before = LoadAverage();
  const int64_t behind_before = app_.DecoderBehindLines(), waits_before = app_.KeyFrameWaitLines();
  const auto before = Counts();
  const auto length = std::chrono::duration<double>(options_.hd_seconds);
  std::this_thread::sleep_until(measure.at + std::chrono::duration_cast<Clock::duration>(length));
  const auto after = Counts();
  const double seconds = Seconds(measure.at);
  const double load_after = LoadAverage();
  std::string rates;
  bool all_kept = true;
  for (size_t i = 0; i < after.size(); ++i) {
    const double fps = static_cast<double>(after[i] - before[i]) / seconds;
    all_kept = all_kept && fps >= kHdFpsFloor;
    rates += (i ? ", w" : "w") + std::to_string(windows_[i]) + " " + Fixed(fps);
  }
  // The bare decode of the same clip, no network and no application: the four streams on one
  // thread, one after the other, and on four threads at once.
  const std::string decode = "ffmpeg -hide_banner -loglevel error -nostdin -threads 1 ";
  const std::string null_out = "'" + clip + "' -an -f null -";
  const double one_thread_s =
      TimedShell(decode + "-stream_loop " + std::to_string(kHdCameras - 1) + " -i " + null_out);
  std::string four = "(";
  for (int i = 0; i < kHdCameras; ++i) four += decode + "-i " + null_out + " & ";
  four += "wait)";
  const double four_threads_s = TimedShell(four);
  const double clip_frames = kHdFps * kHdClipSeconds;
  const std::string bare =
      "bare decode: one thread " +
      (one_thread_s > 0 ? Fixed(clip_frames * kHdCameras / one_thread_s) + " fps (" +
                              Fixed(clip_frames / one_thread_s) + " a stream)"
                        : std::string("FAILED")) +
      ", four threads " +
      (four_threads_s > 0 ? Fixed(clip_frames / four_threads_s) + " fps a stream" : std::string("FAILED"));
  Finish("four 1080p cameras", mark, seconds, all_kept,
         "fps a window over " + Fixed(seconds, 0) + " s: " + rates + "; \"decoder behind\" lines " +
             std::to_string(app_.DecoderBehindLines() - behind_before) + ", key-frame wait lines " +
             std::to_string(app_.KeyFrameWaitLines() - waits_before) + "; load average " +
             Fixed(load_before, 2) + " -> " + Fixed(load_after, 2) + "; " + bare,
         "measured   ");
}

}  // namespace road
