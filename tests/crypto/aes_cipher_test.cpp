// AES against the FIPS-197 Appendix C and NIST SP 800-38A vectors, and against `openssl enc`
// with no padding on the zero-filled input for random data of edge lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/aes_cipher.h"
#include "temp_dir.h"
#include "tool_runner.h"

using namespace cryptotest;

namespace {

// Selects which method pair Encrypt and Decrypt call. Failure messages print it as an int: 0 for
// ECB, 1 for CBC, 2 for CFB.
enum class Mode { kEcb, kCbc, kCfb };

// Pairs the cipher's own key constant with the bit count, which names the openssl cipher, seeds
// the key bytes and gives their number (192 / 8 = 24).
struct KeyCase {
  AesKeyLength length;
  int bits;
};
const KeyCase kKeys[] = {{kAes128, 128}, {kAes192, 192}, {kAes256, 256}};

// Runs one encryption and copies the result into a vector as long as the cipher reports through
// out_len. ECB takes no iv, so callers may pass {} for it.
ByteVector Encrypt(const AesCipher& aes, Mode mode, const ByteVector& in, const ByteVector& key,
                   const ByteVector& iv) {
  // A start value that no expected length here equals, so a length the cipher did not set would
  // not pass for a result.
  unsigned int out_len = 12345;
  AesCipher::Bytes out;
  switch (mode) {
    case Mode::kEcb:
      out = aes.EncryptECB(in.data(), static_cast<unsigned>(in.size()), key.data(), out_len);
      break;
    case Mode::kCbc:
      out = aes.EncryptCBC(in.data(), static_cast<unsigned>(in.size()), key.data(), iv.data(), out_len);
      break;
    case Mode::kCfb:
      out = aes.EncryptCFB(in.data(), static_cast<unsigned>(in.size()), key.data(), iv.data(), out_len);
      break;
  }
  EXPECT_NE(out, nullptr);
  // EXPECT_NE records a failure but does not return, so a null result still has to be kept away
  // from the copy.
  return out ? ByteVector(out.get(), out.get() + out_len) : ByteVector();
}

// The decrypt methods report no length, so the result is read as in.size() bytes. That holds
// because the plaintext comes back with its zero fill still attached; in must therefore be whole
// blocks.
ByteVector Decrypt(const AesCipher& aes, Mode mode, const ByteVector& in, const ByteVector& key,
                   const ByteVector& iv) {
  AesCipher::Bytes out;
  switch (mode) {
    case Mode::kEcb:
      out = aes.DecryptECB(in.data(), static_cast<unsigned>(in.size()), key.data());
      break;
    case Mode::kCbc:
      out = aes.DecryptCBC(in.data(), static_cast<unsigned>(in.size()), key.data(), iv.data());
      break;
    case Mode::kCfb:
      out = aes.DecryptCFB(in.data(), static_cast<unsigned>(in.size()), key.data(), iv.data());
      break;
  }
  EXPECT_NE(out, nullptr);
  return out ? ByteVector(out.get(), out.get() + in.size()) : ByteVector();
}

// One 16-byte block for each key size, in both directions. The cipher object gets only the key
// length; the key itself goes in with each call, so its size has to match key_bytes().
TEST(AesCipherTest, Fips197AppendixCBlocks) {
  const ByteVector plain = FromHex("00112233445566778899aabbccddeeff");
  const struct {
    AesKeyLength length;
    const char* key;
    const char* cipher;
  } vectors[] = {
      {kAes128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {kAes192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {kAes256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& v : vectors) {
    AesCipher aes(v.length);
    const ByteVector key = FromHex(v.key);
    EXPECT_EQ(aes.key_bytes(), key.size());
    EXPECT_EQ(Hex(Encrypt(aes, Mode::kEcb, plain, key, {})), v.cipher);
    EXPECT_EQ(Hex(Decrypt(aes, Mode::kEcb, FromHex(v.cipher), key, {})), Hex(plain));
  }
}

// The plaintext is four 16-byte blocks, so CBC and CFB have to carry their chaining across three
// block borders. The ECB rows receive the iv as well, but Encrypt and Decrypt ignore it there.
TEST(AesCipherTest, NistSp80038aVectors) {
  const ByteVector plain = FromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const ByteVector iv = FromHex("000102030405060708090a0b0c0d0e0f");
  const struct {
    AesKeyLength length;
    Mode mode;
    const char* key;
    const char* cipher;
  } vectors[] = {
      {kAes128, Mode::kEcb, "2b7e151628aed2a6abf7158809cf4f3c",
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
       "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
      {kAes192, Mode::kEcb, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
       "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
      {kAes256, Mode::kEcb, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
       "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
      {kAes128, Mode::kCbc, "2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {kAes192, Mode::kCbc, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {kAes256, Mode::kCbc, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
      {kAes128, Mode::kCfb, "2b7e151628aed2a6abf7158809cf4f3c",
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
       "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
      {kAes192, Mode::kCfb, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
       "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
      {kAes256, Mode::kCfb, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
       "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
  };
  for (const auto& v : vectors) {
    AesCipher aes(v.length);
    const ByteVector key = FromHex(v.key);
    // Comparing the full hex text also checks the length: 64 bytes in must give 64 bytes out, with
    // no padding block added. The scoped enum has no stream output, hence int().
    EXPECT_EQ(Hex(Encrypt(aes, v.mode, plain, key, iv)), v.cipher) << v.key << " mode " << int(v.mode);
    EXPECT_EQ(Hex(Decrypt(aes, v.mode, FromHex(v.cipher), key, iv)), Hex(plain))
        << v.key << " mode " << int(v.mode);
  }
}

// openssl enc on the input zero-filled to whole blocks, with no padding of its own.
TEST(AesCipherTest, AgreesWithOpensslOnZeroFilledRandomData) {
  testsupport::TempDir dir;
  const ByteVector iv = RandomBytes(16, 5);
  const struct {
    Mode mode;
    const char* name;
  } modes[] = {{Mode::kEcb, "ecb"}, {Mode::kCbc, "cbc"}, {Mode::kCfb, "cfb"}};
  for (const KeyCase& k : kKeys) {
    AesCipher aes(k.length);
    // The bit count doubles as the seed, so a key size gets the same key in each run.
    const ByteVector key = RandomBytes(k.bits / 8, static_cast<uint32_t>(k.bits));
    for (const auto& m : modes) {
      // The lengths sit on and beside the block borders at 16 and 32, with 256 and 1000 for longer
      // chains.
      for (size_t length : {1, 15, 16, 17, 31, 32, 33, 256, 1000}) {
        const ByteVector plain = RandomBytes(length, static_cast<uint32_t>(length) + 11);
        ByteVector filled = plain;
        // Rounds up to whole blocks: 17 gives (17 + 15) / 16 * 16 = 32, while 16 gives 31 / 16 *
        // 16 = 16 and stays as it is. The added bytes are zero.
        filled.resize((length + 15) / 16 * 16, 0);
        const std::string path = WriteInputFile(dir.path(), "plain.bin", filled);
        // -K takes the raw key in hex, so no password derivation or salt gets into the output.
        // Without -nopad openssl would append a full padding block to the ECB and CBC input, which
        // is already whole blocks.
        std::string command = std::string("openssl enc -aes-") + std::to_string(k.bits) + "-" + m.name +
                              " -nopad -K " + Hex(key) + " -in '" + path + "'";
        if (m.mode != Mode::kEcb) command += " -iv " + Hex(iv);
        const std::string expected = RunTool(command);
        // The cipher gets the unfilled plain while openssl got filled, so the outputs agree only
        // if the cipher does the zero fill itself.
        const ByteVector cipher = Encrypt(aes, m.mode, plain, key, iv);
        EXPECT_EQ(Hex(cipher), Hex(ByteVector(expected.begin(), expected.end())))
            << k.bits << " " << m.name << " length " << length;
        // Decryption gives the input back followed by the zero fill.
        EXPECT_EQ(Hex(Decrypt(aes, m.mode, cipher, key, iv)), Hex(filled)) << k.bits << " " << m.name;
      }
    }
  }
}

// Checks the reported length on its own, without the helper. An empty input is a valid call: it
// must give a non-null result of length 0, even though data() of an empty vector may be null.
TEST(AesCipherTest, OutputLengthIsRoundedUpToWholeBlocks) {
  AesCipher aes(kAes256);
  const ByteVector key = RandomBytes(32, 1);
  const ByteVector iv(16, 0);
  const struct {
    unsigned int in;
    unsigned int out;
  } lengths[] = {{0, 0}, {1, 16}, {16, 16}, {17, 32}, {256, 256}};
  for (const auto& l : lengths) {
    const ByteVector plain = RandomBytes(l.in, 3);
    unsigned int out_len = 999;
    auto ecb = aes.EncryptECB(plain.data(), l.in, key.data(), out_len);
    ASSERT_NE(ecb, nullptr);
    EXPECT_EQ(out_len, l.out);
    // Set back before each call, or the right length left by the previous mode would hide a mode
    // that reports none.
    out_len = 999;
    ASSERT_NE(aes.EncryptCBC(plain.data(), l.in, key.data(), iv.data(), out_len), nullptr);
    EXPECT_EQ(out_len, l.out);
    out_len = 999;
    ASSERT_NE(aes.EncryptCFB(plain.data(), l.in, key.data(), iv.data(), out_len), nullptr);
    EXPECT_EQ(out_len, l.out);
  }
}

// Ties the modes to each other through their definitions, with no outside vectors: single-block
// ECB serves as the bare block function E, and the CBC and CFB results are rebuilt from it.
TEST(AesCipherTest, ZeroIvChainingMatchesSingleBlockEcb) {
  AesCipher aes(kAes128);
  const ByteVector key = RandomBytes(16, 8);
  const ByteVector block = RandomBytes(16, 9);
  const ByteVector zero_iv(16, 0);
  // CBC with a zero IV on one block is ECB of that block.
  EXPECT_EQ(Hex(Encrypt(aes, Mode::kCbc, block, key, zero_iv)),
            Hex(Encrypt(aes, Mode::kEcb, block, key, {})));
  // CFB with a zero IV on one block is the block XOR the enciphered zero block.
  const ByteVector keystream = Encrypt(aes, Mode::kEcb, ByteVector(16, 0), key, {});
  ByteVector expected(16);
  for (int i = 0; i < 16; ++i) expected[i] = block[i] ^ keystream[i];
  EXPECT_EQ(Hex(Encrypt(aes, Mode::kCfb, block, key, zero_iv)), Hex(expected));
  // CFB feeds back the ciphertext: the second block's keystream is E(first ciphertext block).
  const ByteVector two_blocks = RandomBytes(32, 10);
  // With a zero iv the first keystream block is E(0); the second depends on the first 16 bytes of
  // this output, which is why they are enciphered separately below.
  const ByteVector cipher = Encrypt(aes, Mode::kCfb, two_blocks, key, zero_iv);
  const ByteVector second_stream =
      Encrypt(aes, Mode::kEcb, ByteVector(cipher.begin(), cipher.begin() + 16), key, {});
  // Bytes 16 to 31 of the ciphertext must equal the same plaintext bytes XOR E(cipher[0..15]).
  // Feeding back the plaintext instead would fail here.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(cipher[16 + i], two_blocks[16 + i] ^ second_stream[i]) << i;
}

// Refusal means a null result, not an exception. It covers decrypt lengths that are not a multiple
// of 16, null key, iv or input pointers, and a key length outside the known ones.
TEST(AesCipherTest, RefusesWhatItCannotProcess) {
  AesCipher aes(kAes128);
  const ByteVector key(16, 1);
  const ByteVector iv(16, 2);
  // One byte more than a block, so that the length 17 passed below stays inside the buffer.
  const ByteVector data(17, 3);
  EXPECT_EQ(aes.DecryptECB(data.data(), 17, key.data()), nullptr);  // not whole blocks
  EXPECT_EQ(aes.DecryptCBC(data.data(), 15, key.data(), iv.data()), nullptr);
  EXPECT_EQ(aes.DecryptCFB(data.data(), 1, key.data(), iv.data()), nullptr);
  // Starts at a nonzero value, so the check for 0 proves that a refused call clears the length.
  unsigned int out_len = 7;
  EXPECT_EQ(aes.EncryptECB(data.data(), 16, nullptr, out_len), nullptr);
  EXPECT_EQ(out_len, 0u);
  EXPECT_EQ(aes.EncryptCBC(data.data(), 16, key.data(), nullptr, out_len), nullptr);
  EXPECT_EQ(aes.EncryptECB(nullptr, 16, key.data(), out_len), nullptr);
  // The cast makes a value that is none of the three key constants. Construction still succeeds;
  // the object then reports 0 key bytes and refuses to encrypt.
  AesCipher unknown(static_cast<AesKeyLength>(7));
  EXPECT_EQ(unknown.key_bytes(), 0u);
  EXPECT_EQ(unknown.EncryptECB(data.data(), 16, key.data(), out_len), nullptr);
  // Zero is a whole number of blocks, so an empty decrypt is not a refusal and must not return
  // null.
  auto empty = aes.DecryptECB(data.data(), 0, key.data());
  EXPECT_NE(empty, nullptr);
}

// 0x00 and 0x0f show that each byte keeps two digits. The expected text also ends in a space,
// because the separator follows the last byte too.
TEST(AesCipherTest, PrintHexArrayWritesSpacedHexWithoutLineEnd) {
  const uint8_t bytes[] = {0x00, 0xab, 0x0f};
  testing::internal::CaptureStdout();
  AesCipher::PrintHexArray(bytes, 3);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "00 ab 0f ");
}

}  // namespace
