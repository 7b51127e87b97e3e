#pragma once
// A V4L2 device layer without a kernel driver: device nodes answer QUERYCAP and the format
// enumerations from a description, and a streaming camera fills memory-mapped buffers backed by
// a file with a picture in the format that was set (YUYV, NV12 or MJPEG) at its frame rate.
// A camera can be unplugged: from then on waiting and dequeuing answer ENODEV, as a kernel does.
#include <chrono>
#include <cstdint>
#include <deque>
#include <sys/types.h>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "v4l2/v4l2_formats.h"
#include "v4l2/v4l2_io.h"

namespace cameratest {

struct FakeNode {
  std::string card = "Fake Camera";
  uint32_t caps = 0;   // V4L2_CAP_*; 0 means a streaming capture camera
  int open_error = 0;  // errno that opening answers with
  int querycap_error = 0;
  std::vector<nodrix::v4l2::FormatOption> formats;
};

class FakeV4l2 : public nodrix::v4l2::Io {
 public:
  // Buffers are backed by a file in folder.
  explicit FakeV4l2(const std::string& folder);
  ~FakeV4l2() override;

  void AddNode(const std::string& path, FakeNode node);
  // The picture a camera shows (contiguous I420 of the size set); the same for every frame.
  void SetPicture(std::vector<uint8_t> i420) { picture_ = std::move(i420); }
  // Every n-th frame (from the first) carries bytes that are no picture.
  void SetBadEvery(int n) { bad_every_ = n; }
  void Unplug(const std::string& path);
  // Frames handed out so far (all nodes), and buffers given back that were not handed out.
  uint64_t dequeued() const;
  int wrong_queues() const;

  int Open(const std::string& path) override;
  void Close(int fd) override;
  int Ioctl(int fd, unsigned long request, void* arg) override;
  void* Map(int fd, size_t length, int64_t offset) override;
  void Unmap(void* address, size_t length) override;
  int Wait(int fd, int timeout_ms) override;

 private:
  struct Open_ {
    std::string path;
    uint32_t fourcc = 0;
    int width = 0, height = 0, fps = 30;
    size_t buffer_size = 0;
    std::vector<bool> queued;   // per buffer: with the driver
    std::deque<uint32_t> fifo;  // buffers with the driver, in the order they were queued
    off_t base = 0;             // where this open's buffers lie in the file
    bool streaming = false;
    std::chrono::steady_clock::time_point started;
    uint64_t frames = 0;  // frames dequeued
  };
  uint64_t Due(const Open_& o) const;  // frames the camera has taken since streaming started
  bool FrameDue(const Open_& o) const;
  std::string Encode(const Open_& o, uint64_t frame) const;
  int IoctlLocked(Open_& o, const FakeNode& node, unsigned long request, void* arg);

  mutable std::mutex mu_;
  std::string file_;
  int file_fd_ = -1;
  std::map<std::string, FakeNode> nodes_;
  std::map<std::string, bool> unplugged_;
  std::map<int, Open_> open_;
  int next_fd_ = 1000;
  std::vector<uint8_t> picture_;
  int bad_every_ = 0;
  uint64_t dequeued_ = 0;
  int wrong_queues_ = 0;
};

// I420 (limited range) to YUYV, NV12 and a JPEG (full range, high quality).
std::string ToYuyv(const std::vector<uint8_t>& i420, int width, int height);
std::string ToNv12(const std::vector<uint8_t>& i420, int width, int height);
std::string ToJpeg(const std::vector<uint8_t>& i420, int width, int height);

}  // namespace cameratest
