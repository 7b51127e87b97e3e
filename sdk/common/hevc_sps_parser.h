#pragma once
// Picture size of an H.265 sequence parameter set.
#include <cstdint>

// sps: the SPS bytes from the first syntax element after the two-byte NAL unit header (still
// with emulation-prevention bytes); size: their count. On success writes the luma width and
// height with the conformance window applied and returns true.
// Only the first 127 de-escaped bytes are read (the fields needed come first in the SPS).
// Returns false, outputs untouched, when the SPS ends before the two sizes or a size exceeds
// INT32_MAX; returns false with the uncropped sizes written when it ends inside the
// conformance window or the window would crop the whole picture.
bool ParseSpsResolution(const uint8_t* sps, uint32_t size, int32_t& width, int32_t& height);
