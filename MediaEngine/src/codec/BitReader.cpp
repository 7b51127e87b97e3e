/*
 * Keeps a position as a byte offset plus a bit offset and builds all reads on two steps: PeekBits
 * gathers bits without moving, and ConsumeBits moves on. ReadBits joins them, and the fixed-width
 * and coded reads go through it. The bit offset stays within 0..7, and at the end of the data the
 * byte offset equals the size with a bit offset of 0.
 */
#include "codec/BitReader.h"

namespace strova {

uint64_t BitReader::RemainingBitCount() const {
  return (static_cast<uint64_t>(m_size) - m_byteOffset) * 8 - m_bitOffset;
}

bool BitReader::PeekBits(uint32_t& out, size_t count) const {
  // This check is what lets the loop index m_data without testing for the end; on failure out is
  // not written.
  if (count > 32 || RemainingBitCount() < count) return false;
  uint64_t value = 0;
  size_t byte = m_byteOffset, bit = m_bitOffset;
  for (size_t i = 0; i < count; ++i) {
    value = (value << 1) | ((m_data[byte] >> (7 - bit)) & 1u);
    if (++bit == 8) {
      bit = 0;
      ++byte;
    }
  }
  out = static_cast<uint32_t>(value);
  return true;
}

bool BitReader::ConsumeBits(size_t count) {
  if (RemainingBitCount() < count) return false;
  // The carry into whole bytes: at bit 6, consuming 5 bits gives a total of 11, so the position
  // moves one byte on, to bit 3.
  const size_t total = m_bitOffset + count;
  m_byteOffset += total / 8;
  m_bitOffset = total % 8;
  return true;
}

bool BitReader::ConsumeBytes(size_t count) {
  // Without this bound count * 8 could wrap to a small number and pass the length check.
  if (count > SIZE_MAX / 8) return false;
  return ConsumeBits(count * 8);
}

bool BitReader::ReadBits(uint32_t& out, size_t count) { return PeekBits(out, count) && ConsumeBits(count); }

bool BitReader::ReadUInt8(uint8_t& out) {
  uint32_t v = 0;
  if (!ReadBits(v, 8)) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

bool BitReader::ReadUInt16(uint16_t& out) {
  uint32_t v = 0;
  if (!ReadBits(v, 16)) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

bool BitReader::ReadUInt32(uint32_t& out) { return ReadBits(out, 32); }

bool BitReader::ReadExponentialGolomb(uint32_t& out) {
  const size_t startByte = m_byteOffset, startBit = m_bitOffset;
  size_t zeros = 0;
  uint32_t bit = 0;
  while (ReadBits(bit, 1) && bit == 0) ++zeros;
  // The terminating one bit was consumed above; step back so it is part of the value.
  if (bit == 1) {
    if (m_bitOffset == 0) {
      --m_byteOffset;
      m_bitOffset = 7;
    } else {
      --m_bitOffset;
    }
  }
  uint32_t value = 0;
  // The value has as many bits after its leading one as there were zeros before it: 00101 has two
  // zeros, then 101 = 5, so out is 4. More than 31 zeros would not fit 32 bits. Failure restores
  // the saved start.
  if (bit != 1 || zeros + 1 > 32 || !ReadBits(value, zeros + 1)) {
    m_byteOffset = startByte;
    m_bitOffset = startBit;
    return false;
  }
  out = value - 1;
  return true;
}

// Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2.
bool BitReader::ReadSignedExponentialGolomb(int32_t& out) {
  uint32_t k = 0;
  if (!ReadExponentialGolomb(k)) return false;
  if (k & 1) {
    out = static_cast<int32_t>((static_cast<uint64_t>(k) + 1) / 2);
  } else {
    out = -static_cast<int32_t>(k / 2);
  }
  return true;
}

bool BitReader::ReadNonSymmetric(uint32_t& out, uint32_t numValues) {
  if (numValues == 0) return false;
  if (numValues == 1) {
    out = 0;
    return true;
  }
  size_t width = 0;
  for (uint64_t n = numValues; n != 0; n >>= 1) ++width;
  // The first cutoff values take width - 1 bits and the rest one more. For numValues 5, width is 3
  // and cutoff 3: two bits give 0, 1 or 2 directly, while 3 reads another bit b and gives 6 + b -
  // 3, which is 3 or 4.
  const uint64_t cutoff = (uint64_t{1} << width) - numValues;
  uint32_t v = 0;
  if (!ReadBits(v, width - 1)) return false;
  if (v < cutoff) {
    out = v;
    return true;
  }
  uint32_t b = 0;
  if (!ReadBits(b, 1)) return false;
  out = static_cast<uint32_t>(2 * static_cast<uint64_t>(v) + b - cutoff);
  return true;
}

void BitReader::GetCurrentOffset(size_t* byteOffset, size_t* bitOffset) const {
  if (byteOffset) *byteOffset = m_byteOffset;
  if (bitOffset) *bitOffset = m_bitOffset;
}

bool BitReader::Seek(size_t byteOffset, size_t bitOffset) {
  // The end itself is a valid position, but only at bit 0; this keeps RemainingBitCount from going
  // below zero.
  if (byteOffset > m_size || bitOffset > 7 || (byteOffset == m_size && bitOffset != 0)) return false;
  m_byteOffset = byteOffset;
  m_bitOffset = bitOffset;
  return true;
}

}  // namespace strova
