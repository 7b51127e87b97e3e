#pragma once
// Reads the identity mark that a declared virtual camera or screen draws into its pictures
// (rtc/virtual_device_list.h) from the luma plane of a picture, decoded or not.
#include <algorithm>
#include <cstdint>

namespace devicetest {

inline uint32_t ReadIdentityMark(const uint8_t* luma, int width, int height) {
  const int block = std::max(2, width / 32);
  const int row = block + block / 2;
  if (row >= height) return 0;
  uint32_t mark = 0;
  for (int bit = 0; bit < 8; ++bit) {
    const int col = bit * block + block / 2;
    if (luma[static_cast<size_t>(row) * width + col] > 128) mark |= 1u << bit;
  }
  return mark;
}

}  // namespace devicetest
