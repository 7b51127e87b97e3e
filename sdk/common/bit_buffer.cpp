/*
 * Keeps a position as a byte offset plus a bit offset of 0 to 7, counted from the most significant
 * bit. Reads check the remaining bits, peek, and then consume, so a short buffer fails before a
 * byte is touched.
 */
#include "common/bit_buffer.h"

// A null array counts as empty, so reads of one or more bits fail instead of dereferencing it.
BitBuffer::BitBuffer(const uint8_t* bytes, size_t byte_count)
    : bytes_(bytes), byte_count_(bytes ? byte_count : 0) {}

uint64_t BitBuffer::RemainingBitCount() const {
  return static_cast<uint64_t>(byte_count_ - byte_offset_) * 8 - bit_offset_;
}

bool BitBuffer::ConsumeBits(uint64_t bit_count) {
  if (bit_count > RemainingBitCount()) return false;
  const uint64_t position = static_cast<uint64_t>(byte_offset_) * 8 + bit_offset_ + bit_count;
  byte_offset_ = static_cast<size_t>(position / 8);
  bit_offset_ = static_cast<size_t>(position % 8);
  return true;
}

bool BitBuffer::ConsumeBytes(uint64_t byte_count) {
  // Larger counts would wrap when multiplied by 8 and could then pass the check in ConsumeBits.
  if (byte_count > UINT64_MAX / 8) return false;
  return ConsumeBits(byte_count * 8);
}

bool BitBuffer::PeekBits(uint32_t& value, size_t bit_count) {
  if (bit_count > 32 || bit_count > RemainingBitCount()) return false;
  uint64_t result = 0;
  size_t byte = byte_offset_;
  size_t bit = bit_offset_;
  for (size_t i = 0; i < bit_count; ++i) {
    result = (result << 1) | ((bytes_[byte] >> (7 - bit)) & 1u);
    if (++bit == 8) {
      bit = 0;
      ++byte;
    }
  }
  value = static_cast<uint32_t>(result);
  return true;
}

bool BitBuffer::ReadBits(uint32_t& value, size_t bit_count) {
  return PeekBits(value, bit_count) && ConsumeBits(bit_count);
}

bool BitBuffer::ReadExponentialGolomb(uint32_t& value) {
  const size_t start_byte = byte_offset_;
  const size_t start_bit = bit_offset_;
  size_t zero_bits = 0;
  uint32_t bit = 0;
  while (true) {
    if (!PeekBits(bit, 1)) break;
    if (bit == 1) break;
    ConsumeBits(1);
    ++zero_bits;
    if (zero_bits + 1 > 32) break;
  }
  uint32_t code = 0;
  // The closing 1 was only peeked, so it is read here as the top bit of the code: 00101 has two
  // zeros, then 101 = 5, giving value 4.
  if (bit != 1 || zero_bits + 1 > 32 || !ReadBits(code, zero_bits + 1)) {
    Seek(start_byte, start_bit);
    return false;
  }
  value = code - 1;
  return true;
}

bool BitBuffer::Seek(size_t byte_offset, size_t bit_offset) {
  if (bit_offset > 7) return false;
  if (byte_offset > byte_count_ || (byte_offset == byte_count_ && bit_offset != 0)) return false;
  byte_offset_ = byte_offset;
  bit_offset_ = bit_offset;
  return true;
}
