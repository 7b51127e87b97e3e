#pragma once
// Recording from a source and playing into a sink of the sound server, as 16-bit samples. Each
// stream has its own server connection and loop thread; a stream whose device goes away (a sink
// unloaded, the server ended) reports it once and plays or records nothing more.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct pa_stream;

namespace nodrix {
namespace pulse {

class Connection;

// (reason) on the stream's loop thread, once.
using LostFn = std::function<void(const std::string& reason)>;

class Stream {
 public:
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

 protected:
  Stream() = default;
  // Disconnects and ends the loop thread: no callback runs after this returns. Every class made
  // from Stream calls it in its destructor, before its own members go.
  void Close();
  // Connects to the server and makes the stream (not yet connected to its device).
  bool Make(const char* what, int rate, int channels, LostFn on_lost, std::string* error);
  // Loop locked: waits until the stream has started on its device.
  bool WaitReady(std::string* error);
  static void OnState(pa_stream* s, void* self);
  void Lost(const std::string& reason);

  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  LostFn on_lost_;
  bool started_ = false;  // loop locked
  bool lost_ = false;     // loop locked
  int rate_ = 0;
  int channels_ = 0;
};

class Capture : public Stream {
 public:
  // (interleaved samples, samples per channel) on the loop thread.
  using BlockFn = std::function<void(const int16_t* pcm, int samples)>;
  // Records from source (the server's name) at rate with channels and hands over blocks of
  // block_samples per channel. Null with the reason when the source cannot be opened in time.
  static std::unique_ptr<Capture> Open(const std::string& source, int rate, int channels, int block_samples,
                                       BlockFn on_block, LostFn on_lost, std::string* error);
  ~Capture() override { Close(); }

 private:
  static void OnRead(pa_stream* s, size_t bytes, void* self);
  BlockFn on_block_;
  size_t block_values_ = 0;
  std::vector<int16_t> pending_;
};

class Playout : public Stream {
 public:
  // Plays into sink (the server's name) at rate with channels, with a latency of buffer_ms from
  // the write to the ear (the server buffers that much); playing starts with half of it buffered.
  static std::unique_ptr<Playout> Open(const std::string& sink, int rate, int channels, int buffer_ms,
                                       LostFn on_lost, std::string* error);
  // Queues interleaved samples; false when they were dropped: the device is gone, or the
  // buffer is full (the samples arrive faster than the device plays them).
  bool Write(const int16_t* pcm, int samples);
  // Samples per channel the buffer takes now (up to its latency); -1 when the device is gone.
  int WritableSamples();
  // What is buffered before the ear (ms), -1 when not known yet.
  int LatencyMs();
  // How often the device ran dry so far (the sound server played silence in between).
  uint64_t Underruns() const { return underruns_.load(); }
  ~Playout() override { Close(); }

 private:
  static void OnUnderflow(pa_stream* s, void* self);
  std::atomic<uint64_t> underruns_{0};
};

}  // namespace pulse
}  // namespace nodrix
