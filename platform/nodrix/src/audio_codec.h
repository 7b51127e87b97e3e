#pragma once
// Opus encoding of 16-bit PCM through libavcodec and libswresample (their headers stay in
// audio_codec.cpp); received Opus is decoded by OpusFrameDecoder.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nodrix {

constexpr int kOpusRate = 48000;
constexpr int kOpusFrameSamples = 480;  // 10 ms at 48 kHz

class AudioEncoder {
 public:
  // (Opus packet, size, number of 48 kHz samples it holds)
  using PacketFn = std::function<void(const uint8_t* data, size_t size, int samples)>;

  AudioEncoder();
  ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  // Opens for interleaved 16-bit input of that rate and channel count (1 or 2).
  bool Open(int sample_rate, int channels, std::string* error);
  bool Matches(int sample_rate, int channels) const;
  // Resamples to 48 kHz and hands every whole 10 ms Opus packet to on_packet.
  int Encode(const int16_t* pcm, int samples_per_channel, const PacketFn& on_packet);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nodrix
