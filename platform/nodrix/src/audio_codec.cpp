/*
 * Turns interleaved 16-bit PCM at the caller's rate into 10 ms Opus packets. Open must succeed
 * before Encode, which resamples each block to 48 kHz, queues it, and cuts whole packets off the
 * front of the queue. Samples short of a packet stay queued for the next call, so input blocks may
 * be of any length. The codec, resampler and queue live in one Impl, which Open replaces.
 */
#include "audio_codec.h"

#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "video_codec.h"

namespace nodrix {

// ---------------------------------------------------------------- encoder

struct AudioEncoder::Impl {
  int in_rate = 0;
  int channels = 0;
  AVCodecContext* ctx = nullptr;
  SwrContext* swr = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::vector<int16_t> fifo;  // resampled samples waiting for a whole packet, interleaved
  std::vector<int16_t> scratch;
  // Timestamp of the next packet, in 48 kHz samples per channel.
  int64_t pts = 0;

  // The free functions accept null pointers, so an Impl that was never opened is destroyed the
  // same way.
  ~Impl() {
    avcodec_free_context(&ctx);
    swr_free(&swr);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
};

AudioEncoder::AudioEncoder() : impl_(std::make_unique<Impl>()) {}
AudioEncoder::~AudioEncoder() = default;

bool AudioEncoder::Matches(int rate, int channels) const {
  return impl_->ctx && impl_->in_rate == rate && impl_->channels == channels;
}

bool AudioEncoder::Open(int rate, int channels, std::string* error) {
  // Drops the previous encoder and its queued samples before the arguments are checked, so after a
  // failed Open, Matches is false and Encode returns AVERROR(EINVAL).
  impl_ = std::make_unique<Impl>();
  if (rate < 8000 || rate > 192000 || (channels != 1 && channels != 2)) {
    *error = "audio must be 8 to 192 kHz with 1 or 2 channels";
    return false;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name("libopus");
  if (!codec) {
    *error = "no Opus encoder";
    return false;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = kOpusRate;
  ctx->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&ctx->ch_layout, channels);
  ctx->bit_rate = channels == 2 ? 64000 : 32000;
  AVDictionary* opts = nullptr;
  // Must agree with kOpusFrameSamples: 10 ms at 48 kHz is the 480 samples Encode puts in each
  // frame.
  av_dict_set(&opts, "frame_duration", "10", 0);
  av_dict_set(&opts, "application", "lowdelay", 0);
  int r = avcodec_open2(ctx, codec, &opts);
  av_dict_free(&opts);
  if (r < 0) {
    avcodec_free_context(&ctx);
    *error = "cannot open Opus encoder: " + AvErrorText(r);
    return false;
  }
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  SwrContext* swr = nullptr;
  // Output settings come before input settings; only the rate differs between them.
  r = swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16, kOpusRate, &layout, AV_SAMPLE_FMT_S16, rate, 0,
                          nullptr);
  if (r < 0 || swr_init(swr) < 0) {
    swr_free(&swr);
    avcodec_free_context(&ctx);
    *error = "cannot set up resampling";
    return false;
  }
  impl_->ctx = ctx;
  impl_->swr = swr;
  impl_->in_rate = rate;
  impl_->channels = channels;
  impl_->frame = av_frame_alloc();
  impl_->packet = av_packet_alloc();
  return true;
}

int AudioEncoder::Encode(const int16_t* pcm, int samples, const PacketFn& on_packet) {
  Impl& im = *impl_;
  if (!im.ctx) return AVERROR(EINVAL);
  const int ch = im.channels;
  // An upper bound that includes samples the resampler still holds; swr_convert reports the real
  // number, and just that many are queued.
  int out_max = swr_get_out_samples(im.swr, samples);
  if (out_max < 0) return out_max;
  im.scratch.resize(static_cast<size_t>(out_max) * ch);
  uint8_t* out[1] = {reinterpret_cast<uint8_t*>(im.scratch.data())};
  const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(pcm)};
  int got = swr_convert(im.swr, out, out_max, in, samples);
  if (got < 0) return got;
  im.fifo.insert(im.fifo.end(), im.scratch.begin(), im.scratch.begin() + static_cast<size_t>(got) * ch);
  size_t per_packet = static_cast<size_t>(kOpusFrameSamples) * ch;
  size_t offset = 0;
  int result = 0;
  while (im.fifo.size() - offset >= per_packet) {
    AVFrame* f = im.frame;
    // Unref also resets the frame's fields, so format, size and layout are set again for each
    // packet.
    av_frame_unref(f);
    f->format = AV_SAMPLE_FMT_S16;
    f->nb_samples = kOpusFrameSamples;
    f->sample_rate = kOpusRate;
    av_channel_layout_copy(&f->ch_layout, &im.ctx->ch_layout);
    int r = av_frame_get_buffer(f, 0);
    if (r < 0) return r;
    std::copy(im.fifo.begin() + offset, im.fifo.begin() + offset + per_packet,
              reinterpret_cast<int16_t*>(f->data[0]));
    // Advanced before sending, so a frame the encoder refuses is dropped, not retried.
    offset += per_packet;
    f->pts = im.pts;
    im.pts += kOpusFrameSamples;
    r = avcodec_send_frame(im.ctx, f);
    if (r < 0) {
      result = r;
      break;
    }
    while (avcodec_receive_packet(im.ctx, im.packet) == 0) {
      if (on_packet) on_packet(im.packet->data, static_cast<size_t>(im.packet->size), kOpusFrameSamples);
      av_packet_unref(im.packet);
    }
  }
  // With 1100 stereo samples queued (2200 values), two packets take 1920 values and 280 remain.
  im.fifo.erase(im.fifo.begin(), im.fifo.begin() + offset);
  return result;
}

}  // namespace nodrix
