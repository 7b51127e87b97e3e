#pragma once
// What the allocator has handed out and not had back, over every arena and with the large
// blocks it maps on their own: unlike the resident size, it does not move with arena growth,
// page reuse or other tests running beside this one, so a leak shows as itself.
#include <malloc.h>

#include <cstddef>

namespace testsupport {

inline size_t HeapInUseBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace testsupport
