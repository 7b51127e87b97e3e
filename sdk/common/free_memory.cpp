/*
 * Trims malloc's free pages on glibc and measures the effect by reading the resident size before
 * and after; elsewhere it does nothing and reports 0.
 */
#include "common/free_memory.h"

#include <unistd.h>

#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// Resident bytes of this process (/proc/self/statm), 0 when unreadable.
int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

}  // namespace

int64_t ReturnFreeMemory() {
#if defined(__GLIBC__)
  const int64_t before = ResidentBytes();
  malloc_trim(0);
  const int64_t after = ResidentBytes();
  // Other threads may allocate between the two readings, so growth is reported as 0.
  return before > after ? before - after : 0;
#else
  return 0;
#endif
}
