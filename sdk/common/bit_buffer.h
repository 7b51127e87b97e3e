#pragma once
// A most-significant-bit-first read position over a byte array (not owned).
#include <cstddef>
#include <cstdint>

class BitBuffer {
 public:
  BitBuffer(const uint8_t* bytes, size_t byte_count);

  // (byte count - byte offset) * 8 - bit offset.
  uint64_t RemainingBitCount() const;

  // Each returns false and leaves the position unchanged when it cannot be done.
  bool ConsumeBits(uint64_t bit_count);
  bool ConsumeBytes(uint64_t byte_count);
  // The next bit_count (at most 32) bits as an unsigned value, without advancing.
  bool PeekBits(uint32_t& value, size_t bit_count);
  bool ReadBits(uint32_t& value, size_t bit_count);
  // Unsigned Exp-Golomb code ue(v); fails when the code is longer than 32 bits or runs past the end.
  bool ReadExponentialGolomb(uint32_t& value);
  // Sets the position; the end itself is allowed only with bit offset 0.
  bool Seek(size_t byte_offset, size_t bit_offset);

  size_t byte_offset() const { return byte_offset_; }
  size_t bit_offset() const { return bit_offset_; }

 private:
  const uint8_t* bytes_;
  size_t byte_count_;
  size_t byte_offset_ = 0;
  size_t bit_offset_ = 0;
};
