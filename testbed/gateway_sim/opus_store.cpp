/*
 * Wraps raw Opus packets in a Matroska file through libavformat. Open must succeed before Write
 * accepts anything, and Close writes the trailer that completes the file; header_ records whether
 * that trailer is due.
 */
#include "opus_store.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cstring>

namespace gateway {

OpusStore::~OpusStore() { Close(); }

bool OpusStore::Open(const std::string& path) {
  // Reopening finishes the previous file first. A failure further down leaves fmt_ set, and the
  // next Close or the destructor frees it.
  Close();
  if (avformat_alloc_output_context2(&fmt_, nullptr, "matroska", path.c_str()) < 0 || !fmt_) return false;
  AVStream* s = avformat_new_stream(fmt_, nullptr);
  if (!s) return false;
  s->time_base = AVRational{1, 1000};
  AVCodecParameters* p = s->codecpar;
  p->codec_type = AVMEDIA_TYPE_AUDIO;
  p->codec_id = AV_CODEC_ID_OPUS;
  p->sample_rate = 48000;
  av_channel_layout_default(&p->ch_layout, 2);
  // The identification header of an Opus stream: version 1, 2 channels, pre-skip 312, 48 kHz.
  static const uint8_t kHead[19] = {'O',  'p',  'u',  's',  'H', 'e', 'a', 'd', 1, 2,
                                    0x38, 0x01, 0x80, 0xbb, 0,   0,   0,   0,   0};
  // Allocated with FFmpeg's allocator because the context frees it; the zeroed padding is left out
  // of extradata_size.
  p->extradata = static_cast<uint8_t*>(av_mallocz(sizeof(kHead) + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!p->extradata) return false;
  std::memcpy(p->extradata, kHead, sizeof(kHead));
  p->extradata_size = sizeof(kHead);
  if (avio_open(&fmt_->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return false;
  if (avformat_write_header(fmt_, nullptr) < 0) return false;
  header_ = true;
  return true;
}

bool OpusStore::Write(const uint8_t* data, int size, int64_t pts_ms) {
  if (!header_ || size <= 0) return false;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt || av_new_packet(pkt, size) < 0) {
    av_packet_free(&pkt);
    return false;
  }
  std::memcpy(pkt->data, data, size);
  pkt->stream_index = 0;
  // The muxer may change the time base when writing the header, so the stream's current one is
  // used.
  pkt->pts = pkt->dts = av_rescale_q(pts_ms, AVRational{1, 1000}, fmt_->streams[0]->time_base);
  pkt->flags |= AV_PKT_FLAG_KEY;
  bool ok = av_interleaved_write_frame(fmt_, pkt) >= 0;
  av_packet_free(&pkt);
  return ok;
}

void OpusStore::Close() {
  if (!fmt_) return;
  // The trailer needs the output still open, and freeing the context does not close it, hence this
  // order.
  if (header_) av_write_trailer(fmt_);
  if (fmt_->pb) avio_closep(&fmt_->pb);
  avformat_free_context(fmt_);
  fmt_ = nullptr;
  header_ = false;
}

}  // namespace gateway
