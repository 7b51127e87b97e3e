// After a window's first frame, the frame path allocates nothing per frame: the window's buffer
// and its conversion buffer are reused. Counted by interposing the C allocator (operator new goes
// through it too) in this program of its own; skipped under sanitizers, which own the allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "sanitizer.h"
#include "test_manager.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELO_ALLOCATOR_OWNED_BY_SANITIZER 1
#else
#define KELO_ALLOCATOR_OWNED_BY_SANITIZER 0
#endif

namespace {
thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};
}  // namespace

#if !KELO_ALLOCATOR_OWNED_BY_SANITIZER
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* malloc(size_t size) {
  if (t_counting) ++g_allocations;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  if (t_counting) ++g_allocations;
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  if (t_counting) ++g_allocations;
  return __libc_realloc(pointer, size);
}
}
#endif

namespace {

void OnFrame(void*, const char*, int32_t, int32_t, const uint8_t*, int32_t, int32_t, int64_t) {}

TEST(FrameAllocations, NonePerFrameAfterTheFirst) {
  if (KELO_ALLOCATOR_OWNED_BY_SANITIZER && testsupport::UnderSanitizer()) {
    GTEST_SKIP() << "the sanitizer owns the allocator";
  }
  struct Case {
    int32_t format;
    int32_t type;
  };
  const std::vector<uint8_t> large(1280 * 720 * 3 / 2, 0x60);
  const std::vector<uint8_t> small(640 * 360 * 3 / 2, 0x90);
  for (Case c :
       {Case{0, 0}, Case{1, 0}, Case{2, 0}, Case{3, 0}, Case{0, 3}, Case{1, 3}, Case{2, 3}, Case{3, 3}}) {
    testsupport::TestManager manager;
    manager.SizeWindows(2);
    manager.SetFrameOutput(nullptr, &OnFrame, c.format);
    auto feed = [&](const std::vector<uint8_t>& frame, int w, int h, bool first) {
      if (first) manager.SetWindowFrameSize(0, w, h, w * h * 3 / 2);
      manager.RenderResize(0, frame.data(), w, h, w * h * 3 / 2, c.type);
      manager.ConvertFrameFormat("gw", 0, 0, manager.frame_buffer(0).data(), manager.first_width(0),
                                 manager.first_height(0), 1, c.type);
    };
    feed(large, 1280, 720, true);  // the window's buffers are made here
    g_allocations = 0;
    t_counting = true;
    for (int i = 0; i < 10; ++i) {
      feed(large, 1280, 720, false);
      feed(small, 640, 360, false);  // scaled into the window's size
    }
    t_counting = false;
    EXPECT_EQ(g_allocations.load(), 0) << "format " << c.format << " type " << c.type;
  }
  // The frame tail both managers share (DeliverWindowFrame) allocates nothing per frame either,
  // frames at the window's first size and scaled ones alike.
  const FrameRoute route("gw", 0, 0, "gw");
  for (Case c :
       {Case{0, 0}, Case{1, 0}, Case{2, 0}, Case{3, 0}, Case{0, 3}, Case{1, 3}, Case{2, 3}, Case{3, 3}}) {
    testsupport::TestManager manager;
    manager.SizeWindows(2);
    manager.SetFrameOutput(nullptr, &OnFrame, c.format);
    auto feed = [&](const std::vector<uint8_t>& bytes, int w, int h) {
      VideoFrame frame{const_cast<uint8_t*>(bytes.data()), w, h, c.type, 0, 0, w * h * 3 / 2};
      manager.DeliverWindowFrame(route, frame, 1, false);
    };
    manager.SetWindowFrameSize(0, 1280, 720, 1280 * 720 * 3 / 2);
    feed(large, 1280, 720);  // the window's conversion buffer is made here
    g_allocations = 0;
    t_counting = true;
    for (int i = 0; i < 10; ++i) {
      feed(large, 1280, 720);
      feed(small, 640, 360);
    }
    t_counting = false;
    EXPECT_EQ(g_allocations.load(), 0) << "tail, format " << c.format << " type " << c.type;
  }
  // The counter itself works.
  t_counting = true;
  std::vector<char>* probe = new std::vector<char>(10);
  t_counting = false;
  delete probe;
  EXPECT_GE(g_allocations.load(), 1);
}

}  // namespace
