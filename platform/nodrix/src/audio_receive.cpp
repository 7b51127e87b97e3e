#include "audio_receive.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "audio_jitter_buffer.h"
#include "audio_retime.h"
#include "log.h"
#include "opus_frame_decoder.h"

#define RLOG(level, stream_expr) NLOG_AT(level, severity_, log_object_, stream_expr)

namespace nodrix {
namespace {

constexpr int kMixBlock = 480;  // 10 ms per channel
constexpr int kMixChannels = 2;
constexpr size_t kMaxAudioTracks = 16;
constexpr uint32_t kMaxLostRun = 50;     // more frames missing than this: a new start
constexpr int64_t kTrackIdleMs = 10000;  // a track this long without packets is forgotten
constexpr int64_t kReportPeriodMs = 10000;
constexpr auto kPlayoutPoll = std::chrono::milliseconds(5);

int64_t AudioNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct AudioReceive::Track {
  AudioJitterBuffer buffer;
  OpusFrameDecoder decoder;
  std::vector<int16_t> pcm;  // decoded, not yet mixed (interleaved stereo)
  int64_t last_arrival_ms = 0;
  bool have_position = false;
  uint32_t position = 0;  // 48 kHz samples
  uint32_t next_sequence = 0;
  uint32_t last_samples = 0;
  int64_t next_report_ms = 0;
  uint64_t undecodable = 0;

  // Decodes the buffer's next step onto pcm.
  void Step() {
    const AudioJitterBuffer::Out out = buffer.Take();
    const size_t at = pcm.size();
    const auto* data = reinterpret_cast<const uint8_t*>(out.packet.data());
    int n = 0;
    switch (out.step) {
      case AudioJitterBuffer::Step::kSilence:
        pcm.resize(at + static_cast<size_t>(out.samples) * kMixChannels, 0);
        return;
      case AudioJitterBuffer::Step::kPacket:
        n = decoder.Decode(data, out.packet.size(), &pcm);
        break;
      case AudioJitterBuffer::Step::kFec:
        n = decoder.DecodeFec(data, out.packet.size(), out.samples, &pcm);
        break;
      case AudioJitterBuffer::Step::kConceal:
        n = decoder.Conceal(out.samples, &pcm);
        break;
    }
    if (n <= 0) {
      undecodable++;
      pcm.resize(at + static_cast<size_t>(out.samples) * kMixChannels, 0);
      n = out.samples;
    }
    if (out.adjust != 0) buffer.Retimed(RetimeByPeriod(&pcm, at, kMixChannels, out.adjust));
  }
};

AudioReceive::AudioReceive(Device device, int log_severity, const void* log_object)
    : device_(std::move(device)), severity_(log_severity), log_object_(log_object) {}

AudioReceive::~AudioReceive() { Stop(); }

void AudioReceive::Push(uint32_t ssrc, uint32_t sequence, const uint8_t* data, size_t size,
                        int64_t arrival_ms) {
  const int samples = OpusFrameDecoder::PacketSamples(data, size);
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_) return;
  auto& track = tracks_[ssrc];
  if (!track) {
    if (tracks_.size() > kMaxAudioTracks) {
      tracks_.erase(ssrc);
      return;
    }
    track = std::make_unique<Track>();
    track->next_report_ms = arrival_ms + kReportPeriodMs;
  }
  track->last_arrival_ms = arrival_ms;
  if (samples == 0) {
    track->undecodable++;
    return;
  }
  // The packets' place in time: the one before it, its length and the frames lost between
  // (RTP timestamps as they reach us may follow the sender's sending times, not its samples).
  const uint32_t lost = track->have_position ? sequence - track->next_sequence : 0;
  if (track->have_position) track->position += track->last_samples * (lost < kMaxLostRun ? lost + 1 : 1);
  track->have_position = true;
  track->next_sequence = sequence + 1;
  track->last_samples = static_cast<uint32_t>(samples);
  track->buffer.Insert(track->position, samples, arrival_ms,
                       std::string(reinterpret_cast<const char*>(data), size));
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

bool AudioReceive::Mix(int samples, int64_t now_ms) {
  if (tracks_.empty()) return false;
  const size_t values = static_cast<size_t>(samples) * kMixChannels;
  std::vector<int32_t> sum(values, 0);
  for (auto& [ssrc, t] : tracks_) {
    while (t->pcm.size() < values) t->Step();
    for (size_t i = 0; i < values; ++i) sum[i] += t->pcm[i];
    t->pcm.erase(t->pcm.begin(), t->pcm.begin() + static_cast<std::ptrdiff_t>(values));
    if (now_ms >= t->next_report_ms) Report(ssrc, *t, now_ms);
  }
  const size_t at = mix_.size();
  mix_.resize(at + values);
  for (size_t i = 0; i < values; ++i) mix_[at + i] = static_cast<int16_t>(std::clamp(sum[i], -32768, 32767));
  return true;
}

void AudioReceive::Report(uint32_t ssrc, Track& t, int64_t now_ms) {
  t.next_report_ms = now_ms + kReportPeriodMs;
  const auto& c = t.buffer.counts();
  const int device_ms = device_.latency_ms ? device_.latency_ms() : -1;
  const int64_t underruns = device_.underruns ? device_.underruns() : -1;
  RLOG(kInfo, "audio playout of ssrc "
                  << ssrc << ": jitter buffer " << t.buffer.delay_ms() << " ms (target "
                  << t.buffer.target_ms() << " ms, arrival jitter " << t.buffer.jitter_ms() << " ms), device "
                  << device_ms << " ms; " << c.packets << " packets, " << c.concealed << " concealed ("
                  << c.fec << " from FEC), " << c.late << " late, " << c.skipped << " skipped, "
                  << t.undecodable << " undecodable, " << c.stretched << " samples stretched, " << c.shrunk
                  << " shrunk, " << c.restarts << " restarts, device ran dry " << underruns << " times");
}

void AudioReceive::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    lock.unlock();
    int room = device_.room();
    lock.lock();
    if (stop_) break;
    const int64_t now = AudioNowMs();
    for (auto it = tracks_.begin(); it != tracks_.end();) {
      it = now - it->second->last_arrival_ms > kTrackIdleMs ? tracks_.erase(it) : std::next(it);
    }
    mix_.clear();
    while (room >= kMixBlock && Mix(kMixBlock, now)) room -= kMixBlock;
    if (!mix_.empty()) {
      std::vector<int16_t> block;
      block.swap(mix_);
      lock.unlock();
      device_.play(block.data(), static_cast<int>(block.size() / kMixChannels));
      lock.lock();
      mix_.swap(block);
    }
    cv_.wait_for(lock, kPlayoutPoll, [this] { return stop_; });
  }
}

void AudioReceive::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    tracks_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

}  // namespace nodrix
