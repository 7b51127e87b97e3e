#pragma once
// Pitch and length of a recorded tone, and the samples of a WAV file.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pulsetest {

// n samples of a sine at frequency f, amplitude a, from sample position start on.
inline std::vector<int16_t> Tone(int rate, double f, size_t n, double a, uint64_t start = 0) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = static_cast<int16_t>(a * std::sin(2 * M_PI * f * static_cast<double>(start + i) / rate));
  return x;
}

// Power of x at frequency f (Goertzel).
inline double PowerAt(const std::vector<int16_t>& x, int rate, double f) {
  const double w = 2 * M_PI * f / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int16_t v : x) {
    const double s = v + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The frequency between lo and hi with the most power, to 0.05 Hz.
inline double PeakFrequency(const std::vector<int16_t>& x, int rate, double lo, double hi) {
  auto best = [&](double from, double to, double step) {
    double f_best = from, p_best = -1;
    for (double f = from; f <= to; f += step) {
      const double p = PowerAt(x, rate, f);
      if (p > p_best) p_best = p, f_best = f;
    }
    return f_best;
  };
  const double coarse = best(lo, hi, 1.0);
  return best(coarse - 1.0, coarse + 1.0, 0.05);
}

// How long the tone in x lasts: its whole energy over the power of the tone itself (the median
// of the loud 10 ms windows), so gaps of silence and windows the tone fills only partly count
// for what they hold.
inline double ToneSeconds(const std::vector<int16_t>& x, int rate) {
  const size_t window = static_cast<size_t>(rate / 100);
  std::vector<double> powers;
  double energy = 0, loudest = 0;
  for (size_t at = 0; at + window <= x.size(); at += window) {
    double e = 0;
    for (size_t i = at; i < at + window; ++i) e += static_cast<double>(x[i]) * x[i];
    energy += e;
    powers.push_back(e / window);
    loudest = std::max(loudest, e / window);
  }
  std::vector<double> loud;
  for (double p : powers) {
    if (p > loudest / 4) loud.push_back(p);
  }
  if (loud.empty()) return 0;
  std::nth_element(loud.begin(), loud.begin() + loud.size() / 2, loud.end());
  return energy / loud[loud.size() / 2] / rate;
}

// How much of x between its first and its last sound carries sound, by 10 ms blocks: a block
// carries sound when its power is at least a tenth of the tone's (the median of the loud blocks).
struct Coverage {
  size_t blocks = 0;  // from the first block with sound to the last
  size_t with_sound = 0;
  size_t longest_gap = 0;  // blocks in a row without
  double fraction() const { return blocks ? static_cast<double>(with_sound) / blocks : 0; }
};
inline Coverage SoundCoverage(const std::vector<int16_t>& x, int rate) {
  const size_t window = static_cast<size_t>(rate / 100);
  std::vector<double> powers;
  double loudest = 0;
  for (size_t at = 0; at + window <= x.size(); at += window) {
    double e = 0;
    for (size_t i = at; i < at + window; ++i) e += static_cast<double>(x[i]) * x[i];
    powers.push_back(e / window);
    loudest = std::max(loudest, e / window);
  }
  std::vector<double> loud;
  for (double p : powers) {
    if (p > loudest / 4) loud.push_back(p);
  }
  Coverage c;
  if (loud.empty()) return c;
  std::nth_element(loud.begin(), loud.begin() + loud.size() / 2, loud.end());
  const double threshold = loud[loud.size() / 2] / 10;
  size_t first = powers.size(), last = 0;
  for (size_t i = 0; i < powers.size(); ++i) {
    if (powers[i] >= threshold) first = std::min(first, i), last = i;
  }
  size_t gap = 0;
  for (size_t i = first; i <= last && first < powers.size(); ++i) {
    c.blocks++;
    if (powers[i] >= threshold) {
      c.with_sound++;
      gap = 0;
    } else {
      c.longest_gap = std::max(c.longest_gap, ++gap);
    }
  }
  return c;
}

// Which of two tones the 10 ms blocks of x carry. A block with sound (a root mean square of at
// least floor) carries the tone whose power in it is ten times the other's; a block with both, or
// with neither, counts for none.
struct ToneShares {
  size_t blocks = 0;  // every block, silent ones included
  size_t first = 0;   // blocks that carry the first tone
  size_t second = 0;  // blocks that carry the second tone
  double first_share() const { return blocks ? static_cast<double>(first) / blocks : 0; }
  double second_share() const { return blocks ? static_cast<double>(second) / blocks : 0; }
};
inline ToneShares ShareOfTones(const std::vector<int16_t>& x, int rate, double first, double second,
                               double floor = 100) {
  const size_t window = static_cast<size_t>(rate / 100);
  ToneShares shares;
  for (size_t at = 0; at + window <= x.size(); at += window) {
    const std::vector<int16_t> block(x.begin() + static_cast<long>(at),
                                     x.begin() + static_cast<long>(at + window));
    shares.blocks++;
    double e = 0;
    for (int16_t v : block) e += static_cast<double>(v) * v;
    if (std::sqrt(e / static_cast<double>(window)) < floor) continue;
    const double p1 = PowerAt(block, rate, first), p2 = PowerAt(block, rate, second);
    if (p1 > 10 * p2) shares.first++;
    if (p2 > 10 * p1) shares.second++;
  }
  return shares;
}

// "what: N blocks, first tone F %, second tone S %", for a failure's message.
inline std::string Describe(const std::string& what, const ToneShares& s) {
  return what + ": " + std::to_string(s.blocks) + " blocks, first tone " +
         std::to_string(static_cast<int>(100 * s.first_share() + 0.5)) + " %, second tone " +
         std::to_string(static_cast<int>(100 * s.second_share() + 0.5)) + " %";
}

// The samples of a 16-bit PCM WAV file (44-byte header, as the null playout writes it); with
// channels > 1 the first channel only.
inline std::vector<int16_t> WavFirstChannel(const std::string& path, int channels) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> x;
  for (size_t at = 44; at + 2 * channels <= bytes.size(); at += 2 * channels) {
    int16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    x.push_back(v);
  }
  return x;
}

// Raw 16-bit little-endian samples of a file.
inline std::vector<int16_t> RawSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> x(bytes.size() / 2);
  if (!x.empty()) std::memcpy(x.data(), bytes.data(), x.size() * 2);
  return x;
}

}  // namespace pulsetest
