/*
 * Wraps one libopus decoder whose state carries over from packet to packet, so packets and gaps
 * must be handed in in playing order. Decode, Conceal and DecodeFec all end in Run, which appends
 * to the caller's buffer.
 */
#include "opus_frame_decoder.h"

#include <opus.h>

namespace nodrix {
namespace {

constexpr int kOpusDecodeRate = 48000;
constexpr int kOpusOutChannels = 2;
constexpr int kLongestOpusFrame = 5760;  // 120 ms

}  // namespace

OpusFrameDecoder::OpusFrameDecoder() {
  int error = OPUS_OK;
  decoder_ = opus_decoder_create(kOpusDecodeRate, kOpusOutChannels, &error);
  if (error != OPUS_OK) decoder_ = nullptr;
}

OpusFrameDecoder::~OpusFrameDecoder() {
  if (decoder_) opus_decoder_destroy(decoder_);
}

int OpusFrameDecoder::PacketSamples(const uint8_t* data, size_t size) {
  // The upper bound keeps the cast to the signed 32-bit opus_int32 from turning negative.
  if (!data || size == 0 || size > 0x7fffffff) return 0;
  const int n = opus_packet_get_nb_samples(data, static_cast<opus_int32>(size), kOpusDecodeRate);
  return n > 0 && n <= kLongestOpusFrame ? n : 0;
}

int OpusFrameDecoder::Run(const uint8_t* data, size_t size, int samples, int fec, std::vector<int16_t>* pcm) {
  if (!decoder_) return OPUS_ALLOC_FAIL;
  if (samples <= 0 || samples > kLongestOpusFrame) return OPUS_BAD_ARG;
  const size_t at = pcm->size();
  // Room for the longest result is made first and cut back to what was decoded; after an error pcm
  // has its old length again.
  pcm->resize(at + static_cast<size_t>(samples) * kOpusOutChannels);
  const int n = opus_decode(decoder_, data, static_cast<opus_int32>(size), pcm->data() + at, samples, fec);
  pcm->resize(at + static_cast<size_t>(n > 0 ? n : 0) * kOpusOutChannels);
  return n;
}

int OpusFrameDecoder::Decode(const uint8_t* data, size_t size, std::vector<int16_t>* pcm) {
  if (!data || size == 0 || size > 0x7fffffff) return OPUS_INVALID_PACKET;
  // The packet's length is not known yet, so the full 120 ms is offered as room.
  return Run(data, size, kLongestOpusFrame, 0, pcm);
}

int OpusFrameDecoder::Conceal(int samples, std::vector<int16_t>* pcm) {
  // Null data is how libopus is asked for concealment.
  return Run(nullptr, 0, samples, 0, pcm);
}

int OpusFrameDecoder::DecodeFec(const uint8_t* next, size_t size, int samples, std::vector<int16_t>* pcm) {
  if (!next || size == 0 || size > 0x7fffffff) return Conceal(samples, pcm);
  return Run(next, size, samples, 1, pcm);
}

}  // namespace nodrix
