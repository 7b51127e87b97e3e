#pragma once
// The tone in a 16-bit stereo PCM recording: how many samples are loud, and its pitch read from the
// half periods between zero crossings of the loud stretches. A playout that falls behind fills the
// gap with silence, which would lower a count of crossings over the whole recording.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace tracktest {

struct ToneReading {
  size_t loud = 0;          // samples above 1000
  size_t half_periods = 0;  // between crossings of the loud stretches
  double hz = 0;            // from their median; 0 without any
};

// v: interleaved stereo samples (the left channel is read), samples: frames in v.
inline ToneReading ReadTone(const int16_t* v, size_t samples, double sample_rate = 48000.0) {
  ToneReading tone;
  std::vector<size_t> halves;
  size_t last_crossing = 0;
  int peak = 0;  // of the samples since the last crossing
  for (size_t i = 1; i < samples; ++i) {
    peak = std::max(peak, std::abs(static_cast<int>(v[2 * i])));
    if (std::abs(v[2 * i]) > 1000) ++tone.loud;
    if ((v[2 * (i - 1)] < 0) == (v[2 * i] < 0)) continue;
    if (last_crossing > 0 && peak > 1000) halves.push_back(i - last_crossing);
    last_crossing = i;
    peak = 0;
  }
  tone.half_periods = halves.size();
  if (!halves.empty()) {
    std::nth_element(halves.begin(), halves.begin() + halves.size() / 2, halves.end());
    tone.hz = sample_rate / (2.0 * static_cast<double>(halves[halves.size() / 2]));
  }
  return tone;
}

}  // namespace tracktest
