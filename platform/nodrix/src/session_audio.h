#pragma once
// The microphone and the playout device of one connection (audio_devices.h names them): a
// sound-server source or sink, or a virtual device (the tone microphone, the null playout).
//
// Open completions, and the second completion with kRtcErrorDeviceLost when an open device goes
// away, are handed to the connection's post function. The microphone's blocks come on its own
// thread; Play runs on the caller's (decoding) thread. No lock of this object is held while a
// completion or a block is handed over. Received audio goes through an AudioReceive: its own
// thread plays it into the open playout device at the device's pace.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio_devices.h"
#include "audio_receive.h"
#include "periodic_worker.h"
#include "rtc/media_types.h"

namespace nodrix {

class SessionAudio {
 public:
  using Post = std::function<void(std::function<void()>)>;
  // (10 ms of 48 kHz mono, samples, block position 0, 1, ...)
  using BlockFn = std::function<void(const int16_t* pcm, int samples, uint64_t n)>;

  SessionAudio(Post post, int log_severity, const void* log_object);
  ~SessionAudio();
  SessionAudio(const SessionAudio&) = delete;
  SessionAudio& operator=(const SessionAudio&) = delete;

  // Opens the microphone that device names (name, id or index) and hands its blocks to on_block.
  // The microphone open now stays when device names it again; another one replaces it once the
  // new one is open. 0, or kRtcErrorInvalidArgument (no such device), kRtcErrorIo (it cannot be
  // opened: the one open before stays), kRtcErrorInvalidState (stopped).
  //
  // An index names a virtual device while the sound server is there but does not answer in time
  // (its devices come first). That device then stands in: the server is asked again every 10 s,
  // and once it answers its device of that index takes over, with a second completion (0, its
  // name). Without a sound server the virtual device is simply the one of that index.
  int StartRecording(const std::string& device, rtc::DeviceOpenCallback done, BlockFn on_block);
  // Opens the playout device that device names, in place of the one open before; the same results.
  int StartPlayout(const std::string& device, rtc::DeviceOpenCallback done);
  // One received Opus packet of track ssrc (AudioReceive::Push), for the open playout device
  // (dropped without one).
  void Receive(uint32_t ssrc, uint32_t sequence, const uint8_t* data, size_t size, int64_t arrival_ms);
  // Whether a playout device is open and still there.
  bool playing() const;
  // Closes both devices; no block or completion of them comes after this returns.
  void Stop();

  struct Microphone;
  struct Output;

 private:
  // The playout device as the received audio's thread sees it.
  int Room();
  void Play(const int16_t* pcm, int samples_per_channel);
  int LatencyMs();
  int64_t Underruns();
  // Logs the refusal ("recording refused, " + why), tells done (code, name) and returns code.
  int Refuse(const char* what, const std::string& why, const std::string& name, int code,
             rtc::DeviceOpenCallback done);
  std::shared_ptr<Microphone> OpenMicrophone(const AudioDevice& d, rtc::DeviceOpenCallback done,
                                             BlockFn on_block, std::string* error);
  std::shared_ptr<Output> OpenOutput(const AudioDevice& d, rtc::DeviceOpenCallback done, std::string* error);
  // Makes it the open device, closing the one before; false (and it is closed) when stopped, or
  // when replaces is given and is no longer the open one.
  bool InstallMicrophone(const std::shared_ptr<Microphone>& mic, const Microphone* replaces);
  bool InstallOutput(const std::shared_ptr<Output>& out, const Output* replaces);
  // What moving from a stand-in to the server's device came to.
  enum class Move { kMoved, kNotYet, kSuperseded };
  using FindFn = bool (*)(const std::string& text, AudioDevice* out, bool* server_silent);
  // While stand_in (what: "recording", "playout") stands in for device: asks the server again
  // every 10 s on worker's thread, and once find gives its device, hands it to move (which opens
  // and installs it), until moved or superseded; not after Stop.
  void WaitForServer(PeriodicWorker* worker, const char* what, const std::string& stand_in,
                     const std::string& device, FindFn find,
                     std::function<Move(const AudioDevice&, std::string*)> move);
  void StopRetry(PeriodicWorker* worker);
  // Tells done about a lost device, on the post function, once.
  std::function<void(const std::string&)> LostReporter(const char* what, const std::string& name,
                                                       rtc::DeviceOpenCallback done);

  const Post post_;
  const int severity_;
  const void* const log_object_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::shared_ptr<Microphone> microphone_;
  std::shared_ptr<Output> output_;
  // The stand-ins' retries; started and stopped under retry_mu_, which their ticks never take.
  std::mutex retry_mu_;
  bool retry_stopped_ = false;
  PeriodicWorker microphone_retry_;
  PeriodicWorker playout_retry_;
  AudioReceive receive_;
};

}  // namespace nodrix
