/*
 * Runs a microphone and a playout device, each a sound-server stream or a virtual device in its
 * place. Starting one finds it, opens it without holding mu_, then swaps it in under mu_, so a
 * failed open leaves the current one running. When a virtual device stands in for a silent server,
 * a periodic worker keeps asking and repeats the open and swap. Received packets go to receive_,
 * which calls back into Room, Play, LatencyMs and Underruns. Stop ends the retries first, then
 * receive_, then the devices.
 */
#include "session_audio.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "audio_codec.h"
#include "audio_devices.h"
#include "log.h"
#include "periodic_worker.h"
#include "pulse/pulse_stream.h"
#include "rtc/rtc_types.h"
#include "virtual_devices.h"

#define ALOG(level, stream_expr) NLOG_AT(level, severity_, log_object_, stream_expr)

namespace nodrix {
namespace {

constexpr int kBlockSamples = kMicrophoneRate / 100;  // 10 ms
constexpr int kPlayoutBufferMs = 60;                  // buffered in the sound server
constexpr int kNullPlayoutLeadMs = 20;                // written ahead of the clock into the null playout
// How often a device that stands in for the sound server's default one asks the server again.
constexpr int64_t kServerRetryUs = 10 * 1000 * 1000;

// Whether text names a device by its index: the index of the server's default device names a
// virtual one while the server does not answer.
bool NamesAnIndex(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// OpenMicrophone sets exactly one of tone and capture. Held by shared pointer, the struct can be
// taken out under mu_ and closed after the lock is released.
struct SessionAudio::Microphone {
  std::string id;
  std::unique_ptr<PeriodicWorker> tone;     // a virtual microphone
  std::unique_ptr<pulse::Capture> capture;  // a sound-server source
  std::atomic<bool> lost{false};
  // Ends the blocks; not from the microphone's own thread.
  void Close() {
    if (tone) tone->Stop();
    capture.reset();
  }
};

struct SessionAudio::Output {
  std::string id;
  std::string name;
  std::unique_ptr<pulse::Playout> playout;  // null: the null playout
  std::atomic<bool> lost{false};
  std::atomic<uint64_t> dropped{0};
  // The null playout's pace (the received audio's thread only).
  int64_t null_start_us = 0;
  // Samples written since null_start_us; Room subtracts them from what the clock says is due.
  int64_t null_written = 0;
};

// The callbacks capture this, and receive_ is the last member, so it is destroyed before the
// members they read.
SessionAudio::SessionAudio(Post post, int log_severity, const void* log_object)
    : post_(std::move(post)),
      severity_(log_severity),
      log_object_(log_object),
      receive_({[this] { return Room(); }, [this](const int16_t* pcm, int samples) { Play(pcm, samples); },
                [this] { return LatencyMs(); }, [this] { return Underruns(); }},
               log_severity, log_object) {}

SessionAudio::~SessionAudio() { Stop(); }

// The reporter carries copies of the post function and log settings instead of this, so it does
// not depend on the SessionAudio object. The log line is written on the thread that reports the
// loss; done goes through post.
std::function<void(const std::string&)> SessionAudio::LostReporter(const char* what, const std::string& name,
                                                                   rtc::DeviceOpenCallback done) {
  const Post post = post_;
  const int severity = severity_;
  const void* object = log_object_;
  const std::string kind = what;
  return [post, severity, object, kind, name, done](const std::string& reason) {
    NLOG_AT(kWarning, severity, object,
            kind << " " << name << " lost, " << (kind == "microphone" ? "capture" : "playout")
                 << " ended: " << reason);
    if (done) post([done, name] { done(rtc::kRtcErrorDeviceLost, name, 0, 0); });
  };
}

int SessionAudio::Refuse(const char* what, const std::string& why, const std::string& name, int code,
                         rtc::DeviceOpenCallback done) {
  ALOG(kError, what << " refused, " << why);
  if (done) post_([done, name, code] { done(code, name, 0, 0); });
  return code;
}

// mu_ is held for the first check and again inside InstallMicrophone, but not while the device
// opens. That is why stopped_ is tested in both places: a Stop that comes in between still wins.
int SessionAudio::StartRecording(const std::string& device, rtc::DeviceOpenCallback done, BlockFn on_block) {
  AudioDevice d;
  bool server_silent = false;
  const bool found = FindMicrophone(device, &d, &server_silent);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return rtc::kRtcErrorInvalidState;
    // The running microphone keeps the callbacks it was opened with; of those passed now, just
    // done is used, for this completion. A lost microphone fails the test and is opened anew.
    if (found && microphone_ && microphone_->id == d.record.id && !microphone_->lost) {
      ALOG(kInfo, "recording goes on: " << d.record.name);
      if (done)
        post_(
            [done, name = d.record.name] { done(rtc::kRtcOk, name, kMicrophoneChannels, kMicrophoneRate); });
      return rtc::kRtcOk;
    }
  }
  if (!found)
    return Refuse("recording", "no such device: " + device, device, rtc::kRtcErrorInvalidArgument, done);
  std::string error;
  std::shared_ptr<Microphone> mic = OpenMicrophone(d, done, on_block, &error);
  if (!mic)
    return Refuse("recording", d.record.name + " cannot be opened: " + error, d.record.name, rtc::kRtcErrorIo,
                  done);
  StopRetry(&microphone_retry_);  // the device asked for now ends a stand-in's wait
  if (!InstallMicrophone(mic, nullptr)) return rtc::kRtcErrorInvalidState;
  ALOG(kInfo, "recording started: " << d.record.name
                                    << (d.real() ? " (sound server source " + d.server_name + ")" : ""));
  if (done)
    post_([done, name = d.record.name] { done(rtc::kRtcOk, name, kMicrophoneChannels, kMicrophoneRate); });
  // Waiting makes sense for an index alone, because the same number can name another device once
  // the server's list is there; a name or id already means this virtual device.
  if (!d.real() && server_silent && NamesAnIndex(device)) {
    const Microphone* stand_in = mic.get();
    WaitForServer(&microphone_retry_, "recording", d.record.name, device, &FindMicrophone,
                  [this, done, on_block, stand_in](const AudioDevice& real, std::string* why) {
                    std::shared_ptr<Microphone> opened = OpenMicrophone(real, done, on_block, why);
                    if (!opened) return Move::kNotYet;
                    if (!InstallMicrophone(opened, stand_in)) return Move::kSuperseded;
                    if (done)
                      post_([done, name = real.record.name] {
                        done(rtc::kRtcOk, name, kMicrophoneChannels, kMicrophoneRate);
                      });
                    return Move::kMoved;
                  });
  }
  return rtc::kRtcOk;
}

std::shared_ptr<SessionAudio::Microphone> SessionAudio::OpenMicrophone(const AudioDevice& d,
                                                                       rtc::DeviceOpenCallback done,
                                                                       BlockFn on_block, std::string* error) {
  auto mic = std::make_shared<Microphone>();
  mic->id = d.record.id;
  if (d.real()) {
    // Shared so that copies of the callback go on with one count: the first block gets 0, the next
    // 1.
    auto counter = std::make_shared<uint64_t>(0);
    Microphone* m = mic.get();  // the capture, and with it every callback, ends before the microphone
    auto lost = LostReporter("microphone", d.record.name, done);
    mic->capture = pulse::Capture::Open(
        d.server_name, kMicrophoneRate, kMicrophoneChannels, kBlockSamples,
        [on_block, counter](const int16_t* pcm, int samples) { on_block(pcm, samples, (*counter)++); },
        [m, lost](const std::string& reason) {
          m->lost = true;
          lost(reason);
        },
        error);
    if (!mic->capture) return nullptr;
  } else {
    auto pcm = std::make_shared<std::vector<int16_t>>(kBlockSamples);
    mic->tone = std::make_unique<PeriodicWorker>();
    mic->tone->Start(10000, [on_block, pcm](uint64_t n) {
      // Passes the position of the block's first sample: with 480 samples a block, tick 3 starts
      // at sample 1440, right where tick 2 ended.
      ToneBlock(n * pcm->size(), pcm->data(), static_cast<int>(pcm->size()));
      on_block(pcm->data(), static_cast<int>(pcm->size()), n);
      return true;
    });
  }
  return mic;
}

bool SessionAudio::InstallMicrophone(const std::shared_ptr<Microphone>& mic, const Microphone* replaces) {
  std::shared_ptr<Microphone> old;
  bool installed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    installed = !stopped_ && (replaces == nullptr || microphone_.get() == replaces);
    if (installed) {
      old = std::move(microphone_);
      microphone_ = mic;
    }
  }
  if (old) old->Close();
  if (!installed) mic->Close();
  return installed;
}

// Unlike StartRecording, this reopens a device that is already in use, and a stop is noticed when
// InstallOutput refuses. The new output opens before the old one goes, so a failure leaves playout
// as it was.
int SessionAudio::StartPlayout(const std::string& device, rtc::DeviceOpenCallback done) {
  AudioDevice d;
  bool server_silent = false;
  if (!FindPlayout(device, &d, &server_silent))
    return Refuse("playout", "no such device: " + device, device, rtc::kRtcErrorInvalidArgument, done);
  std::string error;
  std::shared_ptr<Output> out = OpenOutput(d, done, &error);
  if (!out)
    return Refuse("playout", d.record.name + " cannot be opened: " + error, d.record.name, rtc::kRtcErrorIo,
                  done);
  StopRetry(&playout_retry_);  // the device asked for now ends a stand-in's wait
  if (!InstallOutput(out, nullptr)) return rtc::kRtcErrorInvalidState;
  ALOG(kInfo, "playout started: " << d.record.name
                                  << (d.real() ? " (sound server sink " + d.server_name + ")" : ""));
  if (done) post_([done, name = d.record.name] { done(rtc::kRtcOk, name, kPlayoutChannels, kOpusRate); });
  if (!d.real() && server_silent && NamesAnIndex(device)) {
    const Output* stand_in = out.get();
    WaitForServer(
        &playout_retry_, "playout", d.record.name, device, &FindPlayout,
        [this, done, stand_in](const AudioDevice& real, std::string* why) {
          std::shared_ptr<Output> opened = OpenOutput(real, done, why);
          if (!opened) return Move::kNotYet;
          if (!InstallOutput(opened, stand_in)) return Move::kSuperseded;
          if (done)
            post_([done, name = real.record.name] { done(rtc::kRtcOk, name, kPlayoutChannels, kOpusRate); });
          return Move::kMoved;
        });
  }
  return rtc::kRtcOk;
}

// A virtual device leaves playout null, which is how Room, Play and the others recognise the null
// playout.
std::shared_ptr<SessionAudio::Output> SessionAudio::OpenOutput(const AudioDevice& d,
                                                               rtc::DeviceOpenCallback done,
                                                               std::string* error) {
  auto out = std::make_shared<Output>();
  out->id = d.record.id;
  out->name = d.record.name;
  if (d.real()) {
    Output* o = out.get();  // the playout, and with it every callback, ends before the output
    auto lost = LostReporter("playout device", d.record.name, done);
    out->playout = pulse::Playout::Open(
        d.server_name, kOpusRate, kPlayoutChannels, kPlayoutBufferMs,
        [o, lost](const std::string& reason) {
          o->lost = true;
          lost(reason);
        },
        error);
    if (!out->playout) return nullptr;
  }
  return out;
}

bool SessionAudio::InstallOutput(const std::shared_ptr<Output>& out, const Output* replaces) {
  std::shared_ptr<Output> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || (replaces != nullptr && output_.get() != replaces))
      return false;  // out closes on leaving
    old = std::move(output_);
    output_ = out;
  }
  old.reset();  // a Play running now still holds it; the last holder closes it
  return true;
}

// A sound server that was slow to answer once must not leave the session without its devices.
void SessionAudio::WaitForServer(PeriodicWorker* worker, const char* what, const std::string& stand_in,
                                 const std::string& device, FindFn find,
                                 std::function<Move(const AudioDevice&, std::string*)> move) {
  ALOG(kWarning, what << " stands in with " << stand_in << " for device " << device
                      << " until the sound server answers; asked again every " << kServerRetryUs / 1000000
                      << " s");
  // Check and start are one step under retry_mu_. Stop sets retry_stopped_ under the same lock, so
  // a worker is either started before that and stopped there, or not started.
  std::lock_guard<std::mutex> lock(retry_mu_);
  if (retry_stopped_) return;
  const std::string kind = what;
  // Returning true asks for another tick, false ends the retries. The strings are captured by
  // value because the caller's may be gone when a tick runs.
  worker->Start(kServerRetryUs, [this, kind, device, find, move = std::move(move)](uint64_t n) {
    if (n == 0) return true;  // the first tick comes at once: the server was just asked
    AudioDevice real;
    bool silent = false;
    if (!find(device, &real, &silent) || silent) return true;  // still no answer
    if (!real.real()) return false;  // the server has no such device, or is gone: the stand-in stays
    std::string why;
    switch (move(real, &why)) {
      case Move::kNotYet:
        ALOG(kWarning, kind << " on " << real.record.name << " cannot start yet: " << why);
        return true;
      case Move::kSuperseded:
        return false;  // stopped, or another device chosen meanwhile
      case Move::kMoved:
        break;
    }
    ALOG(kInfo, kind << " moved to " << real.record.name << " (sound server's " << real.server_name
                     << "): the sound server answers");
    return false;
  });
}

void SessionAudio::StopRetry(PeriodicWorker* worker) {
  std::lock_guard<std::mutex> lock(retry_mu_);
  worker->Stop();
}

void SessionAudio::Receive(uint32_t ssrc, uint32_t sequence, const uint8_t* data, size_t size,
                           int64_t arrival_ms) {
  if (playing()) receive_.Push(ssrc, sequence, data, size, arrival_ms);
}

// Tells receive_ how many samples the device would take now, or -1 when none is open or it was
// lost. The null playout has no device to ask, so its room comes from elapsed time minus what Play
// has counted.
int SessionAudio::Room() {
  std::shared_ptr<Output> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out = output_;
  }
  if (!out || out->lost) return -1;
  if (out->playout) return out->playout->WritableSamples();
  const int64_t now = SteadyUs();
  if (out->null_start_us == 0) out->null_start_us = now;
  // At 48 kHz, 100 ms after the start, (100000 + 20000) * 48000 / 1000000 = 5760 samples are due;
  // with 4800 written, there is room for 960.
  const int64_t due = (now - out->null_start_us + kNullPlayoutLeadMs * 1000) * kOpusRate / 1000000;
  // Having written ahead of the clock makes the difference negative; clamping to 0 keeps "full"
  // apart from the -1 for "no device".
  return static_cast<int>(std::max<int64_t>(due - out->null_written, 0));
}

int SessionAudio::LatencyMs() {
  std::shared_ptr<Output> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out = output_;
  }
  if (!out) return -1;
  return out->playout ? out->playout->LatencyMs() : kNullPlayoutLeadMs;
}

int64_t SessionAudio::Underruns() {
  std::shared_ptr<Output> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out = output_;
  }
  return out && out->playout ? static_cast<int64_t>(out->playout->Underruns()) : -1;
}

// The local shared pointer keeps the output alive through Write without holding mu_, so a swap or
// Stop need not wait for the lock; a block under way may still go to the old output.
void SessionAudio::Play(const int16_t* pcm, int samples) {
  std::shared_ptr<Output> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out = output_;
  }
  if (!out) return;
  if (!out->playout) {
    out->null_written += samples;
    NullPlayout(pcm, samples);
    return;
  }
  if (out->playout->Write(pcm, samples) || out->lost) return;
  const uint64_t dropped = ++out->dropped;
  // Warns at drop 1, 500, 1000 and so on, so a device that stays behind does not flood the log.
  if (dropped == 1 || dropped % 500 == 0) {
    ALOG(kWarning, "playout " << out->name << " behind, audio dropped (" << dropped << " blocks so far)");
  }
}

bool SessionAudio::playing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return output_ && !output_->lost;
}

// The order matters: retries end first so that they install nothing new, then receive_ so that it
// plays nothing more, then the devices go. A second call, as from the destructor, finds both
// pointers null.
void SessionAudio::Stop() {
  {
    // No stand-in moves after this: a retry running now ends first.
    std::lock_guard<std::mutex> lock(retry_mu_);
    retry_stopped_ = true;
    microphone_retry_.Stop();
    playout_retry_.Stop();
  }
  // Called without mu_, because the callbacks of receive_ take that lock and one may be running.
  receive_.Stop();
  std::shared_ptr<Microphone> mic;
  std::shared_ptr<Output> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    mic = std::move(microphone_);
    out = std::move(output_);
  }
  // The microphone is closed explicitly; out has no Close and ends its playout when its last
  // shared pointer goes, here on leaving.
  if (mic) mic->Close();
}

}  // namespace nodrix
