/*
 * Carries out device access through system calls and holds the two process-wide settings: which Io
 * layer is in use and which folder is searched. SystemLayer turns errno into negative return
 * values, so callers never read errno themselves. The layer pointer is atomic and the folder is
 * guarded by a mutex, so either can be read while another thread sets it.
 */
#include "v4l2/v4l2_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace nodrix {
namespace v4l2 {
namespace {

class SystemLayer : public Io {
 public:
  int Open(const std::string& path) override {
    // Non-blocking: a FIFO or a device that is slow to answer never holds the caller.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat st;
    // The type is checked on the open descriptor rather than on the path, so it applies to the
    // very file that was opened.
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
      ::close(fd);
      return -ENODEV;
    }
    return fd;
  }
  void Close(int fd) override { ::close(fd); }
  int Ioctl(int fd, unsigned long request, void* arg) override {
    int r;
    // A signal can interrupt the call before it finishes; repeating it keeps EINTR from reaching
    // callers, who would treat it as a device error.
    do {
      r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : 0;
  }
  void* Map(int fd, size_t length, int64_t offset) override {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    return p == MAP_FAILED ? nullptr : p;
  }
  void Unmap(void* address, size_t length) override { ::munmap(address, length); }
  int Wait(int fd, int timeout_ms) override {
    struct pollfd p {
      fd, POLLIN, 0
    };
    int r;
    do {
      // Each retry after a signal starts the full timeout again, so the total wait can exceed
      // timeout_ms.
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -errno;
    if (r == 0) return 0;
    // Tested before reporting readiness, so a device that has gone away counts as failed even if
    // POLLIN is set as well.
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -ENODEV;
    return 1;
  }
};

std::atomic<Io*> current{nullptr};
std::mutex folder_mu;
std::string& FolderSetting() {
  static std::string* folder = new std::string("/dev");
  return *folder;
}

}  // namespace

Io& SystemIo() {
  // Never deleted, so the reference stays valid during static destruction at exit.
  static SystemLayer* layer = new SystemLayer;
  return *layer;
}

Io& CurrentIo() {
  Io* io = current.load();
  return io ? *io : SystemIo();
}

// Stores the pointer without taking ownership. Cameras already open keep the layer they were
// opened with.
void SetIo(Io* io) { current.store(io); }

void SetDeviceFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(folder_mu);
  FolderSetting() = folder;
}

std::string DeviceFolder() {
  std::lock_guard<std::mutex> lock(folder_mu);
  // Returns a copy made under the lock, so a later change does not affect the caller's string.
  return FolderSetting();
}

}  // namespace v4l2
}  // namespace nodrix
