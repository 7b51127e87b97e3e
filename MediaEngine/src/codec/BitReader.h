#pragma once
// A read position over a byte buffer it does not own; bits are read most significant first.
// Every read and skip checks that enough bits remain and fails without moving otherwise.
#include <cstddef>
#include <cstdint>

namespace strova {

class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

  // count <= 32.
  bool ReadBits(uint32_t& out, size_t count);
  bool PeekBits(uint32_t& out, size_t count) const;
  bool ReadUInt8(uint8_t& out);
  bool ReadUInt16(uint16_t& out);
  bool ReadUInt32(uint32_t& out);
  bool ConsumeBits(size_t count);
  bool ConsumeBytes(size_t count);
  // ue(v); the largest value is 2^32 - 2. A failed read leaves the position where it began.
  bool ReadExponentialGolomb(uint32_t& out);
  // se(v).
  bool ReadSignedExponentialGolomb(int32_t& out);
  // A value in [0, numValues) coded with the fewest bits.
  bool ReadNonSymmetric(uint32_t& out, uint32_t numValues);

  uint64_t RemainingBitCount() const;
  void GetCurrentOffset(size_t* byteOffset, size_t* bitOffset) const;
  bool Seek(size_t byteOffset, size_t bitOffset);

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_byteOffset = 0;
  size_t m_bitOffset = 0;
};

}  // namespace strova
