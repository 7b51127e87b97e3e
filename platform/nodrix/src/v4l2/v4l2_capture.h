#pragma once
// Capturing a V4L2 camera with memory-mapped streaming buffers: the format is chosen for the
// wanted size and rate (v4l2_formats.h), and each picture is decoded (MJPEG) or converted (YUYV,
// NV12) and scaled to I420 of the wanted size.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "picture_source.h"
#include "v4l2/v4l2_formats.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace nodrix {
namespace v4l2 {

class Io;

class CameraSource : public PictureSource {
 public:
  // Opens the node at path through the current layer (v4l2_io.h) and starts streaming pictures
  // for width x height at fps. Null with the reason when it cannot.
  static std::unique_ptr<CameraSource> Open(const std::string& path, int width, int height, int fps,
                                            std::string* error);
  // Stops streaming and closes the device.
  ~CameraSource() override;

  // Waits up to one poll interval (200 ms) for a picture; when several are ready, the newest is
  // taken and the others are given back to the driver.
  Result Next(uint64_t n, uint8_t* i420, int64_t* timestamp_ms, std::string* reason) override;
  // The format the camera captures in (its size as the driver set it).
  const FormatOption& format() const { return format_; }

 private:
  struct Buffer {
    void* address = nullptr;
    size_t length = 0;
  };
  CameraSource(Io& io, int width, int height);
  bool Start(const std::string& path, int fps, std::string* error);
  bool Convert(const uint8_t* data, size_t size, uint8_t* i420);
  bool Scale(const uint8_t* const planes[4], const int strides[4], int width, int height, int av_format,
             bool full_range, uint8_t* i420);
  Result Lose(const std::string& reason, std::string* out);

  Io& io_;
  const int width_, height_;
  int fd_ = -1;
  bool streaming_ = false;
  std::vector<Buffer> buffers_;
  FormatOption format_;
  uint32_t bytes_per_line_ = 0;
  bool lost_ = false;
  std::string lost_reason_;
  uint64_t bad_pictures_ = 0;
  std::chrono::steady_clock::time_point started_;
  struct ScalerKey {
    int width = 0, height = 0, format = -1;
    bool full_range = false;
    bool operator==(const ScalerKey& o) const {
      return width == o.width && height == o.height && format == o.format && full_range == o.full_range;
    }
  };
  SwsContext* scaler_ = nullptr;
  ScalerKey scaler_key_;  // what the scaler was set up for
  AVCodecContext* jpeg_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

}  // namespace v4l2
}  // namespace nodrix
