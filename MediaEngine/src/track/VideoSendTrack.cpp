/*
 * Sends the application's video under an ssrc the track draws for itself. Raw frames pass pacing,
 * size checks and, for JPEG, decoding before they are reported through onCaptureFrame and handed
 * to the stream; encoded packets skip pacing and decoding and are reported with a size only.
 * Encoder and render settings live in members and are pushed whole when a peer connection exists,
 * so they may be set before there is one: addTrack pushes both once registration succeeds. JPEG
 * decoding and the parameter-set reader share m_convertBuffer and its width and height, so either
 * one changes the size the next packet report carries.
 */
#include "track/VideoSendTrack.h"

#include <libyuv/convert.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/random_helpers.h"
#include "codec/BitReader.h"
#include "codec/H264SpsParser.h"
#include "codec/H265SpsParser.h"
#include "codec/NaluIndex.h"
#include "log/engine_log.h"
#include "rtc/render_sink.h"
#include "stream/BaseStream.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {
namespace {

// Monotonic time, used only for measuring costs: a change of the system clock cannot make a
// duration negative. Frame timestamps come from the caller and are not comparable with it.
int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Turns the quarter-turn code of the parameters into degrees, so 3 gives 270; a code outside 1 to
// 3 gives 0.
int rotationDegrees(int code) {
  switch (code) {
    case 1:
      return 90;
    case 2:
      return 180;
    case 3:
      return 270;
    default:
      return 0;
  }
}

// A value outside the range is replaced by the fallback, not moved to the nearest limit:
// clampOr(0, 1, 60, 30) gives 30, not 1.
int clampOr(int value, int low, int high, int fallback) {
  return value >= low && value <= high ? value : fallback;
}

// Bytes of a raw picture of that type and size, and the library's pixel format for it; 0 for a
// type the track does not take (JPEG counts its decoded I420 picture).
int64_t rawFrameSize(int type, int64_t width, int64_t height, int* format) {
  // The arithmetic is 64-bit so that a large picture does not overflow before the caller compares
  // the result with INT_MAX. A 1920x1080 RGB24 picture needs 1920 * 1080 * 3 = 6220800 bytes. On
  // an unknown type format is left untouched.
  switch (type) {
    case kVideoFrameI420:
      *format = rtc::kPixelI420;
      return i420Size(width, height);
    case kVideoFrameRGB24:
      *format = rtc::kPixelRGB24;
      return width * height * 3;
    case kVideoFrameARGB:
      *format = rtc::kPixelARGB;
      return width * height * 4;
    case kVideoFrameNV12:
      *format = rtc::kPixelNV12;
      return i420Size(width, height);
    case kVideoFrameMJPG:
      *format = rtc::kPixelI420;
      return i420Size(width, height);
    default:
      return 0;
  }
}

}  // namespace

constexpr MediaTrack::Registration VideoSendTrack::kRegistration;

VideoSendTrack::VideoSendTrack(int32_t mediaType, const std::string& userId, const std::string& channelId,
                               BaseStream* stream)
    : MediaTrack(userId, channelId, stream) {
  m_mediaType = mediaType;
  // The ssrc is drawn here and then kept, since every later call to the connection and the stream
  // names the channel by it; setSsrc does not replace it.
  m_ssrc = createRandomInt();
}

VideoSendTrack::~VideoSendTrack() {
  LOG_INFO("begin!");
  // Inside a destructor the virtual call resolves to this class's removeTrack, because the derived
  // part is already gone by now.
  removeTrack();
  LOG_INFO("end!");
}

void VideoSendTrack::addTrack() {
  // The encoder and render settings are pushed only after registration reports success. This is
  // also where values stored before the connection existed reach it.
  if (!addWith(kRegistration)) return;
  updateVideoConfig();
  updateVideoRender();
}

int32_t VideoSendTrack::startTrack() {
  // Counts calls, not successes: the counter rises and 0 is returned even when the track could not
  // be added.
  ++m_pubCount;
  addTrack();
  enableTrack(true);
  return 0;
}

int32_t VideoSendTrack::stopTrack() {
  ++m_unpubCount;
  // Stopping only disables the track; it is not removed, and the next startTrack goes through
  // addTrack again before enabling it.
  enableTrack(false);
  return 0;
}

void VideoSendTrack::enableTrack(bool enable) { enableWith(kRegistration, enable); }

void VideoSendTrack::removeTrack() { removeWith(kRegistration); }

int32_t VideoSendTrack::getPubCount() { return static_cast<int32_t>(m_pubCount); }

int32_t VideoSendTrack::getUnpubCount() { return static_cast<int32_t>(m_unpubCount); }

void VideoSendTrack::setSsrc(uint32_t ssrc) {
  // A differing ssrc is logged and otherwise ignored, so the one drawn in the constructor stays in
  // force.
  if (ssrc != m_ssrc)
    LOG_WARN("ssrc not equal, channel=" << logtext::OutsideId(m_channelId) << "m_ssrc=" << m_ssrc
                                        << ", ssrc=" << ssrc);
}

// --- push parameters and encoder configuration ---

void VideoSendTrack::setPushParam(const PushParam& p) {
  LOG_INFO("begin,width: " << p.width << " height: " << p.height << " fps: " << p.fps
                           << " bitrate: " << p.bitrate);
  // Out-of-range values take a default instead of the nearest limit: a width of 8000 becomes 1920,
  // not 7680.
  const int width = clampOr(p.width, 1, 7680, 1920);
  const int height = clampOr(p.height, 1, 4320, 1080);
  const int limitWidth = clampOr(p.limitWidth, 1, 7680, 1920);
  const int limitHeight = clampOr(p.limitHeight, 1, 4320, 1080);
  const int fps = clampOr(p.fps, 1, 60, 30);
  const int bitrate = clampOr(p.bitrate, 1, 100000, 2000);
  // A negative minimum means no lower size was asked for and becomes the limit itself; any other
  // value is capped at the limit. With limitWidth 1280, -1 gives 1280, 640 stays 640 and 1600
  // gives 1280.
  const int minWidth = p.resolutionMinWidth < 0 ? limitWidth : std::min(p.resolutionMinWidth, limitWidth);
  const int minHeight =
      p.resolutionMinHeight < 0 ? limitHeight : std::min(p.resolutionMinHeight, limitHeight);
  // The lowest frame rate may not exceed the frame rate just checked, and falls back to it: with
  // fps 30, a min_fps of 0 or 45 becomes 30.
  const int minFps = clampOr(p.min_fps, 1, fps, fps);

  if (p.roiCount > 0 && p.roiRects != nullptr) {
    for (int i = 0; i < p.roiCount; ++i) {
      const RoiRect& in = p.roiRects[i];
      // Compared unsigned: a negative value becomes the limit.
      auto bound = [](int32_t v, int limit) {
        // As an unsigned number -5 is 4294967291, so the minimum picks the limit; values from 0 to
        // the limit pass unchanged.
        return static_cast<int32_t>(std::min(static_cast<uint32_t>(v), static_cast<uint32_t>(limit)));
      };
      rtc::RoiRect r;
      r.x = bound(in.x, limitWidth);
      r.width = bound(in.width, limitWidth);
      r.y = bound(in.y, limitHeight);
      r.height = bound(in.height, limitHeight);
      // Here the value is moved to the nearest limit, unlike clampOr: a qp of 35 becomes 20.
      r.qp = std::max(-20, std::min(20, in.qp));
      m_roiRects.push_back(r);
    }
  }

  // The comparisons must run before the members are overwritten below; afterwards they would find
  // no difference and a new size, rate or profile would not reach the encoder.
  const bool sizeChanged =
      width != m_width || height != m_height || limitWidth != m_limitWidth || limitHeight != m_limitHeight;
  const bool fpsChanged = fps != m_fps.load();
  const bool bitrateChanged = bitrate != m_bitrate;
  const bool profileChanged = p.videoProfile != m_videoProfile;

  m_width = width;
  m_height = height;
  m_fps = fps;
  m_bitrate = bitrate;
  m_lowBitrate = p.lowBitrate;
  m_limitWidth = limitWidth;
  m_limitHeight = limitHeight;
  m_videoProfile = p.videoProfile;
  m_useDma = p.useDma;
  m_useResolution = p.useResolution;
  m_resolutionMinWidth = minWidth;
  m_resolutionMinHeight = minHeight;
  m_minFps = minFps;
  m_encRotation = p.rotation;
  m_encFillMode = p.fillmode;
  m_encMirror = p.mirror;
  m_reserved3 = p.reserved3;
  m_reserved4 = p.reserved4;
  LOG_INFO("set encoder render param, rotation:" << p.rotation << " fillmode:" << p.fillmode
                                                 << " mirror:" << p.mirror);

  if (sizeChanged || fpsChanged || bitrateChanged || profileChanged || !m_roiRects.empty()) {
    LOG_INFO("widthHeightChanged:" << sizeChanged << " fpsChanged:" << fpsChanged << " videoBitrateChanged:"
                                   << bitrateChanged << " video profile:" << m_videoProfile);
    for (const rtc::RoiRect& r : m_roiRects) {
      LOG_INFO("RoiRect setting x:" << r.x << ", y:" << r.y << ", width:" << r.width
                                    << ", height:" << r.height << ", qp:" << r.qp);
    }
    // Sends the complete configuration built from the members, so it must come after all the
    // assignments above.
    updateVideoConfig();
  }
  LOG_INFO("end,width: " << m_width << " height: " << m_height << " fps: " << m_fps.load()
                         << " min_fps: " << m_minFps << " bitrate: " << m_bitrate << " useDma:" << m_useDma
                         << " useResolution:" << m_useResolution << " resolutionMinWidth:"
                         << m_resolutionMinWidth << " resolutionMinHeight" << m_resolutionMinHeight);
}

rtc::VideoEncodeConfig VideoSendTrack::encodeConfig() const {
  rtc::VideoEncodeConfig c;
  c.low_bitrate = m_lowBitrate;
  // The upper bitrate is 20 percent above the target, with the fraction cut off: 500 gives 600.
  c.high_bitrate = static_cast<int32_t>(m_bitrate * 1.2);
  c.bitrate = m_bitrate;
  c.fps = m_fps.load();
  c.min_fps = m_minFps;
  c.use_resolution = m_useResolution ? 1 : 0;
  c.rotation = rotationDegrees(m_encRotation);
  c.fill_mode = m_encFillMode;
  c.mirror = m_encMirror;
  c.resolution_min_width = m_resolutionMinWidth;
  c.resolution_min_height = m_resolutionMinHeight;
  c.width = m_width;
  c.height = m_height;
  c.limit_width = m_limitWidth;
  c.limit_height = m_limitHeight;
  c.video_profile = m_videoProfile;
  // The rectangles are copied, so the returned configuration stays valid when the track's list
  // changes later.
  c.roi_rects = m_roiRects;
  return c;
}

void VideoSendTrack::updateVideoConfig() {
  rtc::PeerConnectionInterface* pc = getPeerConnection();
  if (pc == nullptr) {
    LOG_WARN("update video config error, peerconnection null, channelId=" << logtext::OutsideId(m_channelId));
    // Nothing is lost without a connection: the values remain in the members and addTrack sends
    // them.
    return;
  }
  pc->SetVideoEncodeConfig(m_ssrc, encodeConfig());
  LOG_INFO("update video config succ, channelId=" << logtext::OutsideId(m_channelId));
}

// --- local rendering ---

void VideoSendTrack::setRenderParam(const RenderParam& r) {
  LOG_INFO("set render param, rotation:" << r.rotation << " fillmode:" << r.fillMode
                                         << " mirror:" << r.mirrorType);
  // A code outside 0 to 3 keeps the rotation set before. The check is needed because
  // rotationDegrees alone would turn such a code into 0. The encoder rotation in encodeConfig has
  // no such check and does become 0.
  if (r.rotation >= 0 && r.rotation <= 3) m_renderParam.rotation = rotationDegrees(r.rotation);
  m_renderParam.fill_mode = r.fillMode;
  m_renderParam.mirror_type = r.mirrorType;
  m_renderParam.super_resolution = r.super_resolution;
  m_renderParam.light_level = r.light_level;
  updateVideoRender();
}

void VideoSendTrack::startPreview(void* window) {
  m_winId = window;
  updateVideoRender();
}

// Only the stored handle is cleared and the connection is not called; from then on
// updateVideoRender binds no window and sizes the rendering by m_width and m_height.
void VideoSendTrack::stopPreview() { m_winId = nullptr; }

// Binds the window, if there is one, and then sends the render settings with the size to draw at.
// The window's own size wins over the push size. Returns the connection's result, or 0 when there
// is no connection.
int VideoSendTrack::updateVideoRender() {
  rtc::PeerConnectionInterface* pc = getPeerConnection();
  if (pc == nullptr) {
    LOG_WARN("skip update, peerconnection null, ssrc:" << m_ssrc
                                                       << ", channelId:" << logtext::OutsideId(m_channelId));
    return 0;
  }
  int width = m_width, height = m_height;
  if (m_winId != nullptr) {
    pc->SetVideoRenderWindow(m_ssrc, m_winId);
    int w = 0, h = 0;
    // A handle that is no X11 window and whose size was never declared is sized as if there were no window.
    if (rtc::render::GetWindowSize(m_winId, &w, &h)) {
      width = w;
      height = h;
    }
    LOG_INFO("window rect width:" << width << " height:" << height << ", ssrc:" << m_ssrc
                                  << ", channelId:" << logtext::OutsideId(m_channelId));
  }
  m_renderParam.width = width;
  m_renderParam.height = height;
  LOG_INFO("SetVideoRenderMode: ssrc:" << m_ssrc << ", channelId:" << logtext::OutsideId(m_channelId));
  return pc->SetRemoteRenderParam(m_ssrc, m_renderParam);
}

// --- raw frames ---

bool VideoSendTrack::takeFrame(int64_t timestampMs) {
  const int fps = m_fps.load();
  if (fps < 1) return false;
  // Nanoseconds keep the rounding of the interval small: 15 fps gives 66666666 ns, where whole
  // milliseconds would lose two thirds of a millisecond on each frame.
  const int64_t interval = 1000000000LL / fps;
  if (interval <= 0) return true;
  const int64_t t = timestampMs * 1000000LL;
  // The schedule is followed only while the timestamp lies within two intervals of the next due
  // time. A larger jump, forward or backward, starts a new schedule below, so a restarted source
  // clock does not block frames until the old due time. Zero means there is no schedule yet.
  if (m_nextFrameTimeNs > 0 && std::llabs(m_nextFrameTimeNs - t) < 2 * interval) {
    if (m_nextFrameTimeNs > t) return false;
    // The due time advances by one interval from its old value, not from t, so late frames do not
    // lower the average rate.
    m_nextFrameTimeNs += interval;
    return true;
  }
  // Half an interval of slack lets frames arrive slightly early. At 15 fps a first frame at 1000
  // ms sets the due time to about 1033.3 ms: a frame at 1033 ms is dropped, one at 1067 ms is
  // taken and moves the due time to about 1100 ms.
  m_nextFrameTimeNs = t + interval / 2;
  return true;
}

void VideoSendTrack::fitConvertBuffer(int width, int height) {
  // The same size keeps the buffer and its contents. Any other size refills it with zeros and may
  // move it, so pointers into it must be taken after this call.
  if (!m_convertBuffer.empty() && width == m_convertWidth && height == m_convertHeight) return;
  m_convertBuffer.assign(static_cast<size_t>(i420Size(width, height)), 0);
  m_convertWidth = width;
  m_convertHeight = height;
}

void VideoSendTrack::countStatistic(const char* label, uint32_t& count, int64_t& costMs, int64_t startMs) {
  const int64_t now = steadyMs();
  // The count and the cost belong to the caller, which lets the JPEG and raw paths keep separate
  // statistics.
  costMs += now - startMs;
  if (++count < 100) return;
  // Logged on every hundredth call, before the reset, so the divisor is not zero. The division is
  // whole: 250 ms over 100 frames prints 2 ms.
  LOG_INFO(label << " count:" << count << " average cost:" << (costMs / count) << "ms"
                 << " width:" << m_convertWidth << " height:" << m_convertHeight << " current time:" << now
                 << " ssrc:" << m_ssrc);
  count = 0;
  costMs = 0;
}

void VideoSendTrack::sendExternalVideoSync(VideoFrame& frame) {
  // Pacing comes first, on the timestamp alone: a frame of any type takes its place in the schedule.
  if (!takeFrame(frame.timestamp)) {
    LOG_INFO("drop frame timestamp:" << frame.timestamp << " width:" << frame.width << " height:"
                                     << frame.height << " color:" << frame.type << " ssrc:" << m_ssrc);
    return;
  }
  int format = 0;
  const int64_t need = rawFrameSize(frame.type, frame.width, frame.height, &format);
  if (need == 0) return;  // a type the track does not take
  // The length is handed on as an int, so a larger picture has to stop here, before any buffer is
  // allocated for it.
  if (need > INT_MAX) {
    LOG_WARN("frame too large, width:" << frame.width << " height:" << frame.height << " ssrc:" << m_ssrc);
    return;
  }
  // 0 means the caller did not give a length; a shorter one cannot hold the picture.
  if (frame.type != kVideoFrameMJPG && frame.length > 0 && frame.length < need) {
    LOG_WARN("frame length " << frame.length << " below " << need << " for width:" << frame.width
                             << " height:" << frame.height << " color:" << frame.type << " ssrc:" << m_ssrc);
    return;
  }
  const uint8_t* source = frame.data;
  if (frame.type == kVideoFrameMJPG) {
    const int64_t start = steadyMs();
    // Must come before the plane pointers below are taken, since resizing can move the buffer.
    fitConvertBuffer(frame.width, frame.height);
    const int w = frame.width, h = frame.height;
    // The chroma planes round odd sizes up: a 641x481 picture has planes of 321x241. The three
    // planes lie one after another without padding.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* y = m_convertBuffer.data();
    uint8_t* u = y + static_cast<size_t>(w) * h;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    const int rc = frame.length > 0 ? libyuv::MJPGToI420(frame.data, static_cast<size_t>(frame.length), y, w,
                                                         u, cw, v, cw, w, h, w, h)
                                    : -1;
    // Counted before the result is checked, so failed decodes are part of the average too.
    countStatistic("jpeg decoder", m_jpegCount, m_jpegCostMs, start);
    if (rc != 0) {
      LOG_WARN("jpeg decode failed, ret:" << rc << " length:" << frame.length << " width:" << w
                                          << " height:" << h << " ssrc:" << m_ssrc);
      return;
    }
    source = m_convertBuffer.data();
  }

  const uint32_t ts32 = rtpMilliseconds(frame.timestamp);
  // Rewritten before the callback, so the observer and the sent frame carry the same timestamp.
  frame.timestamp = ts32;
  const int64_t start = steadyMs();
  if (m_stream != nullptr) m_stream->onCaptureFrame(m_channelId, frame);
  // Copied after the callback, so what is sent is what the pixel buffer holds once the callback
  // has returned. out.data points into this copy, which lives until the method ends.
  std::vector<uint8_t> buffer(source, source + need);
  rtc::VideoFrame out;
  out.format = format;
  out.width = frame.width;
  out.height = frame.height;
  out.timestamp = ts32;
  out.data = buffer.data();
  out.length = static_cast<int>(need);
  if (m_stream != nullptr) {
    m_stream->sendVideoData(m_ssrc, out);
  } else {
    LOG_ERROR("peerConnect is nullptr, ssrc:" << m_ssrc);
  }
  countStatistic("yuv", m_yuvCount, m_yuvCostMs, start);
}

// --- encoded frames ---

void VideoSendTrack::readParameterSetSize(const uint8_t* data, size_t size, int codec, uint32_t ts32) {
  // The result is left in m_convertWidth and m_convertHeight. The first SPS found decides: if it
  // cannot be parsed the search ends and the earlier size stays, as it also does when there is no
  // SPS.
  if (codec != kCodecH264 && codec != kCodecH265) return;
  for (const NaluIndex& unit : FindNaluIndices(data, size)) {
    if (unit.payloadSize == 0) continue;
    const uint8_t* nal = data + unit.payloadOffset;
    if (codec == kCodecH264) {
      // The low five bits of the H.264 header byte are the unit type and 7 is the SPS: 0x67 & 0x1F
      // = 7.
      if ((nal[0] & 0x1F) != 7) continue;
      // Emulation prevention bytes have to be taken out before the bit reader runs, or the fields
      // behind them would be read shifted. The one-byte header is skipped.
      std::vector<uint8_t> rbsp = UnescapeRbsp(nal + 1, unit.payloadSize - 1);
      BitReader reader(rbsp.data(), rbsp.size());
      int32_t width = 0, height = 0;
      if (!ParseH264Sps(reader, &width, &height)) {
        LOG_INFO("parse h264 sps failed! unpacked_buffer.size:" << rbsp.size() << " timestamp:" << ts32);
        return;
      }
      LOG_INFO("parse h264 sps success width:" << width << " height:" << height << " timestamp:" << ts32);
      fitConvertBuffer(width, height);
      return;
    }
    // The H.265 type sits in bits 1 to 6 of a two-byte header; the SPS is type 33, and 33 << 1 =
    // 0x42. The size check keeps the subtraction below from wrapping around.
    if ((nal[0] & 0x7E) != 0x42 || unit.payloadSize < 2) continue;
    H265SpsResult sps;
    if (!ParseH265Sps(nal + 2, unit.payloadSize - 2, &sps)) {
      LOG_INFO("parse h265 sps failed! payload size:" << unit.payloadSize - 2 << " timestamp:" << ts32);
      return;
    }
    LOG_INFO("parse h265 sps success width:" << sps.width << " height:" << sps.height
                                             << " timestamp:" << ts32);
    fitConvertBuffer(sps.width, sps.height);
    return;
  }
}

void VideoSendTrack::sendExternalPacketSync(const MediaPacket& packet) {
  if (m_stream == nullptr) return;
  // The upper bound is needed because the size is narrowed to int32_t further down.
  if (packet.data == nullptr || packet.size == 0 || packet.size > static_cast<uint64_t>(INT_MAX)) {
    LOG_WARN("packet refused, size:" << packet.size << " ssrc:" << m_ssrc);
    return;
  }
  // The packet is sent before this returns: nodrix reads it where the caller holds it.
  const uint32_t ts32 = rtpMilliseconds(packet.timestamp);
  // Only key frames are searched for a picture size; packets in between are reported with the size
  // already held.
  if (packet.keyFrame) {
    LOG_INFO("receive key frames size:" << packet.size << " type:" << packet.codec << " timestamp:" << ts32
                                        << " mediaState:" << m_stream->getState()
                                        << " inputTimestamp:" << packet.timestamp);
    readParameterSetSize(packet.data, static_cast<size_t>(packet.size), packet.codec, ts32);
  }
  // Encoded input carries no decoded picture: the report holds the size and a blank buffer.
  VideoFrame report{};
  // Until a size is known the report has a null pointer and a width and height of 0.
  report.data = m_convertBuffer.empty() ? nullptr : m_convertBuffer.data();
  report.width = m_convertWidth;
  report.height = m_convertHeight;
  report.type = kVideoFrameI420;
  report.timestamp = ts32;
  report.length = static_cast<int32_t>(i420Size(m_convertWidth, m_convertHeight));
  m_stream->onCaptureFrame(m_channelId, report);
  rtc::EncodedFrame out;
  out.kind = 1;
  out.key_frame = packet.keyFrame;
  out.data = packet.data;
  out.size = static_cast<int32_t>(packet.size);
  out.timestamp = ts32;
  m_stream->sendEncodedPacket(m_ssrc, out);
}

}  // namespace strova
