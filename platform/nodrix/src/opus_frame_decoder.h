#pragma once
// Opus packets of one received track decoded to interleaved 16-bit stereo at 48 kHz through
// libopus, with its packet loss concealment and its in-band FEC for the frames that never came.
#include <cstddef>
#include <cstdint>
#include <vector>

struct OpusDecoder;

namespace nodrix {

class OpusFrameDecoder {
 public:
  OpusFrameDecoder();
  ~OpusFrameDecoder();
  OpusFrameDecoder(const OpusFrameDecoder&) = delete;
  OpusFrameDecoder& operator=(const OpusFrameDecoder&) = delete;

  // Samples per channel that packet holds at 48 kHz; 0 when it is not a valid Opus packet.
  static int PacketSamples(const uint8_t* data, size_t size);

  // Each appends samples (per channel) to *pcm and returns how many, or a negative libopus error.
  int Decode(const uint8_t* data, size_t size, std::vector<int16_t>* pcm);
  // A missing frame of samples made up from the ones before it.
  int Conceal(int samples, std::vector<int16_t>* pcm);
  // A missing frame of samples from the in-band FEC of the packet that follows it (concealed
  // when that packet carries none).
  int DecodeFec(const uint8_t* next, size_t size, int samples, std::vector<int16_t>* pcm);

 private:
  int Run(const uint8_t* data, size_t size, int samples, int fec, std::vector<int16_t>* pcm);
  OpusDecoder* decoder_ = nullptr;
};

}  // namespace nodrix
