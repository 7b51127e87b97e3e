#include "x11/window_renderer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "log.h"
#include "pixel_convert.h"
#include "x11/shm_image.h"
#include "x11/x11_connection.h"

namespace nodrix {
namespace x11 {
namespace {

std::string Hex(unsigned long id) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%lx", id);
  return text;
}

}  // namespace

// The drawing thread's side: its connection, the window's graphics context and what it knows of
// the window.
struct WindowRenderer::Target {
  std::unique_ptr<Connection> connection;
  Display* display = nullptr;
  GC gc = nullptr;
  Visual* visual = nullptr;
  int depth = 0;
  bool use_shm = false;
  int width = 0, height = 0;     // the window's size as last reported
  bool drawn = false;            // the image holds a picture
  std::vector<uint8_t> picture;  // the slot's picture, taken over by swapping buffers
  int picture_width = 0, picture_height = 0;
  rtc::RemoteRenderParam param;

  ~Target() {
    if (gc) XFreeGC(display, gc);  // on a lost connection this only frees our side
  }
};

WindowRenderer::WindowRenderer(const std::string& display_name, unsigned long window)
    : display_name_(display_name), window_(window) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] {
    Run();
    std::lock_guard<std::mutex> lock(presented_mu_);
    ended_ = true;
    presented_cv_.notify_all();
  });
}

bool WindowRenderer::StopWithin(std::chrono::milliseconds timeout) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  Wake();
  std::unique_lock<std::mutex> lock(presented_mu_);
  return presented_cv_.wait_for(lock, timeout, [this] { return ended_; });
}

WindowRenderer::~WindowRenderer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void WindowRenderer::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;  // a full counter already wakes the thread
}

bool WindowRenderer::Submit(const uint8_t* i420, int width, int height, const rtc::RemoteRenderParam& param) {
  const State s = state_.load();
  if (s == State::kClosed || s == State::kLost) return false;
  const size_t size = I420Size(width, height);
  if (!i420 || !size) return true;
  std::unique_lock<std::mutex> lock(mu_);
  if (image_state_ == ImageState::kFree && !waiting_ && image_->width() == width &&
      image_->height() == height && param.rotation == 0 && param.mirror_type != 1) {
    // Shown as it is, the image free and no older picture waiting: converted here (libyuv, no
    // larger than the copy would be), put by the drawing thread.
    image_state_ = ImageState::kPainting;
    lock.unlock();
    const bool painted = painter_.Paint(i420, width, height, param, image_->pixels(), image_->stride(),
                                        image_->width(), image_->height(), image_->bgrx());
    lock.lock();
    image_state_ = painted ? ImageState::kPainted : ImageState::kFree;
    painted_cv_.notify_all();
    lock.unlock();
    if (painted) Wake();
    return true;
  }
  slot_.resize(size);  // keeps its capacity: no allocation while the size stays
  std::memcpy(slot_.data(), i420, size);
  slot_width_ = width;
  slot_height_ = height;
  slot_param_ = param;
  const bool wake = !waiting_;
  waiting_ = true;
  lock.unlock();
  if (wake) Wake();
  return true;
}

bool WindowRenderer::WaitPresented(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(presented_mu_);
  presented_cv_.wait_for(lock, timeout, [&] {
    const State s = state_.load();
    return presented_.load() > count || s == State::kClosed || s == State::kLost;
  });
  return presented_.load() > count;
}

void WindowRenderer::Run() {
  const std::string name = Hex(window_) + " on display " + display_name_;
  Target t;
  t.connection = Connection::Open(display_name_);
  if (!t.connection) {
    // Taken as closed: a display that takes no more clients is not asked again for this window.
    NLOG(kError, nullptr, "window " << name << ": cannot open the display, nothing is drawn into it");
    state_.store(State::kClosed);
    return;
  }
  t.display = t.connection->display();
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(t.display, window_, &attributes) || !t.connection->Sync()) {
    NLOG(kWarning, nullptr, "window " << name << " closed before anything was drawn into it");
    state_.store(t.connection->lost() ? State::kLost : State::kClosed);
    return;
  }
  t.visual = attributes.visual;
  t.depth = attributes.depth;
  t.width = attributes.width;
  t.height = attributes.height;
  XSelectInput(t.display, window_, StructureNotifyMask | ExposureMask);
  t.gc = XCreateGC(t.display, window_, 0, nullptr);
  t.use_shm = t.connection->HasShm();
  if (!t.connection->Sync()) {
    NLOG(kWarning, nullptr, "window " << name << " closed before anything was drawn into it");
    state_.store(t.connection->lost() ? State::kLost : State::kClosed);
    return;
  }
  NLOG(kInfo, nullptr,
       "window " << name << " (" << t.width << "x" << t.height << "): drawing "
                 << (t.use_shm ? "through MIT-SHM" : "through plain image transfers"));
  image_ = std::make_unique<ShmImage>(t.connection.get());
  state_.store(State::kDrawing);

  std::string ending;   // why drawing ended
  bool resized = true;  // the image is to be made (anew) at the window's size
  bool exposed = false;
  const int x_fd = ConnectionNumber(t.display);
  bool readable = true;  // the connection's socket may hold events not yet read
  while (ending.empty()) {
    // The window's events first: its size, its exposure, its end. The socket is read only when
    // the last wait saw it readable; events that came with a reply are already queued.
    const bool look = readable || (!t.connection->lost() && XEventsQueued(t.display, QueuedAlready) > 0);
    readable = false;
    while (look && !t.connection->lost() && XPending(t.display) > 0) {
      XEvent event;
      XNextEvent(t.display, &event);
      if (event.type == ConfigureNotify && event.xconfigure.window == window_) {
        if (event.xconfigure.width != t.width || event.xconfigure.height != t.height) {
          t.width = event.xconfigure.width;
          t.height = event.xconfigure.height;
          resized = true;
        }
      } else if (event.type == Expose && event.xexpose.count == 0) {
        exposed = true;
      } else if (event.type == DestroyNotify && event.xdestroywindow.window == window_) {
        ending = "window " + name + " was destroyed: nothing more is drawn into it";
        break;
      }
    }
    if (!ending.empty()) break;
    if (t.connection->lost()) {
      ending = "display " + display_name_ + " lost: nothing more is drawn into window " + Hex(window_);
      break;
    }
    bool fresh = false, painted = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (stop_) break;
      if (waiting_) {
        t.picture.swap(slot_);  // both keep their capacity
        t.picture_width = slot_width_;
        t.picture_height = slot_height_;
        t.param = slot_param_;
        waiting_ = false;
        fresh = true;
      }
      const bool work = fresh || resized || exposed || image_state_ == ImageState::kPainted;
      if (work) {
        painted_cv_.wait(lock, [this] { return image_state_ != ImageState::kPainting; });
        painted = image_state_ == ImageState::kPainted;
        image_state_ = ImageState::kBusy;
      }
      if (!work) {
        lock.unlock();
        XFlush(t.display);
        pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int ready = poll(fds, 2, 1000);
        readable = ready <= 0 || fds[0].revents != 0;  // after a time-out or a failed wait, look anyway
        if (ready > 0 && (fds[1].revents & POLLIN)) {
          uint64_t count;
          ssize_t n = read(wake_fd_, &count, sizeof count);
          (void)n;
        }
        continue;
      }
    }
    // The image is the drawing thread's until the end of this turn.
    bool put = painted && !resized;  // a picture painted for the old size is not shown
    if (resized) {
      resized = false;
      t.drawn = false;
      if (t.width > 0 && t.height > 0) {
        std::string error;
        if (!image_->Create(t.visual, t.depth, t.width, t.height, t.use_shm, &error)) {
          ending = "window " + name + ": " + error + ", nothing more is drawn into it";
        } else if (t.use_shm && !image_->shared()) {
          t.use_shm = false;
          NLOG(kWarning, nullptr,
               "window " << name << ": the display takes no shared memory from us,"
                         << " drawing through plain image transfers");
        }
        painter_.Invalidate();
      } else {
        image_->Release();
      }
    }
    if (ending.empty() && image_->valid()) {
      if (fresh &&
          painter_.Paint(t.picture.data(), t.picture_width, t.picture_height, t.param, image_->pixels(),
                         image_->stride(), image_->width(), image_->height(), image_->bgrx())) {
        put = true;
      }
      t.drawn = t.drawn || put;
      if (exposed && t.drawn) put = true;
      if (put) {
        if (image_->Put(window_, t.gc)) {
          {
            std::lock_guard<std::mutex> lock(presented_mu_);
            presented_++;
          }
          presented_cv_.notify_all();
        } else {
          const int code = t.connection->error();
          ending =
              t.connection->lost()
                  ? "display " + display_name_ + " lost: nothing more is drawn into window " + Hex(window_)
                  : "window " + name + " is gone (" + ErrorText(code) + "): nothing more is drawn into it";
        }
      }
    }
    exposed = false;
    std::lock_guard<std::mutex> lock(mu_);
    const bool usable =
        ending.empty() && image_->valid() && image_->width() == t.width && image_->height() == t.height;
    image_state_ = usable ? ImageState::kFree : ImageState::kNone;
  }
  {
    // No caller paints into the image any more; one painting now ends first.
    std::unique_lock<std::mutex> lock(mu_);
    painted_cv_.wait(lock, [this] { return image_state_ != ImageState::kPainting; });
    image_state_ = ImageState::kNone;
  }
  if (!ending.empty()) {
    std::lock_guard<std::mutex> lock(presented_mu_);
    state_.store(t.connection->lost() ? State::kLost : State::kClosed);
  }
  presented_cv_.notify_all();
  image_.reset();  // detached on the connection it was attached on
  if (!ending.empty()) NLOG(kWarning, nullptr, ending);
}

}  // namespace x11
}  // namespace nodrix
