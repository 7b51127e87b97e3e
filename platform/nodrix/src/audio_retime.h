#pragma once
// Shortening or lengthening decoded audio by whole periods of its waveform, so that what is
// heard keeps its pitch: the length one period of it is found at by correlation, and the joint
// is crossfaded.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nodrix {

// The interleaved samples of *pcm from `at` on (channels per sample) become about `change`
// samples per channel longer (> 0) or shorter (< 0): by one period between 1.25 and 5 ms of
// 48 kHz audio. Returns the change made (0 when the stretch is too short for it).
int RetimeByPeriod(std::vector<int16_t>* pcm, size_t at, int channels, int change);

}  // namespace nodrix
