#pragma once
// The system calls the V4L2 cameras go through, behind an interface so that tests can put a
// device of their own in place of a kernel driver.
#include <cstddef>
#include <cstdint>
#include <string>

namespace nodrix {
namespace v4l2 {

class Io {
 public:
  virtual ~Io() = default;
  // A descriptor of the device node, or -errno. The system's refuses what is not a character device.
  virtual int Open(const std::string& path) = 0;
  virtual void Close(int fd) = 0;
  // 0, or -errno.
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
  // A mapping of a driver buffer; null on failure.
  virtual void* Map(int fd, size_t length, int64_t offset) = 0;
  virtual void Unmap(void* address, size_t length) = 0;
  // Waits up to timeout_ms for a filled buffer: 1 when one is ready, 0 when none is yet, -errno
  // when the device failed or went away.
  virtual int Wait(int fd, int timeout_ms) = 0;
};

Io& SystemIo();
// The layer cameras are listed and opened through: the system's unless another is put in place
// (null puts the system's back). The layer must outlive every camera opened through it.
Io& CurrentIo();
void SetIo(Io* io);

// The folder whose video<N> nodes are the cameras ("/dev" unless set).
void SetDeviceFolder(const std::string& folder);
std::string DeviceFolder();

}  // namespace v4l2
}  // namespace nodrix
