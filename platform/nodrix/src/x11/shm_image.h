#pragma once
// A 32-bit image on one connection, for putting pictures into a window or reading them from the
// screen: in a shared-memory segment attached to the server (MIT-SHM) when the server offers it and
// can attach it, else in our own memory sent or read over the connection.
#include <cstdint>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

namespace nodrix {
namespace x11 {

class Connection;

class ShmImage {
 public:
  explicit ShmImage(Connection* connection) : connection_(connection) {}
  ~ShmImage() { Release(); }
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  // Makes an image of that size for the visual; false with the reason when it cannot (or when the
  // pixels are not 32-bit little-endian RGB in one of the two byte orders handled). use_shm false
  // (or a server that cannot attach our segment) makes a plain image.
  bool Create(Visual* visual, int depth, int width, int height, bool use_shm, std::string* error);
  void Release();

  bool valid() const { return image_ != nullptr; }
  bool shared() const { return shared_; }
  int width() const { return image_ ? image_->width : 0; }
  int height() const { return image_ ? image_->height : 0; }
  uint8_t* pixels() const { return image_ ? reinterpret_cast<uint8_t*>(image_->data) : nullptr; }
  int stride() const { return image_ ? image_->bytes_per_line : 0; }
  // Bytes B,G,R,X per pixel (libyuv's "ARGB"); else R,G,B,X ("ABGR").
  bool bgrx() const { return bgrx_; }

  // Puts the whole image at the window's top left corner; false when the server refused it or the
  // connection is lost. The server is done with the pixels when this returns.
  bool Put(Window window, GC gc);
  // Reads the image's size of the drawable from (x, y); false when the server refused it.
  bool Get(Drawable drawable, int x, int y);

 private:
  Connection* connection_;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool shared_ = false;
  bool bgrx_ = true;
  std::vector<uint8_t> plain_;  // pixels of an image without shared memory
};

}  // namespace x11
}  // namespace nodrix
