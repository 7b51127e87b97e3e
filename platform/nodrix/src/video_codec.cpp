#include "video_codec.h"

#include <algorithm>
#include <cstring>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "pixel_convert.h"
#include "rtc/media_types.h"

namespace nodrix {

std::string AvErrorText(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

I420Planes ContiguousPlanes(const uint8_t* data, int width, int height) {
  I420Planes p;
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  p.y = data;
  p.u = data + static_cast<size_t>(width) * height;
  p.v = p.u + static_cast<size_t>(cw) * ch;
  p.stride_y = width;
  p.stride_u = p.stride_v = cw;
  p.width = width;
  p.height = height;
  return p;
}

namespace {

void NoFree(void*, uint8_t*) {}

const AVCodec* FindEncoder(int codec) {
  switch (codec) {
    case rtc::kVideoCodecH264:
      return avcodec_find_encoder_by_name("libx264");
    case rtc::kVideoCodecH265:
      return avcodec_find_encoder_by_name("libx265");
    case rtc::kVideoCodecAV1:
      for (const char* n : {"libsvtav1", "libaom-av1", "librav1e"}) {
        if (const AVCodec* c = avcodec_find_encoder_by_name(n)) return c;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

AVCodecID DecoderId(int codec) {
  switch (codec) {
    case rtc::kVideoCodecH264:
      return AV_CODEC_ID_H264;
    case rtc::kVideoCodecH265:
      return AV_CODEC_ID_HEVC;
    case rtc::kVideoCodecAV1:
      return AV_CODEC_ID_AV1;
    default:
      return AV_CODEC_ID_NONE;
  }
}

}  // namespace

bool EncoderAvailable(int codec) { return FindEncoder(codec) != nullptr; }

// ---------------------------------------------------------------- encoder

struct VideoEncoder::Impl {
  EncoderSettings settings;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int64_t next_pts = 0;
  std::deque<std::pair<int64_t, int64_t>> pending;  // pts, timestamp in ms

  ~Impl() { Close(); }
  void Close() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&packet);
    pending.clear();
    next_pts = 0;
  }
};

int DefaultBitrateKbps(int width, int height, int fps) {
  const int64_t bps = static_cast<int64_t>(width) * height * std::clamp(fps > 0 ? fps : 30, 1, 240) / 10;
  return static_cast<int>(std::clamp<int64_t>(bps / 1000, 300, 50000));
}

VideoEncoder::VideoEncoder() : impl_(std::make_unique<Impl>()) {}
VideoEncoder::~VideoEncoder() = default;
bool VideoEncoder::is_open() const { return impl_->ctx != nullptr; }
const EncoderSettings& VideoEncoder::settings() const { return impl_->settings; }
const char* VideoEncoder::name() const { return impl_->ctx ? impl_->ctx->codec->name : ""; }
void VideoEncoder::Close() { impl_->Close(); }

bool VideoEncoder::SetBitrate(int kbps) {
  AVCodecContext* ctx = impl_->ctx;
  // libavcodec's x264 wrapper reconfigures x264 at the next picture when these change.
  if (!ctx || kbps <= 0 || std::string(ctx->codec->name) != "libx264") return false;
  ctx->bit_rate = static_cast<int64_t>(kbps) * 1000;
  ctx->rc_max_rate = ctx->bit_rate;
  ctx->rc_buffer_size = static_cast<int>(std::min<int64_t>(ctx->bit_rate, INT32_MAX));
  impl_->settings.bitrate_kbps = kbps;
  return true;
}

bool VideoEncoder::Open(const EncoderSettings& in, std::string* error) {
  impl_->Close();
  EncoderSettings s = in;
  if (s.width <= 0 || s.height <= 0 || s.width > 8192 || s.height > 8192 || (s.width & 1) || (s.height & 1)) {
    *error = "picture size must be even and within 8192";
    return false;
  }
  s.fps = std::clamp(s.fps > 0 ? s.fps : 30, 1, 240);
  if (s.bitrate_kbps <= 0) s.bitrate_kbps = DefaultBitrateKbps(s.width, s.height, s.fps);
  if (s.key_interval_ms <= 0) s.key_interval_ms = 3000;
  const AVCodec* codec = FindEncoder(s.codec);
  if (!codec) {
    *error = "no encoder for codec " + std::to_string(s.codec);
    return false;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = s.width;
  ctx->height = s.height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, s.fps};
  ctx->framerate = AVRational{s.fps, 1};
  ctx->bit_rate = static_cast<int64_t>(s.bitrate_kbps) * 1000;
  ctx->rc_max_rate = ctx->bit_rate;
  ctx->rc_buffer_size = static_cast<int>(std::min<int64_t>(ctx->bit_rate, INT32_MAX));
  ctx->gop_size = std::max(1, static_cast<int>(static_cast<int64_t>(s.key_interval_ms) * s.fps / 1000));
  ctx->max_b_frames = 0;
  ctx->thread_count = std::clamp(s.width * s.height / (640 * 360), 1, 4);
  AVDictionary* opts = nullptr;
  std::string name = codec->name;
  if (name == "libx264") {
    av_dict_set(&opts, "preset", "veryfast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    static const char* const kProfiles[] = {"baseline", "main", "high"};
    av_dict_set(&opts, "profile", kProfiles[std::clamp(s.profile, 0, 2)], 0);
    av_dict_set(&opts, "forced-idr", "1", 0);
    // Parameter sets in front of every key frame, so that a receiver can start at any of them;
    // key frames only on schedule or on request.
    av_dict_set(&opts, "x264-params", "repeat-headers=1:annexb=1:scenecut=0", 0);
  } else if (name == "libx265") {
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "forced-idr", "1", 0);
    av_dict_set(&opts, "x265-params", "log-level=error:repeat-headers=1:open-gop=0", 0);
  } else if (name == "libaom-av1") {
    av_dict_set(&opts, "usage", "realtime", 0);
    av_dict_set(&opts, "cpu-used", "8", 0);
    av_dict_set(&opts, "lag-in-frames", "0", 0);
  } else if (name == "libsvtav1") {
    av_dict_set(&opts, "preset", "12", 0);
  }
  int r = avcodec_open2(ctx, codec, &opts);
  av_dict_free(&opts);
  if (r < 0) {
    avcodec_free_context(&ctx);
    *error = std::string("cannot open ") + codec->name + ": " + AvErrorText(r);
    return false;
  }
  impl_->ctx = ctx;
  impl_->frame = av_frame_alloc();
  impl_->packet = av_packet_alloc();
  impl_->settings = s;
  return true;
}

int VideoEncoder::Encode(const I420Planes& pic, int64_t timestamp_ms, bool key_frame,
                         const PacketFn& on_packet) {
  Impl& im = *impl_;
  if (!im.ctx) return AVERROR(EINVAL);
  if (pic.width != im.settings.width || pic.height != im.settings.height) return AVERROR(EINVAL);
  AVFrame* f = im.frame;
  av_frame_unref(f);
  f->format = AV_PIX_FMT_YUV420P;
  f->width = pic.width;
  f->height = pic.height;
  const uint8_t* planes[3] = {pic.y, pic.u, pic.v};
  const int strides[3] = {pic.stride_y, pic.stride_u, pic.stride_v};
  const int rows[3] = {pic.height, (pic.height + 1) / 2, (pic.height + 1) / 2};
  for (int i = 0; i < 3; ++i) {
    // The caller's planes are wrapped, not copied; the encoder is drained before this returns.
    f->buf[i] = av_buffer_create(const_cast<uint8_t*>(planes[i]), static_cast<size_t>(strides[i]) * rows[i],
                                 NoFree, nullptr, AV_BUFFER_FLAG_READONLY);
    if (!f->buf[i]) {
      av_frame_unref(f);
      return AVERROR(ENOMEM);
    }
    f->data[i] = const_cast<uint8_t*>(planes[i]);
    f->linesize[i] = strides[i];
  }
  f->pts = im.next_pts++;
  f->pict_type = key_frame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  f->key_frame = key_frame ? 1 : 0;
  im.pending.emplace_back(f->pts, timestamp_ms);
  if (im.pending.size() > 64) im.pending.pop_front();
  int r = avcodec_send_frame(im.ctx, f);
  av_frame_unref(f);
  if (r < 0) return r;
  return Drain(timestamp_ms, on_packet);
}

int VideoEncoder::Flush(const PacketFn& on_packet) {
  Impl& im = *impl_;
  if (!im.ctx) return AVERROR(EINVAL);
  int r = avcodec_send_frame(im.ctx, nullptr);
  if (r < 0 && r != AVERROR_EOF) return r;
  return Drain(-1, on_packet);
}

int VideoEncoder::Drain(int64_t timestamp_ms, const PacketFn& on_packet) {
  Impl& im = *impl_;
  for (;;) {
    int r = avcodec_receive_packet(im.ctx, im.packet);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) return r;
    int64_t ts = timestamp_ms;
    while (!im.pending.empty() && im.pending.front().first < im.packet->pts) im.pending.pop_front();
    if (!im.pending.empty() && im.pending.front().first == im.packet->pts) ts = im.pending.front().second;
    if (on_packet) {
      on_packet(im.packet->data, static_cast<size_t>(im.packet->size),
                (im.packet->flags & AV_PKT_FLAG_KEY) != 0, ts);
    }
    av_packet_unref(im.packet);
  }
  return 0;
}

// ---------------------------------------------------------------- decoder

struct VideoDecoder::Impl {
  int codec = -1;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  std::vector<uint8_t> picture;  // contiguous I420, reused
  AVBufferPool* pool = nullptr;  // contiguous picture buffers of pool_size bytes
  size_t pool_size = 0;
  size_t pool_buffers = 0;  // buffers the pools of this decoder made

  ~Impl() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&packet);
    sws_freeContext(sws);
    av_buffer_pool_uninit(&pool);  // freed once the last picture of it is released
  }
};

namespace {

constexpr int kMaxReferencePictures = 16;  // H.264's and H.265's bound

AVBufferRef* CountedPictureBuffer(void* opaque, size_t size) {
  ++static_cast<VideoDecoder::Impl*>(opaque)->pool_buffers;
  return av_buffer_allocz(size);
}

// The decoder's picture buffers: an I420 picture that the decoder writes exactly (its coded size
// is its size, as for 1280x720 H.264) gets one buffer with the three planes back to back at the
// strides of contiguous I420, so it is handed up without a copy. The buffer still has the rows and
// padding the decoder may read beyond the picture (avcodec_align_dimensions2). Any other picture
// gets FFmpeg's own buffers and is copied out as before.
//
// The pool is filled with the decoder's whole working set when it is made: the references the
// stream declares, the picture being decoded, and the one that H.264 makes up for a gap in frame
// numbers after a lost frame. Grown on demand, it took that last picture (1.4 MB at 720p) at the
// stream's first loss, in the middle of a session, and kept it.
int ContiguousPictureBuffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
  auto* im = static_cast<VideoDecoder::Impl*>(ctx->opaque);
  const int w = frame->width, h = frame->height;
  const int cw = w / 2, ch = h / 2;
  int aligned_w = w, aligned_h = h;
  int linesize_align[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(ctx, &aligned_w, &aligned_h, linesize_align);
  const size_t y_bytes = static_cast<size_t>(w) * h, c_bytes = static_cast<size_t>(cw) * ch;
  const size_t plane_align = static_cast<size_t>(linesize_align[0] > 64 ? linesize_align[0] : 64);
  const bool fits = (ctx->codec->capabilities & AV_CODEC_CAP_DR1) != 0 &&
                    frame->format == AV_PIX_FMT_YUV420P && w == ctx->width && h == ctx->height &&
                    w == aligned_w && w % 2 == 0 && h % 2 == 0 && w % linesize_align[0] == 0 &&
                    cw % linesize_align[1] == 0 && cw % linesize_align[2] == 0 &&
                    y_bytes % plane_align == 0 && c_bytes % plane_align == 0;
  if (!fits) return avcodec_default_get_buffer2(ctx, frame, flags);
  // Room for every row the decoder may touch at the aligned size, at these strides, and a margin.
  const size_t size = static_cast<size_t>(w) * aligned_h + 2 * static_cast<size_t>(cw) * (aligned_h / 2 + 1) +
                      2 * plane_align + AV_INPUT_BUFFER_PADDING_SIZE;
  if (!im->pool || im->pool_size != size) {
    av_buffer_pool_uninit(&im->pool);
    im->pool = av_buffer_pool_init2(size, im, &CountedPictureBuffer, nullptr);
    im->pool_size = im->pool ? size : 0;
    if (!im->pool) return AVERROR(ENOMEM);
    const int working_set = std::min(std::max(ctx->refs, 1), kMaxReferencePictures) + 2;
    AVBufferRef* warm[kMaxReferencePictures + 2] = {};
    for (int i = 0; i < working_set; ++i) warm[i] = av_buffer_pool_get(im->pool);
    for (int i = 0; i < working_set; ++i) av_buffer_unref(&warm[i]);
  }
  frame->buf[0] = av_buffer_pool_get(im->pool);
  if (!frame->buf[0]) return AVERROR(ENOMEM);
  uint8_t* base = frame->buf[0]->data;
  frame->data[0] = base;
  frame->data[1] = base + y_bytes;
  frame->data[2] = base + y_bytes + c_bytes;
  frame->linesize[0] = w;
  frame->linesize[1] = frame->linesize[2] = cw;
  frame->extended_data = frame->data;
  return 0;
}

// The picture as contiguous I420 of its own size, when its planes already lie that way.
const uint8_t* ContiguousPicture(const AVFrame* f) {
  const int w = f->width, h = f->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  const bool i420 = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
  if (!i420 || f->linesize[0] != w || f->linesize[1] != cw || f->linesize[2] != cw) return nullptr;
  if (f->data[1] != f->data[0] + static_cast<size_t>(w) * h) return nullptr;
  if (f->data[2] != f->data[1] + static_cast<size_t>(cw) * ch) return nullptr;
  return f->data[0];
}

}  // namespace

VideoDecoder::VideoDecoder() : impl_(std::make_unique<Impl>()) {}
VideoDecoder::~VideoDecoder() = default;
int VideoDecoder::codec() const { return impl_->codec; }
size_t VideoDecoder::picture_buffers() const { return impl_->pool_buffers; }

bool VideoDecoder::Open(int codec, std::string* error) {
  impl_ = std::make_unique<Impl>();
  const AVCodec* dec = avcodec_find_decoder(DecoderId(codec));
  if (!dec) {
    *error = "no decoder for codec " + std::to_string(codec);
    return false;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  ctx->thread_count = 1;               // frame threads would hold pictures back
  ctx->thread_type = FF_THREAD_SLICE;  // and none is asked for: the picture buffers come from this thread
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->opaque = impl_.get();
  ctx->get_buffer2 = &ContiguousPictureBuffer;
  int r = avcodec_open2(ctx, dec, nullptr);
  if (r < 0) {
    avcodec_free_context(&ctx);
    *error = std::string("cannot open decoder: ") + AvErrorText(r);
    return false;
  }
  impl_->ctx = ctx;
  impl_->frame = av_frame_alloc();
  impl_->packet = av_packet_alloc();
  impl_->codec = codec;
  return true;
}

int VideoDecoder::Decode(const uint8_t* data, size_t size, int64_t timestamp, const PictureFn& on_picture) {
  Impl& im = *impl_;
  if (!im.ctx) return AVERROR(EINVAL);
  im.packet->data = const_cast<uint8_t*>(data);
  im.packet->size = static_cast<int>(size);
  im.packet->pts = timestamp;
  int r = avcodec_send_packet(im.ctx, im.packet);
  im.packet->data = nullptr;
  im.packet->size = 0;
  if (r < 0) return r;
  for (;;) {
    r = avcodec_receive_frame(im.ctx, im.frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) return r;
    AVFrame* f = im.frame;
    const int w = f->width, h = f->height;
    if (const uint8_t* whole = ContiguousPicture(f)) {
      // Decoded in place: handed up as it lies, released after the call.
      const int64_t ts = f->pts != AV_NOPTS_VALUE ? f->pts : timestamp;
      if (on_picture) on_picture(whole, w, h, ts);
      av_frame_unref(f);
      continue;
    }
    size_t need = I420Size(w, h);
    if (need == 0) {
      av_frame_unref(f);
      return AVERROR_INVALIDDATA;
    }
    if (im.picture.size() != need) im.picture.resize(need);
    uint8_t* dst = im.picture.data();
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) {
      av_image_copy_plane(dst, w, f->data[0], f->linesize[0], w, h);
      av_image_copy_plane(dst + static_cast<size_t>(w) * h, cw, f->data[1], f->linesize[1], cw, ch);
      av_image_copy_plane(dst + static_cast<size_t>(w) * h + static_cast<size_t>(cw) * ch, cw, f->data[2],
                          f->linesize[2], cw, ch);
    } else {
      im.sws = sws_getCachedContext(im.sws, w, h, static_cast<AVPixelFormat>(f->format), w, h,
                                    AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!im.sws) {
        av_frame_unref(f);
        return AVERROR(ENOSYS);
      }
      uint8_t* planes[4] = {dst, dst + static_cast<size_t>(w) * h,
                            dst + static_cast<size_t>(w) * h + static_cast<size_t>(cw) * ch, nullptr};
      int strides[4] = {w, cw, cw, 0};
      sws_scale(im.sws, f->data, f->linesize, 0, h, planes, strides);
    }
    int64_t ts = f->pts != AV_NOPTS_VALUE ? f->pts : timestamp;
    av_frame_unref(f);
    if (on_picture) on_picture(dst, w, h, ts);
  }
  return 0;
}

}  // namespace nodrix
