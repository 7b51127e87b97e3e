// The MSB-first bit reader under the SPS parser: failures leave the position where it was.
#include <gtest/gtest.h>

#include "common/bit_buffer.h"

namespace {

TEST(BitBufferTest, ReadsMostSignificantBitFirstAndRefusesOverruns) {
  const uint8_t bytes[] = {0xa5, 0x0f, 0xff};
  BitBuffer bits(bytes, sizeof(bytes));
  uint32_t value = 0;
  EXPECT_EQ(bits.RemainingBitCount(), 24u);
  EXPECT_TRUE(bits.ReadBits(value, 3));
  EXPECT_EQ(value, 0x5u);
  EXPECT_TRUE(bits.PeekBits(value, 9));
  EXPECT_EQ(value, 0x050u);
  EXPECT_EQ(bits.RemainingBitCount(), 21u);
  EXPECT_FALSE(bits.PeekBits(value, 33));
  EXPECT_FALSE(bits.ConsumeBits(22));
  EXPECT_EQ(bits.RemainingBitCount(), 21u);
  EXPECT_FALSE(bits.ConsumeBytes(3));
  EXPECT_TRUE(bits.ConsumeBits(21));
  EXPECT_EQ(bits.RemainingBitCount(), 0u);
  EXPECT_FALSE(bits.ReadBits(value, 1));
}

TEST(BitBufferTest, ExpGolombCodesAndFailures) {
  // 1 | 010 | 011 | 00100 | 0001000 -> 0, 1, 2, 3, 7
  const uint8_t bytes[] = {0xa6, 0x41, 0x00};
  BitBuffer bits(bytes, sizeof(bytes));
  uint32_t value = 99;
  for (uint32_t expected : {0u, 1u, 2u, 3u, 7u}) {
    ASSERT_TRUE(bits.ReadExponentialGolomb(value));
    EXPECT_EQ(value, expected);
  }
  // Only zero bits remain: the read fails and restores the position.
  const size_t byte = bits.byte_offset(), bit = bits.bit_offset();
  EXPECT_FALSE(bits.ReadExponentialGolomb(value));
  EXPECT_EQ(bits.byte_offset(), byte);
  EXPECT_EQ(bits.bit_offset(), bit);

  // 32 zero bits before the one: longer than 32 bits, refused.
  const uint8_t long_code[] = {0, 0, 0, 0, 0x80, 0, 0, 0, 0};
  BitBuffer long_bits(long_code, sizeof(long_code));
  EXPECT_FALSE(long_bits.ReadExponentialGolomb(value));
  EXPECT_EQ(long_bits.RemainingBitCount(), 72u);
  // 31 zero bits: the largest code that fits, 2^32 - 2.
  const uint8_t max_code[] = {0, 0, 0, 1, 0xff, 0xff, 0xff, 0xfe};
  BitBuffer max_bits(max_code, sizeof(max_code));
  ASSERT_TRUE(max_bits.ReadExponentialGolomb(value));
  EXPECT_EQ(value, 0xfffffffeu);
}

TEST(BitBufferTest, SeekAllowsTheEndOnlyAtBitZero) {
  const uint8_t bytes[] = {1, 2};
  BitBuffer bits(bytes, sizeof(bytes));
  EXPECT_TRUE(bits.Seek(2, 0));
  EXPECT_FALSE(bits.Seek(2, 1));
  EXPECT_FALSE(bits.Seek(0, 8));
  EXPECT_FALSE(bits.Seek(3, 0));
  EXPECT_TRUE(bits.Seek(1, 7));
  EXPECT_EQ(bits.RemainingBitCount(), 1u);
}

}  // namespace
