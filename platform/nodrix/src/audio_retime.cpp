#include "audio_retime.h"

#include <algorithm>
#include <cmath>

namespace nodrix {
namespace {

constexpr int kShortestPeriod = 60;  // 1.25 ms, 800 Hz
constexpr int kLongestPeriod = 240;  // 5 ms, 200 Hz
constexpr int kJoint = 120;          // 2.5 ms crossfaded

// The lag between kShortestPeriod and longest at which x repeats best over kJoint samples.
int BestPeriod(const std::vector<double>& x, int longest) {
  int best = kShortestPeriod;
  double best_score = -2;
  for (int lag = kShortestPeriod; lag <= longest; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (int i = 0; i < kJoint; ++i) {
      xy += x[i] * x[i + lag];
      xx += x[i] * x[i];
      yy += x[i + lag] * x[i + lag];
    }
    const double score = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    if (score > best_score) best_score = score, best = lag;
  }
  return best;
}

}  // namespace

int RetimeByPeriod(std::vector<int16_t>* pcm, size_t at, int channels, int change) {
  if (change == 0 || channels <= 0 || pcm->size() < at) return 0;
  const int n = static_cast<int>((pcm->size() - at) / static_cast<size_t>(channels));
  const int longest = std::min(kLongestPeriod, n - kJoint);
  if (longest < kShortestPeriod) return 0;
  std::vector<double> mono(static_cast<size_t>(n));
  const int16_t* in = pcm->data() + at;
  for (int i = 0; i < n; ++i) {
    double sum = 0;
    for (int c = 0; c < channels; ++c) sum += in[static_cast<size_t>(i) * channels + c];
    mono[static_cast<size_t>(i)] = sum;
  }
  const int period = BestPeriod(mono, longest);
  const std::vector<int16_t> x(pcm->begin() + static_cast<std::ptrdiff_t>(at), pcm->end());
  auto sample = [&](int i, int c) { return static_cast<double>(x[static_cast<size_t>(i) * channels + c]); };
  std::vector<int16_t> out;
  out.reserve(static_cast<size_t>(n + period) * channels);
  auto fade = [&](int from, int to) {  // kJoint samples from x[from..] over into x[to..]
    for (int i = 0; i < kJoint; ++i) {
      const double w = static_cast<double>(i + 1) / (kJoint + 1);
      for (int c = 0; c < channels; ++c) {
        out.push_back(
            static_cast<int16_t>(std::lround(sample(from + i, c) * (1 - w) + sample(to + i, c) * w)));
      }
    }
  };
  auto copy = [&](int from, int to) {
    out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(from) * channels,
               x.begin() + static_cast<std::ptrdiff_t>(to) * channels);
  };
  if (change < 0) {  // x[0..) into x[period..): one period fewer
    fade(0, period);
    copy(period + kJoint, n);
  } else {  // x[0..period), then x[period..) into x[0..) again: one period more
    copy(0, period);
    fade(period, 0);
    copy(kJoint, n);
  }
  pcm->resize(at);
  pcm->insert(pcm->end(), out.begin(), out.end());
  return change < 0 ? -period : period;
}

}  // namespace nodrix
