/*
 * Turns raw I420 or YUY2 pictures into an encoded video stream for one observer. Init picks the
 * codec, fixes the output size and wires the encoder's packets to the observer; SendYUVBuffer then
 * brings each picture to that size as I420 and encodes it. A frame sent before a successful Init
 * or after StopRecord is refused with an error line. StopRecord releases the encoder and the
 * scratch buffer, after which Init may be called again.
 */
#include "recorder/VideoRecoder.h"

#include <chrono>
#include <cstring>

#include "libyuv/convert.h"
#include "libyuv/scale.h"
#include "libyuv/video_common.h"
#include "log/engine_log.h"

namespace strova {
namespace {

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Contiguous I420 with chroma planes of ⌈w/2⌉ × ⌈h/2⌉.
size_t i420Size(int w, int h) {
  // Rounding the chroma up keeps odd sizes whole: 5 x 3 needs 15 + 2 * 3 * 2 = 27 bytes.
  return static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
}

struct I420Planes {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  int strideY;
  int strideUV;
};

// Splits one buffer into its planes without copying; for 5 x 3, U starts at byte 15 and V at byte
// 21. The buffer must hold i420Size(w, h) bytes and outlive the result.
I420Planes planesOf(uint8_t* buffer, int w, int h) {
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  uint8_t* u = buffer + static_cast<size_t>(w) * h;
  return {buffer, u, u + static_cast<size_t>(cw) * ch, w, cw};
}

// YUY2 rows hold two bytes per pixel, an odd width rounded up to a whole pair.
int yuy2Stride(int w) { return ((w + 1) & ~1) * 2; }

bool yuy2ToI420(const uint8_t* src, int w, int h, uint8_t* dst) {
  const I420Planes p = planesOf(dst, w, h);
  const size_t size = static_cast<size_t>(yuy2Stride(w)) * h;
  return libyuv::ConvertToI420(src, size, p.y, p.strideY, p.u, p.strideUV, p.v, p.strideUV, 0, 0, w, h, w, h,
                               libyuv::kRotate0, libyuv::FOURCC_YUY2) == 0;
}

bool scaleI420(const uint8_t* src, int w, int h, uint8_t* dst, int dw, int dh) {
  // The cast only lets planesOf serve the source too; its planes are just read.
  I420Planes s = planesOf(const_cast<uint8_t*>(src), w, h);
  const I420Planes d = planesOf(dst, dw, dh);
  return libyuv::I420Scale(s.y, s.strideY, s.u, s.strideUV, s.v, s.strideUV, w, h, d.y, d.strideY, d.u,
                           d.strideUV, d.v, d.strideUV, dw, dh, libyuv::kFilterNone) == 0;
}

}  // namespace

VideoRecoder::VideoRecoder() = default;

VideoRecoder::~VideoRecoder() {
  StopRecord();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_convertBuffer.clear();
  m_convertBuffer.shrink_to_fit();
  m_encoder.reset();
}

// Returns 0, or -2 when already started, -3 without an observer, -4 when no encoder results, -5
// when it rejects the configuration. An out-of-range kbps becomes 2000, while an out-of-range fps,
// width or height keeps the member's present value.
int VideoRecoder::Init(int format, int width, int height, int fps, int kbps,
                       quvix::IRecorderDataObserver* observer) {
  LOG_INFO("fomat:" << format << " width:" << width << " height:" << height << " fps:" << fps
                    << " kpbs:" << kbps << " dataObserver:" << static_cast<void*>(observer));
  if (m_started) {
    LOG_INFO("the recoder has started!");
    return -2;
  }
  if (observer == nullptr) {
    LOG_ERROR("dataObserver is nullptr!");
    return -3;
  }
  m_observer = observer;
  m_kbps = kbps >= 1 && kbps <= 99999 ? kbps : 2000;
  if (fps >= 1 && fps <= 143) {
    m_fps = fps;
  } else if (fps == 144) {
    m_fps = 30;
  }
  if (width >= 1 && width <= 4320) m_width = width;
  if (height >= 1 && height <= 7680) m_height = height;

  std::unique_ptr<rtc::VideoEncoderInterface> encoder;
  if (format >= 0 && format <= 2) {
    static const rtc::VideoCodecType kCodecs[] = {rtc::kVideoCodecH264, rtc::kVideoCodecH265,
                                                  rtc::kVideoCodecAV1};
    encoder = rtc::VideoEncoderInterface::CreateEncoder(kCodecs[format], true);
  }
  if (!encoder) {
    LOG_ERROR("CreateEncoder error! format:" << format);
    return -4;
  }
  rtc::EncoderConfig config;
  config.width = m_width;
  config.height = m_height;
  config.fps = m_fps;
  config.bitrate_bps = m_kbps * 1000;
  config.max_key_interval_ms = 3000;
  m_lastConfig = config;
  if (encoder->Configure(config) < 0) {
    LOG_ERROR("video config error! format:" << format);
    return -5;
  }
  // The callback holds its own copy of the pointer, so the observer must stay alive until
  // StopRecord has released the encoder. Key frames are reported as type 3, others as 4.
  quvix::IRecorderDataObserver* target = m_observer;
  encoder->SetPacketCallback([target](const rtc::EncoderPacket& packet) {
    target->OnRecordData(packet.data, packet.size, packet.key_frame ? 3 : 4, packet.timestamp);
  });
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_encoder = std::move(encoder);
    m_stopped = false;
  }
  m_started = true;
  return 0;
}

// Writes the picture at m_width x m_height, stretching it without regard to aspect ratio. Any
// format other than 1 is read as YUY2. No length is passed, so data must hold the whole tightly
// packed picture: 640 x 480 takes 460800 bytes as I420 and 614400 as YUY2.
bool VideoRecoder::fillFrame(const uint8_t* data, int w, int h, int format, uint8_t* frame) {
  const bool i420 = format == 1;
  if (w == m_width && h == m_height) {
    if (i420) {
      std::memcpy(frame, data, i420Size(w, h));
      return true;
    }
    return yuy2ToI420(data, w, h, frame);
  }
  if (i420) return scaleI420(data, w, h, frame, m_width, m_height);
  // YUY2 of another size takes two steps, conversion at source size and then scaling. The scratch
  // buffer between them is reallocated only when the source size changes, and the lock is held
  // because StopRecord clears it.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (w != m_convertWidth || h != m_convertHeight || m_convertBuffer.empty()) {
    m_convertBuffer.assign(i420Size(w, h), 0);
    m_convertWidth = w;
    m_convertHeight = h;
  }
  if (!yuy2ToI420(data, w, h, m_convertBuffer.data())) return false;
  return scaleI420(m_convertBuffer.data(), w, h, frame, m_width, m_height);
}

void VideoRecoder::SendYUVBuffer(const uint8_t* data, int width, int height, int format, int64_t* time) {
  if (!m_started || !m_encoder) {
    LOG_ERROR("not init!");
    return;
  }
  // Steady-clock milliseconds, not wall time; set before the picture is checked, so a dropped
  // frame reports a time as well.
  if (time != nullptr) *time = steadyMs();
  if (data == nullptr || width < 1 || height < 1) {
    LOG_ERROR("invalid frame, data:" << static_cast<const void*>(data) << " width:" << width
                                     << " height:" << height << ", dropped");
    return;
  }
  const size_t size = i420Size(m_width, m_height);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
  rtc::VideoFrame frame;
  frame.format = rtc::kPixelI420;
  frame.width = m_width;
  frame.height = m_height;
  frame.timestamp = steadyMs();
  frame.data = buffer.get();
  frame.length = static_cast<int>(size);
  if (!fillFrame(data, width, height, format, buffer.get())) {
    LOG_ERROR("Failed to convert capture frame from type to I420.");
    return;
  }
  // Taken only after conversion succeeds, so a frame that fails there leaves the request pending
  // for the next.
  const bool key = m_keyFrameRequested;
  m_keyFrameRequested = false;
  const int result = m_encoder->Encode(frame, key);
  if (result < 0) LOG_ERROR("encoder error:" << result);
}

// Returns 0 even when nothing was started. It locks m_mutex itself, so a caller must not hold it;
// the destructor therefore locks only afterwards.
int VideoRecoder::StopRecord() {
  m_stopped = true;
  if (!m_started) {
    LOG_ERROR("not init");
  } else if (m_encoder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_encoder->Stop();
    m_encoder.reset();
    LOG_INFO("stop video_encoder_ end!");
    m_convertBuffer.clear();
    m_convertBuffer.shrink_to_fit();
    m_convertWidth = 0;
    m_convertHeight = 0;
  }
  m_started = false;
  LOG_INFO("StopRecord end!");
  return 0;
}

// Several requests before the next encoded frame yield a single forced key frame.
void VideoRecoder::RequestKeyFrame() { m_keyFrameRequested = true; }

}  // namespace strova
