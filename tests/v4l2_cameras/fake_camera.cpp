/*
 * Plays the driver's side of V4L2 in user space, answering from a table of described nodes and
 * keeping the frame buffers in one ordinary file that the reader maps. A reader sets the format,
 * requests buffers, maps and queues them and turns the stream on; the order matters because the
 * buffer size comes from the format. No thread makes frames: the time since the stream started
 * tells how many are due, and dequeuing encodes one on the spot into the buffer's part of the
 * file. One mutex guards nodes, open descriptors and counters, so a test can unplug a camera while
 * another thread captures.
 */
#include "fake_camera.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "wait_until.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace cameratest {
namespace {

// Gives each format once, in the order first offered, so that an index of VIDIOC_ENUM_FMT means
// the same on every call. YUYV, MJPEG, YUYV becomes YUYV, MJPEG.
std::vector<uint32_t> Fourccs(const FakeNode& node) {
  std::vector<uint32_t> out;
  for (const auto& o : node.formats) {
    if (std::find(out.begin(), out.end(), o.fourcc) == out.end()) out.push_back(o.fourcc);
  }
  return out;
}

// Cuts the text to leave room for the closing zero: a 32-byte field takes 31 characters. size must
// be at least 1.
void CopyText(const std::string& text, uint8_t* field, size_t size) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

// The file lies in the folder that is searched for cameras, under a name that does not begin with
// "video". It starts empty and grows with each request for buffers.
FakeV4l2::FakeV4l2(const std::string& folder) : file_(folder + "/fake-v4l2-buffers") {
  file_fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

FakeV4l2::~FakeV4l2() {
  if (file_fd_ >= 0) ::close(file_fd_);
  ::unlink(file_.c_str());
}

// Adding a path again replaces its description but does not undo an earlier Unplug.
void FakeV4l2::AddNode(const std::string& path, FakeNode node) {
  std::lock_guard<std::mutex> lock(mu_);
  if (node.caps == 0) node.caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  nodes_[path] = std::move(node);
}

// Only marks the path. Open descriptors stay valid, so a reader learns of the loss from the errors
// of Wait and VIDIOC_DQBUF.
void FakeV4l2::Unplug(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  unplugged_[path] = true;
}

uint64_t FakeV4l2::dequeued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dequeued_;
}

int FakeV4l2::wrong_queues() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wrong_queues_;
}

// Like the other calls here, it returns a failure as a negative errno value. The descriptors are
// numbers of the fake's own and mean nothing to the kernel, which is why waiting and mapping go
// through this class too.
int FakeV4l2::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = nodes_.find(path);
  if (it == nodes_.end() || unplugged_[path]) return -ENOENT;
  if (it->second.open_error) return -it->second.open_error;
  const int fd = next_fd_++;
  open_[fd].path = path;
  return fd;
}

void FakeV4l2::Close(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(fd);
}

int FakeV4l2::Ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = open_.find(fd);
  if (it == open_.end()) return -EBADF;
  return IoctlLocked(it->second, nodes_[it->second.path], request, arg);
}

// Number of frames the camera has made since the stream started. The 1 makes the first frame due
// at once: 110 ms at 30 fps gives 3.3, cut to 3, plus 1 is 4.
uint64_t FakeV4l2::Due(const Open_& o) const {
  const auto since = std::chrono::steady_clock::now() - o.started;
  return static_cast<uint64_t>(std::chrono::duration<double>(since).count() * o.fps) + 1;
}

bool FakeV4l2::FrameDue(const Open_& o) const { return o.frames < Due(o); }

std::string FakeV4l2::Encode(const Open_& o, uint64_t frame) const {
  // Frame 0 counts as a multiple too, so with bad frames switched on the first one is bad.
  if (bad_every_ > 0 && frame % static_cast<uint64_t>(bad_every_) == 0) return "no picture here";
  std::vector<uint8_t> picture = picture_;
  const size_t size = static_cast<size_t>(o.width) * o.height * 3 / 2;
  // A picture of another size cannot be laid out in this format, so flat grey of the right size
  // takes its place.
  if (picture.size() != size) picture.assign(size, 128);
  switch (o.fourcc) {
    case V4L2_PIX_FMT_YUYV:
      return ToYuyv(picture, o.width, o.height);
    case V4L2_PIX_FMT_NV12:
      return ToNv12(picture, o.width, o.height);
    default:
      return ToJpeg(picture, o.width, o.height);
  }
}

// Called with mu_ held; it must not take the lock itself.
int FakeV4l2::IoctlLocked(Open_& o, const FakeNode& node, unsigned long request, void* arg) {
  switch (request) {
    case VIDIOC_QUERYCAP: {
      if (node.querycap_error) return -node.querycap_error;
      auto* cap = static_cast<v4l2_capability*>(arg);
      CopyText("fakecam", cap->driver, sizeof cap->driver);
      CopyText(node.card, cap->card, sizeof cap->card);
      CopyText("fake:" + o.path, cap->bus_info, sizeof cap->bus_info);
      // This flag tells the reader that device_caps is filled in and describes this very node.
      cap->capabilities = node.caps | V4L2_CAP_DEVICE_CAPS;
      cap->device_caps = node.caps;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* desc = static_cast<v4l2_fmtdesc*>(arg);
      const auto fourccs = Fourccs(node);
      // In V4L2 EINVAL is how an enumeration ends, not a failure; sizes and intervals below end
      // the same way.
      if (desc->index >= fourccs.size()) return -EINVAL;
      desc->pixelformat = fourccs[desc->index];
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* size = static_cast<v4l2_frmsizeenum*>(arg);
      uint32_t k = 0;
      for (const auto& f : node.formats) {
        if (f.fourcc != size->pixel_format) continue;
        // The index counts only the sizes of the format asked for. With YUYV listed first and
        // MJPEG second, index 0 of MJPEG is the second entry.
        if (k++ == size->index) {
          size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
          size->discrete = {static_cast<uint32_t>(f.width), static_cast<uint32_t>(f.height)};
          return 0;
        }
      }
      return -EINVAL;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* iv = static_cast<v4l2_frmivalenum*>(arg);
      for (const auto& f : node.formats) {
        // Each size has a single interval, so only index 0 is answered. A rate of 0 gives no
        // interval at all, which is how a node shows that its rate is unknown.
        if (iv->index == 0 && f.fourcc == iv->pixel_format && f.width == static_cast<int>(iv->width) &&
            f.height == static_cast<int>(iv->height) && f.fps > 0) {
          iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
          iv->discrete = {1, static_cast<uint32_t>(f.fps)};
          return 0;
        }
      }
      return -EINVAL;
    }
    case VIDIOC_S_FMT: {
      if (o.streaming) return -EBUSY;
      auto* fmt = static_cast<v4l2_format*>(arg);
      const nodrix::v4l2::FormatOption* chosen = nullptr;
      // As a driver does, this adjusts a wish rather than refuse it: the first option of the
      // format is taken, then replaced by one of the exact size. MJPEG at 800x600 on a camera with
      // only 1280x720 gives 1280x720.
      for (const auto& f : node.formats) {
        if (f.fourcc == fmt->fmt.pix.pixelformat &&
            (!chosen || (f.width == static_cast<int>(fmt->fmt.pix.width) &&
                         f.height == static_cast<int>(fmt->fmt.pix.height)))) {
          chosen = &f;
        }
      }
      if (!chosen && !node.formats.empty()) chosen = &node.formats.front();
      if (!chosen) return -EINVAL;
      o.fourcc = chosen->fourcc;
      o.width = chosen->width;
      o.height = chosen->height;
      o.fps = chosen->fps > 0 ? chosen->fps : 30;
      auto& pix = fmt->fmt.pix;
      pix.pixelformat = o.fourcc;
      pix.width = static_cast<uint32_t>(o.width);
      pix.height = static_cast<uint32_t>(o.height);
      // Bytes from one row to the next: two a pixel for YUYV, one for the luma of NV12, and 0 for
      // JPEG, which has no rows.
      pix.bytesperline = o.fourcc == V4L2_PIX_FMT_YUYV   ? 2 * o.width
                         : o.fourcc == V4L2_PIX_FMT_NV12 ? o.width
                                                         : 0;
      pix.sizeimage = static_cast<uint32_t>(o.width * o.height * 2);
      return 0;
    }
    // Accepted without effect: the rate stays the one of the option chosen in VIDIOC_S_FMT.
    case VIDIOC_S_PARM:
      return 0;
    case VIDIOC_REQBUFS: {
      auto* req = static_cast<v4l2_requestbuffers*>(arg);
      if (o.streaming || req->memory != V4L2_MEMORY_MMAP) return -EINVAL;
      req->count = std::clamp<uint32_t>(req->count, 2, 4);
      const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      // Rounded up to whole pages because a mapping must start on a page boundary. With 4096-byte
      // pages 320x240 needs 153600 bytes, which is 37.5 pages, so a buffer gets 38 pages or 155648
      // bytes.
      o.buffer_size = (static_cast<size_t>(o.width) * o.height * 2 + page - 1) / page * page;
      o.queued.assign(req->count, false);
      o.fifo.clear();
      o.frames = 0;
      // Each open gets a region of the file of its own.
      o.base = lseek(file_fd_, 0, SEEK_END);
      if (ftruncate(file_fd_, o.base + static_cast<off_t>(o.buffer_size * req->count)) != 0) return -ENOMEM;
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto* buf = static_cast<v4l2_buffer*>(arg);
      if (buf->index >= o.queued.size()) return -EINVAL;
      buf->length = static_cast<uint32_t>(o.buffer_size);
      buf->m.offset = static_cast<uint32_t>(o.base + static_cast<off_t>(buf->index * o.buffer_size));
      return 0;
    }
    case VIDIOC_QBUF: {
      auto* buf = static_cast<v4l2_buffer*>(arg);
      // A buffer belongs either to the camera or to the reader, so queuing one the camera already
      // has is an error, and it is counted for the tests.
      if (buf->index >= o.queued.size() || o.queued[buf->index]) {
        ++wrong_queues_;
        return -EINVAL;
      }
      o.queued[buf->index] = true;
      o.fifo.push_back(buf->index);
      return 0;
    }
    case VIDIOC_DQBUF: {
      // Tested first, so a lost camera reports ENODEV whatever state its stream is in.
      if (unplugged_[o.path]) return -ENODEV;
      if (!o.streaming) return -EINVAL;
      if (!FrameDue(o) || o.fifo.empty()) return -EAGAIN;
      // Frames that came while every buffer was full are lost, as with a driver.
      const uint64_t due = Due(o);
      // With 10 frames due, 3 handled and 4 buffers queued, frames jumps to 6, and frames 6 to 9
      // are the ones still delivered.
      if (due - o.frames > o.fifo.size()) o.frames = due - o.fifo.size();
      auto* buf = static_cast<v4l2_buffer*>(arg);
      const uint32_t index = o.fifo.front();
      o.fifo.pop_front();
      o.queued[index] = false;
      const std::string bytes = Encode(o, o.frames);
      const off_t at = o.base + static_cast<off_t>(index * o.buffer_size);
      // The reader sees these bytes through its shared mapping of the same file, without a further
      // copy.
      if (bytes.size() > o.buffer_size ||
          pwrite(file_fd_, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size())) {
        return -EIO;
      }
      buf->index = index;
      buf->bytesused = static_cast<uint32_t>(bytes.size());
      buf->flags = 0;
      buf->sequence = static_cast<uint32_t>(o.frames);
      ++o.frames;
      ++dequeued_;
      return 0;
    }
    case VIDIOC_STREAMON:
      o.streaming = true;
      o.started = std::chrono::steady_clock::now();
      return 0;
    case VIDIOC_STREAMOFF:
      o.streaming = false;
      // Stopping hands all buffers back to the reader, which must queue them again before the next
      // start.
      o.queued.assign(o.queued.size(), false);
      o.fifo.clear();
      return 0;
    default:
      return -ENOTTY;
  }
}

// offset is the one VIDIOC_QUERYBUF gave out, a position in the shared file, so the descriptor is
// not needed.
void* FakeV4l2::Map(int, size_t length, int64_t offset) {
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file_fd_, static_cast<off_t>(offset));
  return p == MAP_FAILED ? nullptr : p;
}

void FakeV4l2::Unmap(void* address, size_t length) { munmap(address, length); }

int FakeV4l2::Wait(int fd, int timeout_ms) {
  int result = 0;  // the time ran out
  testsupport::WaitUntil(
      [&] {
        // Locked for one look at a time and free between the looks, so that Unplug and other calls
        // get through while a reader waits.
        std::lock_guard<std::mutex> lock(mu_);
        auto it = open_.find(fd);
        if (it == open_.end())
          result = -EBADF;
        else if (unplugged_[it->second.path])
          result = -ENODEV;
        else if (it->second.streaming && FrameDue(it->second))
          result = 1;
        return result != 0;
      },
      std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(2));
  return result;
}

std::string ToYuyv(const std::vector<uint8_t>& i420, int w, int h) {
  const uint8_t* y = i420.data();
  const uint8_t* u = y + static_cast<size_t>(w) * h;
  const uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
  std::string out(static_cast<size_t>(w) * h * 2, '\0');
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; col += 2) {
      char* p = &out[(static_cast<size_t>(row) * w + col) * 2];
      // Two pixels side by side share one U and one V, and so do two rows, as I420 holds chroma at
      // half size both ways. At width 4, row 3 and column 2 read chroma 1 * 2 + 1 = 3. Width and
      // height must be even.
      const size_t c = static_cast<size_t>(row / 2) * (w / 2) + col / 2;
      p[0] = static_cast<char>(y[static_cast<size_t>(row) * w + col]);
      p[1] = static_cast<char>(u[c]);
      p[2] = static_cast<char>(y[static_cast<size_t>(row) * w + col + 1]);
      p[3] = static_cast<char>(v[c]);
    }
  }
  return out;
}

std::string ToNv12(const std::vector<uint8_t>& i420, int w, int h) {
  const size_t luma = static_cast<size_t>(w) * h, chroma = luma / 4;
  std::string out(i420.begin(), i420.begin() + static_cast<std::ptrdiff_t>(luma));
  // NV12 keeps the luma as it is and puts U and V in turns where I420 has one plane after the
  // other.
  for (size_t i = 0; i < chroma; ++i) {
    out += static_cast<char>(i420[luma + i]);
    out += static_cast<char>(i420[luma + chroma + i]);
  }
  return out;
}

// Encodes a single picture; if the encoder cannot be opened or gives no packet, the result is an
// empty string.
std::string ToJpeg(const std::vector<uint8_t>& i420, int w, int h) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = w;
  ctx->height = h;
  ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
  ctx->time_base = {1, 30};
  ctx->flags |= AV_CODEC_FLAG_QSCALE;
  // A fixed, fine quantizer of 2 keeps the coding loss small.
  ctx->global_quality = FF_QP2LAMBDA * 2;
  std::string out;
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    AVFrame* frame = av_frame_alloc();
    frame->format = ctx->pix_fmt;
    frame->width = w;
    frame->height = h;
    frame->quality = ctx->global_quality;
    av_frame_get_buffer(frame, 0);
    // Cameras write full-range JPEG: widen the limited-range picture.
    const size_t luma = static_cast<size_t>(w) * h, chroma = luma / 4;
    // Stretches 16..235 to 0..255 and clamps what lies outside: 16 becomes 0, 126 becomes 128, 235
    // becomes 255.
    auto widen = [](int v, int lo, int range) {
      return static_cast<uint8_t>(std::clamp((v - lo) * 255 / range, 0, 255));
    };
    // Rows of the frame are linesize bytes apart, which can be more than the width, so the picture
    // is copied pixel by pixel to its place.
    for (int row = 0; row < h; ++row) {
      for (int col = 0; col < w; ++col)
        frame->data[0][row * frame->linesize[0] + col] =
            widen(i420[static_cast<size_t>(row) * w + col], 16, 219);
    }
    for (int plane = 1; plane <= 2; ++plane) {
      const uint8_t* src = i420.data() + luma + (plane - 1) * chroma;
      for (int row = 0; row < h / 2; ++row) {
        for (int col = 0; col < w / 2; ++col) {
          // Chroma is stretched about its middle of 128, so grey stays grey: 240 is 112 above it
          // and becomes 128 + 127 = 255.
          const int c = src[static_cast<size_t>(row) * (w / 2) + col] - 128;
          frame->data[plane][row * frame->linesize[plane] + col] =
              static_cast<uint8_t>(std::clamp(128 + c * 255 / 224, 0, 255));
        }
      }
    }
    AVPacket* packet = av_packet_alloc();
    if (avcodec_send_frame(ctx, frame) == 0 && avcodec_receive_packet(ctx, packet) == 0) {
      out.assign(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size));
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
  }
  avcodec_free_context(&ctx);
  return out;
}

}  // namespace cameratest
