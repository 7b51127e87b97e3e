#pragma once
// Received audio from the packets to the playout device, apart from video: each track's packets
// go through its jitter buffer and Opus decoder, and one thread of its own mixes the tracks into
// the device whenever the device has room, at the device's own pace. Gaps are concealed, the
// drift between a sender's clock and the device's is evened out by a few samples more or fewer.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nodrix {

class AudioReceive {
 public:
  struct Device {
    // Samples per channel the device takes now; negative when there is none.
    std::function<int()> room;
    // Interleaved 16-bit stereo, 48 kHz.
    std::function<void(const int16_t* pcm, int samples)> play;
    // What the device holds before it is heard (ms), -1 when unknown.
    std::function<int()> latency_ms;
    // How often the device ran dry so far; -1 when it cannot tell.
    std::function<int64_t()> underruns;
  };

  AudioReceive(Device device, int log_severity, const void* log_object);
  ~AudioReceive();
  AudioReceive(const AudioReceive&) = delete;
  AudioReceive& operator=(const AudioReceive&) = delete;

  // One received Opus packet of the track ssrc, the track's frame sequence number (in order;
  // a number skipped: a frame lost) and its arrival (ms, steady clock), from any thread; the
  // playout thread starts with the first one.
  void Push(uint32_t ssrc, uint32_t sequence, const uint8_t* data, size_t size, int64_t arrival_ms);
  // Ends the playout thread; nothing is played after this returns. Not from the device's calls.
  void Stop();

  struct Track;

 private:
  void Run();
  // Mixes samples of every track into mix_; false when there is no track to play.
  bool Mix(int samples, int64_t now_ms);
  void Report(uint32_t ssrc, Track& t, int64_t now_ms);

  const Device device_;
  const int severity_;
  const void* const log_object_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<uint32_t, std::unique_ptr<Track>> tracks_;
  std::thread thread_;
  std::vector<int16_t> mix_;  // playout thread only
};

}  // namespace nodrix
