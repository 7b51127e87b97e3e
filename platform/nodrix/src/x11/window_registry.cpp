#include "x11/window_registry.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "x11/control_connection.h"
#include "x11/window_renderer.h"
#include "x11/x11_connection.h"

namespace nodrix {
namespace x11 {
namespace {

enum class Kind { kNotWindow, kWindow, kClosed };

struct Entry {
  std::string display;
  uint64_t generation = 0;
  Kind kind = Kind::kNotWindow;
  std::shared_ptr<WindowRenderer> renderer;
};

struct Registry {
  std::mutex mu;
  std::map<void*, Entry> entries;
  std::map<void*, int> holds;  // how many hold each handle (HoldWindow)
  bool exiting = false;        // the process is ending: nothing more is drawn into windows
};

void EndAtExit() { EndRenderersForExit(); }

Registry& R() {
  // Never destroyed: pictures may still come from other threads while the process ends.
  static Registry* r = [] {
    std::atexit(&EndAtExit);  // before the libraries' own teardown, which runs after atexit's
    return new Registry;
  }();
  return *r;
}

constexpr size_t kMaxEntries = 4096;

// Ends a renderer no longer in the registry: joined here when its thread ends within timeout, else
// joined aside (its thread may be waiting on a server that stopped answering).
void EndRenderer(std::shared_ptr<WindowRenderer> renderer, std::chrono::milliseconds timeout) {
  if (!renderer) return;
  if (renderer->StopWithin(timeout)) {
    renderer.reset();
  } else {
    std::thread([old = std::move(renderer)]() mutable { old.reset(); }).detach();
  }
}

}  // namespace

void HoldWindow(void* window) {
  if (!window) return;
  Registry& r = R();
  std::lock_guard<std::mutex> lock(r.mu);
  r.holds[window]++;
}

void ReleaseWindow(void* window, std::chrono::milliseconds timeout) {
  if (!window) return;
  std::shared_ptr<WindowRenderer> ended;
  {
    Registry& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    auto hold = r.holds.find(window);
    if (hold == r.holds.end() || --hold->second > 0) return;
    r.holds.erase(hold);
    auto it = r.entries.find(window);
    if (it == r.entries.end()) return;
    ended = std::move(it->second.renderer);
    r.entries.erase(it);
  }
  EndRenderer(std::move(ended), timeout);
}

bool RenderIntoX11Window(void* window, const uint8_t* i420, int width, int height,
                         const rtc::RemoteRenderParam& param) {
  const unsigned long id = WindowId(window);
  if (!id) return false;
  const std::string display = DisplayName();
  if (display.empty()) return false;
  Registry& r = R();
  std::shared_ptr<WindowRenderer> renderer;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.exiting) return false;
    auto it = r.entries.find(window);
    if (it != r.entries.end() && it->second.display == display &&
        it->second.generation == ControlGeneration()) {
      if (it->second.kind == Kind::kWindow) {
        renderer = it->second.renderer;  // its own connection notices a server gone away
      } else if (ControlAlive()) {
        return it->second.kind == Kind::kClosed;  // a closed window's pictures are dropped
      }
    }
  }
  if (renderer) {
    if (renderer->Submit(i420, width, height, param)) return true;
    // The window is closed, or the display lost (then the handle is asked about again, on a
    // display opened anew: the server may have been restarted).
    const bool lost = renderer->state() == WindowRenderer::State::kLost;
    std::shared_ptr<WindowRenderer> ended;
    {
      std::lock_guard<std::mutex> lock(r.mu);
      auto it = r.entries.find(window);
      if (it != r.entries.end() && it->second.renderer == renderer) {
        ended = std::move(it->second.renderer);
        if (lost) {
          r.entries.erase(it);
        } else {
          it->second.kind = Kind::kClosed;
        }
      }
    }
    if (lost) SuspectControl();
    return true;  // ended (its thread is over) is released here, outside the lock
  }
  // Asked (again): a new handle, a display opened anew, or one that may have gone away (a stale
  // shared connection is found lost by the question and opened anew before the answer).
  const bool is_window = QueryWindow(window, nullptr);
  const uint64_t generation = ControlGeneration();
  std::shared_ptr<WindowRenderer> replaced;  // a renderer of an older display generation
  {
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.entries.find(window);
    if (it != r.entries.end() && it->second.display == display && it->second.generation == generation &&
        it->second.kind == Kind::kWindow) {
      renderer = it->second.renderer;  // another thread asked at the same time
    } else if (r.exiting) {
      return false;
    } else if (it != r.entries.end() || r.entries.size() < kMaxEntries) {
      Entry& e = r.entries[window];
      e.display = display;
      e.generation = generation;
      e.kind = is_window ? Kind::kWindow : Kind::kNotWindow;
      replaced = std::move(e.renderer);
      e.renderer = is_window ? std::make_shared<WindowRenderer>(display, id) : nullptr;
      renderer = e.renderer;
    }
  }
  // Its thread may be waiting on a server that stopped answering: joined aside, not here.
  EndRenderer(std::move(replaced), std::chrono::milliseconds(0));
  if (!is_window) return false;
  if (renderer) renderer->Submit(i420, width, height, param);
  return true;
}

int64_t PresentedFrames(void* window) {
  const std::string display = DisplayName();
  Registry& r = R();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.entries.find(window);
  if (it == r.entries.end() || !it->second.renderer || it->second.display != display ||
      it->second.generation != ControlGeneration()) {
    return -1;
  }
  const WindowRenderer::State state = it->second.renderer->state();
  if (state == WindowRenderer::State::kClosed || state == WindowRenderer::State::kLost) return -1;
  return static_cast<int64_t>(it->second.renderer->presented());
}

bool WaitPresented(void* window, int64_t count, std::chrono::milliseconds timeout) {
  std::shared_ptr<WindowRenderer> renderer;
  {
    Registry& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.entries.find(window);
    if (it != r.entries.end()) renderer = it->second.renderer;
  }
  return renderer && renderer->WaitPresented(static_cast<uint64_t>(std::max<int64_t>(count, 0)), timeout);
}

void StopRenderers() {
  std::map<void*, Entry> entries;
  {
    Registry& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    entries.swap(r.entries);
  }
  entries.clear();  // each renderer joins its thread, outside the lock
}

void EndRenderersForExit(std::chrono::milliseconds timeout) {
  std::map<void*, Entry> entries;
  {
    Registry& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    r.exiting = true;
    entries.swap(r.entries);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto& [window, entry] : entries) {
    if (!entry.renderer) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!entry.renderer->StopWithin(std::max(left, std::chrono::milliseconds(0)))) {
      // Held by a server that stopped answering: joining would hold the exit too. Kept, never freed.
      new std::shared_ptr<WindowRenderer>(std::move(entry.renderer));
    }
  }
  entries.clear();  // the ended threads are joined here
}

}  // namespace x11
}  // namespace nodrix
