#pragma once
// Memory a session freed but malloc still holds, handed back to the system once the session ends.
#include <cstdint>

// A session's threads (the engines', the decoders', GStreamer's) allocate in malloc's arenas, up to
// one per thread and eight per core, and free it all as the session ends; malloc keeps those freed
// pages resident inside its arenas, and the next session's threads, given other arenas, make more.
// ReturnFreeMemory gives every whole free page of every arena back to the system (malloc_trim) and
// returns the bytes by which resident memory fell (0 when it did not, and where malloc cannot).
int64_t ReturnFreeMemory();
