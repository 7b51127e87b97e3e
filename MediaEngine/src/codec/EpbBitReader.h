#pragma once
// Reads an H.265 parameter set in place, skipping emulation-prevention bytes as it loads them.
// Reads past the end give zero bits.
#include <cstddef>
#include <cstdint>

namespace strova {

class EpbBitReader {
 public:
  EpbBitReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

  // Up to 32 bits as a number; longer reads keep only their last 32 bits (used to skip).
  uint32_t ReadBits(int count);
  // ue(v); codes with 32 or more leading zeros give 0xFFFFFFFF.
  uint32_t ReadUe();
  // Loads one byte and counts it for the emulation-prevention detection.
  uint8_t LoadByte();

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_next = 0;
  uint8_t m_current = 0;
  int m_bitsLeft = 0;
  int m_zeros = 0;
};

}  // namespace strova
