/*
 * Makes an X image whose pixels live in a segment shared with the server or in a plain vector, and
 * moves them to a window or from a drawable. Create tries shared memory first if asked and falls
 * back to the plain kind, then accepts only the two byte orders that callers can convert. X
 * requests are queued and their errors arrive later, so attaching, detaching and putting are each
 * followed by a sync before the result is relied on.
 */
#include "x11/shm_image.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "x11/x11_connection.h"

namespace nodrix {
namespace x11 {

void ShmImage::Release() {
  if (!image_) return;
  if (shared_) {
    // On a lost connection there is no server to ask for the detach, but our own mapping must
    // still be removed.
    if (!connection_->lost()) {
      XShmDetach(connection_->display(), &shm_);
      connection_->Sync();
      connection_->ClearError();
    }
    shmdt(shm_.shmaddr);
  }
  image_->data = nullptr;  // the pixels are ours (shared segment or plain), not Xlib's to free
  XDestroyImage(image_);
  image_ = nullptr;
  shared_ = false;
}

bool ShmImage::Create(Visual* visual, int depth, int width, int height, bool use_shm, std::string* error) {
  Release();
  Display* display = connection_->display();
  const auto w = static_cast<unsigned>(width), h = static_cast<unsigned>(height);
  if (use_shm) {
    image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_, w, h);
    if (image_) {
      void* const failed = reinterpret_cast<void*>(-1);
      // With no data given, XShmCreateImage only works out the layout. The segment is sized from
      // its bytes_per_line, which may include padding.
      shm_.shmid =
          shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
      void* address = shm_.shmid < 0 ? failed : shmat(shm_.shmid, nullptr, 0);
      bool attached = false;
      if (address != failed) {
        shm_.shmaddr = image_->data = static_cast<char*>(address);
        shm_.readOnly = False;
        // XShmAttach only queues the request; a refusal, for example from a server on another
        // machine, shows up in the sync.
        attached = XShmAttach(display, &shm_) && connection_->Sync();
        connection_->ClearError();
      }
      if (shm_.shmid >= 0) shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides have detached
      if (attached) {
        shared_ = true;
      } else {
        if (address != failed) shmdt(address);
        image_->data = nullptr;
        XDestroyImage(image_);
        // A null image_ is what sends control on to the plain image below.
        image_ = nullptr;
        if (connection_->lost()) {
          *error = "display lost";
          return false;
        }
      }
    }
  }
  if (!image_) {
    image_ = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr, w, h, 32, 0);
    if (!image_) {
      *error = "cannot make an image of " + std::to_string(width) + "x" + std::to_string(height);
      return false;
    }
    // The image points into this vector, so it must not be resized while image_ exists. Release
    // leaves its memory in place for reuse.
    plain_.resize(static_cast<size_t>(image_->bytes_per_line) * image_->height);
    image_->data = reinterpret_cast<char*>(plain_.data());
  }
  const bool lsb32 = image_->byte_order == LSBFirst && image_->bits_per_pixel == 32;
  // In a little-endian pixel the lowest mask is the first byte: 0x00112233 is stored as 33 22 11
  // 00, so a red mask of 0xff0000 means B,G,R,X.
  if (lsb32 && image_->red_mask == 0xff0000 && image_->green_mask == 0xff00 && image_->blue_mask == 0xff) {
    bgrx_ = true;
  } else if (lsb32 && image_->red_mask == 0xff && image_->green_mask == 0xff00 &&
             image_->blue_mask == 0xff0000) {
    bgrx_ = false;
  } else {
    *error = "unsupported pixel format: depth " + std::to_string(depth) + ", " +
             std::to_string(image_->bits_per_pixel) + " bits per pixel";
    Release();
    return false;
  }
  return true;
}

bool ShmImage::Put(Window window, GC gc) {
  if (!image_) return false;
  const auto w = static_cast<unsigned>(image_->width), h = static_cast<unsigned>(image_->height);
  if (shared_) {
    XShmPutImage(connection_->display(), window, gc, image_, 0, 0, 0, 0, w, h, False);
  } else {
    XPutImage(connection_->display(), window, gc, image_, 0, 0, 0, 0, w, h);
  }
  return connection_->Sync();
}

bool ShmImage::Get(Drawable drawable, int x, int y) {
  if (!image_) return false;
  // Both wait for the server's reply: a refusal has been recorded when they return.
  bool ok;
  if (shared_) {
    ok = XShmGetImage(connection_->display(), drawable, image_, x, y, AllPlanes);
  } else {
    ok = XGetSubImage(connection_->display(), drawable, x, y, static_cast<unsigned>(image_->width),
                      static_cast<unsigned>(image_->height), AllPlanes, ZPixmap, image_, 0, 0) != nullptr;
  }
  // The error is left recorded for the caller to read and clear. One already pending before the
  // call also makes this false.
  return ok && !connection_->lost() && connection_->error() == 0;
}

}  // namespace x11
}  // namespace nodrix
