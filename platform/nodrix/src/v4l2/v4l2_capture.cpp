/*
 * Runs one camera from opening to teardown and delivers its pictures as I420 of the requested
 * size. Start negotiates a format, maps and queues the driver's buffers and turns streaming on;
 * Next then waits, takes the newest filled buffer, passes it through Convert and Scale, and hands
 * the buffer back. Device errors go through Lose and are permanent, whereas a picture that cannot
 * be converted is merely dropped. The decoder and the scaler are created on first use and kept for
 * later pictures. The object holds this state without a lock.
 */
#include "v4l2/v4l2_capture.h"

#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "log.h"
#include "v4l2/v4l2_io.h"

namespace nodrix {
namespace v4l2 {
namespace {

constexpr uint32_t kBufferCount = 4;
// Limits how long one Next call waits for the device before it returns kNone.
constexpr int kPollMs = 200;

std::string ErrorText(int negative_errno) { return std::strerror(-negative_errno); }

// JPEG decoders give full-range formats under their own names; the scaler wants the plain
// format with the range set apart.
AVPixelFormat PlainFormat(int format, bool* full_range) {
  *full_range = true;
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
      return AV_PIX_FMT_YUV411P;
    default:
      *full_range = false;
      return static_cast<AVPixelFormat>(format);
  }
}

}  // namespace

// The width and height are those of the output; the size the camera captures in is kept in format_
// and may differ.
CameraSource::CameraSource(Io& io, int width, int height) : io_(io), width_(width), height_(height) {}

std::unique_ptr<CameraSource> CameraSource::Open(const std::string& path, int width, int height, int fps,
                                                 std::string* error) {
  std::unique_ptr<CameraSource> source(new CameraSource(CurrentIo(), width, height));
  // When Start fails halfway, destroying the source releases whatever was already opened or
  // mapped.
  if (!source->Start(path, fps, error)) return nullptr;
  return source;
}

// Follows the order V4L2 requires: format, rate, buffer request, mapping and queueing, then stream
// on. Each early return may leave partial state, which the destructor cleans up by looking at fd_,
// buffers_ and streaming_.
bool CameraSource::Start(const std::string& path, int fps, std::string* error) {
  fd_ = io_.Open(path);
  if (fd_ < 0) {
    *error = "cannot open: " + ErrorText(fd_);
    return false;
  }
  const auto options = QueryFormats(io_, fd_, width_, height_);
  FormatOption chosen;
  if (!ChooseFormat(options, width_, height_, fps, &chosen)) {
    *error = "offers none of YUYV, MJPEG, NV12";
    return false;
  }
  struct v4l2_format fmt;
  std::memset(&fmt, 0, sizeof fmt);
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = static_cast<uint32_t>(chosen.width);
  fmt.fmt.pix.height = static_cast<uint32_t>(chosen.height);
  fmt.fmt.pix.pixelformat = chosen.fourcc;
  fmt.fmt.pix.field = V4L2_FIELD_NONE;
  int r = io_.Ioctl(fd_, VIDIOC_S_FMT, &fmt);
  if (r < 0) {
    *error = "format " + FourccText(chosen.fourcc) + " refused: " + ErrorText(r);
    return false;
  }
  // The driver may adjust what it was asked for.
  format_.fourcc = fmt.fmt.pix.pixelformat;
  // From here on the driver's values count, not the chosen ones: Convert computes plane offsets
  // and minimum sizes from them.
  format_.width = static_cast<int>(fmt.fmt.pix.width);
  format_.height = static_cast<int>(fmt.fmt.pix.height);
  format_.fps = chosen.fps;
  bytes_per_line_ = fmt.fmt.pix.bytesperline;
  // Convert has cases for the supported formats only, and the size bound keeps its int stride
  // arithmetic in range: 8192 pixels of YUYV make 16384 bytes a row.
  if (!Supported(format_.fourcc) || format_.width <= 0 || format_.height <= 0 || format_.width > 8192 ||
      format_.height > 8192) {
    *error = "driver set format " + FourccText(format_.fourcc) + " " + std::to_string(format_.width) + "x" +
             std::to_string(format_.height);
    return false;
  }
  struct v4l2_streamparm parm;
  std::memset(&parm, 0, sizeof parm);
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // The interval is a fraction of a second, so 25 fps is 1/25; a rate of zero or less falls back
  // to 1/30.
  parm.parm.capture.timeperframe = {1, static_cast<uint32_t>(fps > 0 ? fps : 30)};
  io_.Ioctl(fd_, VIDIOC_S_PARM, &parm);  // a camera without rate control keeps its own

  struct v4l2_requestbuffers req;
  std::memset(&req, 0, sizeof req);
  req.count = kBufferCount;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  r = io_.Ioctl(fd_, VIDIOC_REQBUFS, &req);
  // The driver may grant another number than requested. Two is the minimum because Next holds one
  // buffer during conversion, and the driver needs another to fill meanwhile.
  if (r < 0 || req.count < 2) {
    *error = "no streaming buffers: " + (r < 0 ? ErrorText(r) : std::to_string(req.count) + " given");
    return false;
  }
  // Buffers are appended in index order, so the position in buffers_ equals the driver's index;
  // Next relies on this when it looks up a dequeued buffer.
  for (uint32_t i = 0; i < req.count && i < 32; ++i) {
    struct v4l2_buffer buf;
    std::memset(&buf, 0, sizeof buf);
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = i;
    r = io_.Ioctl(fd_, VIDIOC_QUERYBUF, &buf);
    if (r < 0) {
      *error = "buffer " + std::to_string(i) + " not described: " + ErrorText(r);
      return false;
    }
    Buffer b;
    b.length = buf.length;
    b.address = io_.Map(fd_, buf.length, buf.m.offset);
    if (!b.address) {
      *error = "buffer " + std::to_string(i) + " not mapped";
      return false;
    }
    // Recorded before queueing, so that the mapping is still released if VIDIOC_QBUF fails.
    buffers_.push_back(b);
    r = io_.Ioctl(fd_, VIDIOC_QBUF, &buf);
    if (r < 0) {
      *error = "buffer " + std::to_string(i) + " not queued: " + ErrorText(r);
      return false;
    }
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  r = io_.Ioctl(fd_, VIDIOC_STREAMON, &type);
  if (r < 0) {
    *error = "streaming not started: " + ErrorText(r);
    return false;
  }
  streaming_ = true;
  // Zero point for the timestamps that Next gives out.
  started_ = std::chrono::steady_clock::now();
  NLOG(kInfo, nullptr,
       "camera " << path << " captures " << FourccText(format_.fourcc) << " " << format_.width << "x"
                 << format_.height << (format_.fps ? " up to " + std::to_string(format_.fps) + " fps" : "")
                 << " for " << width_ << "x" << height_);
  return true;
}

// Streaming stops before the buffers are unmapped, and the descriptor is closed last because the
// stop request needs it. The FFmpeg release functions accept null, so a source that never decoded
// or scaled needs no special case.
CameraSource::~CameraSource() {
  if (streaming_) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    io_.Ioctl(fd_, VIDIOC_STREAMOFF, &type);
  }
  for (const auto& b : buffers_) io_.Unmap(b.address, b.length);
  if (fd_ >= 0) io_.Close(fd_);
  sws_freeContext(scaler_);
  avcodec_free_context(&jpeg_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
}

// Makes the loss permanent: later Next calls return the same reason without touching the device. A
// null out is allowed.
PictureSource::Result CameraSource::Lose(const std::string& reason, std::string* out) {
  lost_ = true;
  lost_reason_ = reason;
  if (out) *out = reason;
  return kLost;
}

// Returns kNone when no picture came in time or the picture was unusable, so the caller can simply
// call again. The i420 buffer and the timestamp are meaningful only with kPicture; a failed
// conversion may already have written to i420.
PictureSource::Result CameraSource::Next(uint64_t, uint8_t* i420, int64_t* timestamp_ms,
                                         std::string* reason) {
  if (lost_) {
    if (reason) *reason = lost_reason_;
    return kLost;
  }
  int r = io_.Wait(fd_, kPollMs);
  if (r < 0) return Lose(ErrorText(r), reason);
  if (r == 0) return kNone;
  // Take the filled buffers, keep the newest and give the others back; at most as many as there
  // are buffers, so a camera that fills them as fast as they come back cannot hold this here.
  struct v4l2_buffer newest;
  bool have = false;
  for (size_t taken = 0; taken < buffers_.size(); ++taken) {
    struct v4l2_buffer buf;
    std::memset(&buf, 0, sizeof buf);
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    r = io_.Ioctl(fd_, VIDIOC_DQBUF, &buf);
    // The queue is empty. This relies on a non-blocking descriptor, which the system layer opens;
    // a blocking one would wait here for the next picture.
    if (r == -EAGAIN) break;
    if (r < 0) return Lose(ErrorText(r), reason);
    // Checked before the index is used to look up a mapping below.
    if (buf.index >= buffers_.size()) return Lose("driver gave an unknown buffer", reason);
    // With three buffers ready, the first two are requeued here as their successors arrive and the
    // third stays in newest.
    if (have && (r = io_.Ioctl(fd_, VIDIOC_QBUF, &newest)) < 0) return Lose(ErrorText(r), reason);
    newest = buf;
    have = true;
  }
  if (!have) return kNone;
  const Buffer& b = buffers_[newest.index];
  // A count of zero is taken to mean the full buffer, and a larger count than the mapping is cut
  // to its length, so Convert never gets a size beyond the mapped memory.
  const size_t used = newest.bytesused ? std::min<size_t>(newest.bytesused, b.length) : b.length;
  const bool ok =
      !(newest.flags & V4L2_BUF_FLAG_ERROR) && Convert(static_cast<const uint8_t*>(b.address), used, i420);
  // Requeued only after conversion, since Convert reads the mapped memory in place and the driver
  // may overwrite a queued buffer. This happens for bad pictures too; otherwise each would take a
  // buffer out of circulation.
  if ((r = io_.Ioctl(fd_, VIDIOC_QBUF, &newest)) < 0) return Lose(ErrorText(r), reason);
  if (!ok) {
    // Logs the 1st, 101st, 201st bad picture and so on, so a persistently faulty stream does not
    // flood the log.
    if (bad_pictures_++ % 100 == 0)
      NLOG(kWarning, nullptr, "camera picture not usable, dropped (" << bad_pictures_ << ")");
    return kNone;
  }
  *timestamp_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_)
          .count();
  return kPicture;
}

// Describes the raw planes to Scale, or decodes the JPEG first. False means that this picture is
// unusable, not that the camera is lost.
bool CameraSource::Convert(const uint8_t* data, size_t size, uint8_t* i420) {
  const int w = format_.width, h = format_.height;
  switch (format_.fourcc) {
    case V4L2_PIX_FMT_YUYV: {
      // Rows may be padded, so the driver's stride is preferred; without one, YUYV takes two bytes
      // per pixel. At 640x480 unpadded, the stride is 1280 and at least 614400 bytes are needed.
      const int stride = bytes_per_line_ ? static_cast<int>(bytes_per_line_) : w * 2;
      if (size < static_cast<size_t>(stride) * h) return false;
      const uint8_t* planes[4] = {data, nullptr, nullptr, nullptr};
      const int strides[4] = {stride, 0, 0, 0};
      return Scale(planes, strides, w, h, AV_PIX_FMT_YUYV422, false, i420);
    }
    case V4L2_PIX_FMT_NV12: {
      const int stride = bytes_per_line_ ? static_cast<int>(bytes_per_line_) : w;
      // The interleaved chroma plane has half as many rows, rounded up: 640x480 needs 640 * (480 +
      // 240) = 460800 bytes, and a height of 5 has 3 chroma rows.
      if (size < static_cast<size_t>(stride) * (h + (h + 1) / 2)) return false;
      const uint8_t* planes[4] = {data, data + static_cast<size_t>(stride) * h, nullptr, nullptr};
      const int strides[4] = {stride, stride, 0, 0};
      return Scale(planes, strides, w, h, AV_PIX_FMT_NV12, false, i420);
    }
    case V4L2_PIX_FMT_MJPEG: {
      if (!jpeg_) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        jpeg_ = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!jpeg_ || avcodec_open2(jpeg_, codec, nullptr) < 0) {
          // Also resets jpeg_ to null, so the next picture tries the setup again.
          avcodec_free_context(&jpeg_);
          return false;
        }
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_) return false;
      }
      // The upper bound of 64 MiB also keeps the cast to int in range.
      if (size == 0 || size > (64u << 20) || av_new_packet(packet_, static_cast<int>(size)) < 0) return false;
      std::memcpy(packet_->data, data, size);  // the decoder reads past the end: the packet is padded
      int r = avcodec_send_packet(jpeg_, packet_);
      av_packet_unref(packet_);
      if (r < 0) return false;
      r = avcodec_receive_frame(jpeg_, frame_);
      if (r < 0) return false;
      bool full = false;
      const AVPixelFormat f = PlainFormat(frame_->format, &full);
      // Uses the size and format of the decoded frame, not format_, because the JPEG data carries
      // its own. Either a J format or the frame's range tag marks it as full range.
      const bool ok = Scale(frame_->data, frame_->linesize, frame_->width, frame_->height, f,
                            full || frame_->color_range == AVCOL_RANGE_JPEG, i420);
      av_frame_unref(frame_);
      return ok;
    }
    default:
      return false;
  }
}

// Converts a whole picture to limited-range I420 at width_ x height_. The i420 buffer must hold
// the luma plane plus two chroma planes whose sides are rounded up.
bool CameraSource::Scale(const uint8_t* const planes[4], const int strides[4], int width, int height,
                         int av_format, bool full_range, uint8_t* i420) {
  const ScalerKey key{width, height, av_format, full_range};
  // The scaler is rebuilt only when the input's size, format or range changes, as it can between
  // JPEG pictures; the output size is fixed for the object's life.
  if (!scaler_ || !(key == scaler_key_)) {
    // The range is given before the scaler is set up: set afterwards, same-size conversions
    // (a plain copy) would leave it out.
    sws_freeContext(scaler_);
    scaler_ = sws_alloc_context();
    if (!scaler_) return false;
    av_opt_set_int(scaler_, "srcw", width, 0);
    av_opt_set_int(scaler_, "srch", height, 0);
    av_opt_set_int(scaler_, "src_format", av_format, 0);
    av_opt_set_int(scaler_, "src_range", full_range ? 1 : 0, 0);
    av_opt_set_int(scaler_, "dstw", width_, 0);
    av_opt_set_int(scaler_, "dsth", height_, 0);
    av_opt_set_int(scaler_, "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(scaler_, "dst_range", 0, 0);
    av_opt_set_int(scaler_, "sws_flags", SWS_BILINEAR, 0);
    if (sws_init_context(scaler_, nullptr, nullptr) < 0) {
      sws_freeContext(scaler_);
      scaler_ = nullptr;
      return false;
    }
    // Stored only after a successful setup; on failure scaler_ is null, which forces a new attempt
    // at the next picture.
    scaler_key_ = key;
  }
  // Rounding up covers odd sizes. For 640x480, U starts at 307200, V at 384000, and the picture
  // ends at 460800.
  const int cw = (width_ + 1) / 2, ch = (height_ + 1) / 2;
  uint8_t* out[4] = {i420, i420 + static_cast<size_t>(width_) * height_,
                     i420 + static_cast<size_t>(width_) * height_ + static_cast<size_t>(cw) * ch, nullptr};
  const int out_strides[4] = {width_, cw, cw, 0};
  // sws_scale returns the number of rows written; fewer than height_ means an incomplete picture.
  return sws_scale(scaler_, planes, strides, 0, height, out, out_strides) == height_;
}

}  // namespace v4l2
}  // namespace nodrix
