// Window slots and the path of a decoded frame to the application (the frame tail both managers
// share): every frame of a window is brought to the size of the window's first frame, then
// converted into the application's format.
//
// Layouts (w × h, n = w × h): I420 is Y (stride w), U at n and V at n × 5 / 4 (stride w / 2);
// NV12 is Y (stride w) and UV at n (stride w). For odd sizes those chroma strides are narrower
// than the chroma rows the conversions read, so the conversions work on the even part of the
// frame (the last odd row or column is left as it was) and never reach past n × 3 / 2 bytes.
#include <libyuv.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "common/sdk_logger.h"
#include "manager/core/kelo_manager_interface.h"
#include "manager/shared/window_figures.h"

namespace {

constexpr int32_t kFrameI420 = 0;
constexpr int32_t kFrameNV12 = 3;

// The planes of one frame in its layout.
struct Planes {
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;  // I420 U, or NV12 UV
  uint8_t* v = nullptr;  // I420 only
  int32_t y_stride = 0;
  int32_t uv_stride = 0;
};

Planes I420Planes(const uint8_t* data, int32_t w, int32_t h) {
  uint8_t* base = const_cast<uint8_t*>(data);
  const int32_t n = w * h;
  return Planes{base, base + n, base + n * 5 / 4, w, w / 2};
}

Planes NV12Planes(const uint8_t* data, int32_t w, int32_t h) {
  uint8_t* base = const_cast<uint8_t*>(data);
  return Planes{base, base + w * h, nullptr, w, w};
}

// The even part of a size that the conversions read and write.
int32_t Even(int32_t value) { return value & ~1; }

// Bytes of the conversion buffer a window needs for this output, 0 when the frame is handed on as it is.
size_t ConvertBufferBytes(int32_t frame_format, int32_t source, int32_t w, int32_t h) {
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  switch (frame_format) {
    case 0:
      return source == kFrameNV12 ? n * 3 / 2 : 0;
    case 1:
      return n * 4;
    case 2:
      return n * 3;
    case 3:
      return source != kFrameNV12 ? n * 3 / 2 : 0;
    default:
      return 0;
  }
}

}  // namespace

bool KeloManagerInterface::IsConnFdInUse(int32_t conn_fd) {
  if (conn_fd < 0 || conn_fd >= static_cast<int32_t>(window_states_.size())) return false;
  return window_states_[conn_fd] != 0;
}

bool KeloManagerInterface::TakeReportedState(int32_t conn_fd, int32_t state) {
  if (conn_fd < 0 || static_cast<size_t>(conn_fd) >= reported_states_.size()) return true;
  // One exchange: of two threads noticing the same state, only one reports it.
  return __atomic_exchange_n(&reported_states_[static_cast<size_t>(conn_fd)], state, __ATOMIC_RELAXED) !=
         state;
}

int32_t KeloManagerInterface::CheckConnFds(int32_t limit, const int32_t* conn_fds, int32_t count) {
  if (!conn_fds || count <= 0) return 0;
  for (int32_t i = 0; i < count; ++i) {
    if (conn_fds[i] < 0 || conn_fds[i] >= limit) return -1;
  }
  return 0;
}

AudioFrame KeloManagerInterface::ExternalAudioFrame(const void* data, int32_t size, int32_t channels,
                                                    int32_t sample_rate) {
  AudioFrame frame{};
  frame.data = static_cast<uint8_t*>(const_cast<void*>(data));
  frame.length = size;
  frame.channels = channels;
  frame.samplesPerSec = sample_rate;
  frame.timestamp = GetSteadyTimeMs();
  return frame;
}

void KeloManagerInterface::ResetWindowState(int32_t conn_fd) {
  // Other threads' tasks (lag, latency, reports) may still read and write these: every store is atomic.
  const size_t i = static_cast<size_t>(conn_fd);
  StoreFigure(connect_start_ms_[i], 0);
  StoreFigure(first_frame_ms_[i], 0);
  StoreFigure(lag_start_ms_[i], 0);
  StoreFigure(last_frame_ms_[i], 0);
  StoreFigure(lag100_total_ms_[i], 0);
  StoreFigure(lag150_total_ms_[i], 0);
  StoreFigure(decode_reported_[i], 0);
  StoreFigure(key_frame_request_ms_[i], 0);
  StoreFigure(max_frame_interval_[i], 0);
  StoreFigure(frame_interval_sum_[i], 0);
  StoreFigure(frame_interval_count_[i], 0);
  StoreFigure(lag100_excess_ms_[i], 0);
  StoreFigure(lag150_excess_ms_[i], 0);
  StoreFigure(lag100_rate_[i], 0);
  StoreFigure(lag100_count_[i], 0);
  StoreFigure(lag150_rate_[i], 0);
  StoreFigure(lag150_count_[i], 0);
  StoreFigure(latencies_[i], 0);
  StoreFigure(control_rtts_[i], -1);
}

void KeloManagerInterface::SetWindowFrameSize(int32_t conn_fd, int32_t width, int32_t height, int32_t size) {
  const size_t i = static_cast<size_t>(conn_fd);
  StoreFigure(first_widths_[i], width);  // read by other threads' reports
  StoreFigure(first_heights_[i], height);
  frame_buffers_[i].resize(size > 0 ? static_cast<size_t>(size) : 0, 0);
}

void KeloManagerInterface::RenderResize(int32_t conn_fd, const uint8_t* data, int32_t width, int32_t height,
                                        int32_t size, int32_t frame_type) {
  std::vector<uint8_t>& buffer = frame_buffers_[static_cast<size_t>(conn_fd)];
  const int32_t fw = first_widths_[static_cast<size_t>(conn_fd)];
  const int32_t fh = first_heights_[static_cast<size_t>(conn_fd)];
  if (!data || buffer.empty() || fw <= 0 || fh <= 0) return;
  if (width != fw || height != fh) {
    if (width <= 0 || height <= 0) return;
    // The window's buffer must hold a whole fw × fh frame before anything is scaled into it.
    if (buffer.size() < static_cast<size_t>(fw) * static_cast<size_t>(fh) * 3 / 2) return;
    if (frame_type == kFrameNV12) {
      const Planes src = NV12Planes(data, width, height);
      const Planes dst = NV12Planes(buffer.data(), fw, fh);
      libyuv::NV12Scale(src.y, src.y_stride, src.u, src.uv_stride, Even(width), Even(height), dst.y,
                        dst.y_stride, dst.u, dst.uv_stride, Even(fw), Even(fh), libyuv::kFilterNone);
    } else {
      const Planes src = I420Planes(data, width, height);
      const Planes dst = I420Planes(buffer.data(), fw, fh);
      libyuv::I420Scale(src.y, src.y_stride, src.u, src.uv_stride, src.v, src.uv_stride, Even(width),
                        Even(height), dst.y, dst.y_stride, dst.u, dst.uv_stride, dst.v, dst.uv_stride,
                        Even(fw), Even(fh), libyuv::kFilterNone);
    }
    return;
  }
  if (size >= 0 && buffer.size() == static_cast<size_t>(size)) {
    std::copy(data, data + size, buffer.begin());
    return;
  }
  KELO_LOG(kLogError,
           "RenderResize error window_id=" << conn_fd << " first_width=" << fw << " first_height=" << fh
                                           << " current_width=" << width << " current_height=" << height
                                           << " frist_size=" << buffer.size() << " current_size=" << size);
}

void KeloManagerInterface::DeliverWindowFrame(const FrameRoute& route, const VideoFrame& frame,
                                              int64_t video_time, bool at_own_size) {
  const int32_t conn_fd = route.conn_fd;
  const auto cb = frame_output().cb;
  if (at_own_size) {
    if (cb.fn && route.stream_id >= 0) {
      ConvertFrameFormat(route.gwid.c_str(), route.stream_id, conn_fd, frame.data, frame.width, frame.height,
                         video_time, frame.type);
    }
    return;
  }
  const size_t i = static_cast<size_t>(conn_fd);
  const int32_t first_width = LoadFigure(first_widths_[i]);
  const int32_t first_height = LoadFigure(first_heights_[i]);
  // A frame at the window's first size is converted as it is (copied into the window's buffer it
  // would be the same bytes); a frame of another size is scaled into the buffer first.
  const bool first_size = frame.width == first_width && frame.height == first_height;
  if (frame.data && !first_size) {
    RenderResize(conn_fd, frame.data, frame.width, frame.height, frame.width * frame.height * 3 / 2,
                 frame.type);
  }
  if (!cb.fn || route.stream_id < 0 || frame_buffers_[i].empty()) return;
  if (frame.data) {
    ConvertFrameFormat(route.gwid.c_str(), route.stream_id, conn_fd,
                       first_size ? frame.data : frame_buffers_[i].data(), first_width, first_height,
                       video_time, frame.type);
  } else {
    cb.fn(cb.user_data, route.gwid.c_str(), route.stream_id, conn_fd, nullptr, frame.width, frame.height,
          video_time);
  }
}

int32_t KeloManagerInterface::EncodedCodecNumber(int32_t engine_codec) {
  switch (engine_codec) {
    case kCodecH265:
      return 1;
    case kCodecAV1:
      return 2;
    default:
      return 0;
  }
}

KeloManagerInterface::FrameOutput KeloManagerInterface::frame_output() const {
  std::lock_guard<std::mutex> lock(frame_output_mutex_);
  return frame_output_;
}

void KeloManagerInterface::SetFrameOutput(void* user_data, RemoteFrameCallbackFn fn, int32_t format) {
  std::lock_guard<std::mutex> lock(frame_output_mutex_);
  frame_output_ = FrameOutput{{user_data, fn}, format};
}

void KeloManagerInterface::ConvertFrameFormat(const char* gwid, int32_t stream_id, int32_t conn_fd,
                                              const uint8_t* data, int32_t width, int32_t height,
                                              int64_t timestamp, int32_t source_format) {
  // One reading of callback and format for the whole frame: the buffer is sized for the format the
  // frame is converted to, and the output goes to the callback registered with that format.
  const FrameOutput output_to = frame_output();
  const auto& cb = output_to.cb;
  if (!cb.fn || !gwid || stream_id < 0 || conn_fd < 0 || conn_fd >= max_streams_ ||
      static_cast<size_t>(conn_fd) >= convert_buffers_.size()) {
    return;
  }
  if (!data) {
    cb.fn(cb.user_data, gwid, stream_id, conn_fd, nullptr, width, height, timestamp);
    return;
  }
  const int32_t format = output_to.format;
  const size_t i = static_cast<size_t>(conn_fd);
  const size_t needed =
      (width > 0 && height > 0) ? ConvertBufferBytes(format, source_format, width, height) : 0;
  // The buffer follows the bytes this format needs at this size (a new size or a new format).
  if (needed > 0 && (!convert_buffers_[i] || convert_sizes_[i] != needed)) {
    // The layouts are computed in 32-bit arithmetic: a frame whose 32-bit image does not fit gets no buffer.
    const bool fits = static_cast<size_t>(width) * static_cast<size_t>(height) * 4 <= INT32_MAX;
    void* grown = fits ? std::realloc(convert_buffers_[i], needed) : nullptr;
    if (!grown) {
      KELO_LOG(kLogError, "ConvertFrameFormat, conversion buffer of "
                              << needed << " bytes not allocated, window_id=" << conn_fd);
      std::free(convert_buffers_[i]);
      convert_buffers_[i] = nullptr;
      convert_sizes_[i] = 0;
      cb.fn(cb.user_data, gwid, stream_id, conn_fd, nullptr, width, height, timestamp);
      return;
    }
    convert_buffers_[i] = static_cast<uint8_t*>(grown);
    convert_sizes_[i] = needed;
  }
  uint8_t* out = convert_buffers_[i];
  const int32_t w = Even(width);
  const int32_t h = Even(height);
  const uint8_t* output = nullptr;
  if (source_format == kFrameNV12) {
    const Planes src = NV12Planes(data, width, height);
    switch (format) {
      case 0: {
        const Planes dst = I420Planes(out, width, height);
        libyuv::NV12ToI420(src.y, src.y_stride, src.u, src.uv_stride, dst.y, dst.y_stride, dst.u,
                           dst.uv_stride, dst.v, dst.uv_stride, w, h);
        output = out;
        break;
      }
      case 1:
        libyuv::NV12ToARGB(src.y, src.y_stride, src.u, src.uv_stride, out, width * 4, w, h);
        output = out;
        break;
      case 2:
        libyuv::NV12ToRGB24(src.y, src.y_stride, src.u, src.uv_stride, out, width * 3, w, h);
        output = out;
        break;
      default:
        output = data;
        break;
    }
  } else if (source_format == kFrameI420) {
    const Planes src = I420Planes(data, width, height);
    switch (format) {
      case 1:
        libyuv::I420ToBGRA(src.y, src.y_stride, src.u, src.uv_stride, src.v, src.uv_stride, out, width * 4, w,
                           h);
        output = out;
        break;
      case 2:
        libyuv::I420ToRGB24(src.y, src.y_stride, src.u, src.uv_stride, src.v, src.uv_stride, out, width * 3,
                            w, h);
        output = out;
        break;
      case 3: {
        const Planes dst = NV12Planes(out, width, height);
        libyuv::I420ToNV12(src.y, src.y_stride, src.u, src.uv_stride, src.v, src.uv_stride, dst.y,
                           dst.y_stride, dst.u, dst.uv_stride, w, h);
        output = out;
        break;
      }
      default:
        output = data;
        break;
    }
  }
  cb.fn(cb.user_data, gwid, stream_id, conn_fd, output, width, height, timestamp);
}

int32_t KeloManagerInterface::FindConnFdOfStream(int32_t stream_id,
                                                 const std::vector<std::pair<int32_t, int32_t>>& streams) {
  for (const auto& entry : streams) {
    if (entry.second == stream_id) return entry.first;
  }
  return -1;
}

std::string KeloManagerInterface::GetProcessIdText() {
  return std::to_string(static_cast<uint32_t>(getpid()));
}
