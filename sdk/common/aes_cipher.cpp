/*
 * Implements the AES block cipher in portable C++ with ECB, CBC and CFB chaining over whole
 * 16-byte blocks. The public methods per mode forward to Encrypt or Decrypt, which check the
 * arguments, expand the key into round keys for that call and run EncryptBlock or DecryptBlock on
 * one block after another. The object holds only the key size and round count set by the
 * constructor; key, IV and chaining value belong to the single call. A refused call returns null,
 * and a successful one hands the caller a newly allocated buffer.
 */
#include "common/aes_cipher.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned int kNb = 4;  // words per block

constexpr uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

// Derived from kSbox at compile time, so the two tables cannot drift apart: kSbox[0] is 0x63,
// hence table[0x63] is 0. This works only while kSbox holds each byte value exactly once.
struct InverseSbox {
  uint8_t table[256];
  constexpr InverseSbox() : table() {
    for (int i = 0; i < 256; ++i) table[kSbox[i]] = static_cast<uint8_t>(i);
  }
};
constexpr InverseSbox kInverseSbox;

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
inline uint8_t Xtime(uint8_t b) { return static_cast<uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1b : 0x00)); }

// Shift-and-add multiplication in the same field: a is doubled for each bit of b and added, by
// XOR, where the bit is set. Multiply(0x80, 0x02) doubles 0x80 to 0x1b, then adds it for the
// remaining bit and returns 0x1b.
inline uint8_t Multiply(uint8_t a, uint8_t b) {
  uint8_t result = 0;
  while (b) {
    if (b & 1) result ^= a;
    a = Xtime(a);
    b >>= 1;
  }
  return result;
}

// The state is the 4 x 4 matrix of the standard, stored column by column: state[r + 4c].
void AddRoundKey(uint8_t state[16], const uint8_t* round_key) {
  // XOR undoes itself, so encryption and decryption share this step.
  for (int i = 0; i < 16; ++i) state[i] ^= round_key[i];
}

void SubBytes(uint8_t state[16]) {
  for (int i = 0; i < 16; ++i) state[i] = kSbox[state[i]];
}

void InvSubBytes(uint8_t state[16]) {
  for (int i = 0; i < 16; ++i) state[i] = kInverseSbox.table[state[i]];
}

// Row r moves r columns to the left.
void ShiftRows(uint8_t state[16]) {
  // The copy is needed because the rows are rewritten in place. Row 0 does not move, so the loop
  // starts at 1. For r = 1 and c = 3, state[13] takes copy[1].
  uint8_t copy[16];
  std::memcpy(copy, state, 16);
  for (int r = 1; r < 4; ++r)
    for (int c = 0; c < 4; ++c) state[r + 4 * c] = copy[r + 4 * ((c + r) % 4)];
}

void InvShiftRows(uint8_t state[16]) {
  uint8_t copy[16];
  std::memcpy(copy, state, 16);
  // The same index pair as in ShiftRows with the two sides exchanged: for r = 1 and c = 3,
  // copy[13] goes back to state[1].
  for (int r = 1; r < 4; ++r)
    for (int c = 0; c < 4; ++c) state[r + 4 * ((c + r) % 4)] = copy[r + 4 * c];
}

void MixColumns(uint8_t state[16]) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = state + 4 * c;
    // All four bytes are saved first, since each output byte depends on all of them and col is
    // overwritten on the way. Xtime(a) ^ a is three times a. The column 01 00 00 00 becomes 02 01
    // 01 03.
    const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    col[0] = static_cast<uint8_t>(Xtime(a0) ^ (Xtime(a1) ^ a1) ^ a2 ^ a3);
    col[1] = static_cast<uint8_t>(a0 ^ Xtime(a1) ^ (Xtime(a2) ^ a2) ^ a3);
    col[2] = static_cast<uint8_t>(a0 ^ a1 ^ Xtime(a2) ^ (Xtime(a3) ^ a3));
    col[3] = static_cast<uint8_t>((Xtime(a0) ^ a0) ^ a1 ^ a2 ^ Xtime(a3));
  }
}

void InvMixColumns(uint8_t state[16]) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = state + 4 * c;
    const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    // These factors invert the matrix of MixColumns: the column 02 01 01 03 gives 0x1c ^ 0x0b ^
    // 0x0d ^ 0x1b = 0x01 here and zero in the other three bytes.
    col[0] = Multiply(a0, 0x0e) ^ Multiply(a1, 0x0b) ^ Multiply(a2, 0x0d) ^ Multiply(a3, 0x09);
    col[1] = Multiply(a0, 0x09) ^ Multiply(a1, 0x0e) ^ Multiply(a2, 0x0b) ^ Multiply(a3, 0x0d);
    col[2] = Multiply(a0, 0x0d) ^ Multiply(a1, 0x09) ^ Multiply(a2, 0x0e) ^ Multiply(a3, 0x0b);
    col[3] = Multiply(a0, 0x0b) ^ Multiply(a1, 0x0d) ^ Multiply(a2, 0x09) ^ Multiply(a3, 0x0e);
  }
}

}  // namespace

// nk_ is the key length in 32-bit words and nr_ the number of rounds. Any other enum value leaves
// nk_ at 0, which Encrypt and Decrypt test before they expand a key.
AesCipher::AesCipher(AesKeyLength key_length) {
  switch (key_length) {
    case kAes128:
      nk_ = 4;
      nr_ = 10;
      break;
    case kAes192:
      nk_ = 6;
      nr_ = 12;
      break;
    case kAes256:
      nk_ = 8;
      nr_ = 14;
      break;
    default:
      nk_ = 0;
      nr_ = 0;
      break;
  }
}

// Reads 4 * nk_ bytes of key and fills 16 * (nr_ + 1) bytes of round_keys; the caller must provide
// both sizes. A 128-bit key gives 44 words, or 176 bytes, and a 256-bit key 60 words, or 240
// bytes. nk_ must not be 0, as it is a divisor below.
void AesCipher::ExpandKey(const uint8_t* key, uint8_t* round_keys) const {
  const unsigned int total_words = kNb * (nr_ + 1);
  std::memcpy(round_keys, key, 4 * nk_);
  uint8_t rcon = 0x01;
  for (unsigned int i = nk_; i < total_words; ++i) {
    uint8_t temp[4];
    std::memcpy(temp, round_keys + 4 * (i - 1), 4);
    if (i % nk_ == 0) {
      // RotWord, SubWord, then the round constant.
      const uint8_t first = temp[0];
      temp[0] = static_cast<uint8_t>(kSbox[temp[1]] ^ rcon);
      temp[1] = kSbox[temp[2]];
      temp[2] = kSbox[temp[3]];
      temp[3] = kSbox[first];
      // Doubling in the field keeps the constant within one byte: with a 128-bit key the eighth
      // use is 0x80, the ninth 0x1b and the tenth 0x36.
      rcon = Xtime(rcon);
    } else if (nk_ > 6 && i % nk_ == 4) {
      // Only 256-bit keys get this extra substitution, halfway between two rotations, for example
      // at word 12.
      for (int k = 0; k < 4; ++k) temp[k] = kSbox[temp[k]];
    }
    for (int k = 0; k < 4; ++k) round_keys[4 * i + k] = round_keys[4 * (i - nk_) + k] ^ temp[k];
  }
}

// Works on a local state and writes out last, so in and out may be the same buffer; Encrypt relies
// on this. The last round leaves out MixColumns, and DecryptBlock matches that.
void AesCipher::EncryptBlock(const uint8_t in[16], uint8_t out[16], const uint8_t* round_keys) const {
  uint8_t state[16];
  std::memcpy(state, in, 16);
  AddRoundKey(state, round_keys);
  for (unsigned int round = 1; round < nr_; ++round) {
    SubBytes(state);
    ShiftRows(state);
    MixColumns(state);
    AddRoundKey(state, round_keys + 16 * round);
  }
  SubBytes(state);
  ShiftRows(state);
  AddRoundKey(state, round_keys + 16 * nr_);
  std::memcpy(out, state, 16);
}

void AesCipher::DecryptBlock(const uint8_t in[16], uint8_t out[16], const uint8_t* round_keys) const {
  uint8_t state[16];
  std::memcpy(state, in, 16);
  AddRoundKey(state, round_keys + 16 * nr_);
  // Undoes the rounds from last to first, with each step reversed in turn, so the round key comes
  // off before InvMixColumns. The unsigned counter stops at 1 and cannot wrap, provided nr_ is not
  // 0.
  for (unsigned int round = nr_ - 1; round >= 1; --round) {
    InvShiftRows(state);
    InvSubBytes(state);
    AddRoundKey(state, round_keys + 16 * round);
    InvMixColumns(state);
  }
  InvShiftRows(state);
  InvSubBytes(state);
  AddRoundKey(state, round_keys);
  std::memcpy(out, state, 16);
}

// Pads the input with zero bytes to whole blocks and encrypts the padded copy in place: 20 bytes
// become 32. The padding carries no length, so a caller that needs the exact size back must keep
// it separately. Empty input succeeds with a non-null buffer and out_len 0.
AesCipher::Bytes AesCipher::Encrypt(Mode mode, const uint8_t* in, unsigned int in_len, const uint8_t* key,
                                    const uint8_t* iv, unsigned int& out_len) const {
  // Cleared before the checks, so a refused call leaves 0 next to the null result.
  out_len = 0;
  if (nk_ == 0 || !key || (!in && in_len != 0) || (mode != Mode::kEcb && !iv)) return nullptr;
  // Rounded up in 64 bits: an input within 15 bytes of 4 GiB would otherwise wrap to 0.
  const uint64_t padded = (static_cast<uint64_t>(in_len) + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  // For in_len 0xfffffff1 the padded size is 0x100000000, which out_len cannot hold; 0xfffffff0 is
  // the largest length accepted.
  if (padded > UINT32_MAX) return nullptr;
  const unsigned int length = static_cast<unsigned int>(padded);

  Bytes out(new uint8_t[length]);
  if (in_len) std::memcpy(out.get(), in, in_len);
  std::memset(out.get() + in_len, 0, length - in_len);

  std::vector<uint8_t> round_keys(16 * (nr_ + 1));
  ExpandKey(key, round_keys.data());
  uint8_t chain[16];
  // The chaining value is a copy, so the caller's IV stays unchanged. ECB leaves it unset and
  // never reads it.
  if (mode != Mode::kEcb) std::memcpy(chain, iv, 16);
  for (unsigned int offset = 0; offset < length; offset += kBlockBytes) {
    uint8_t* block = out.get() + offset;
    switch (mode) {
      case Mode::kEcb:
        EncryptBlock(block, block, round_keys.data());
        break;
      case Mode::kCbc:
        // chain holds the previous ciphertext block, or the IV for the first; the encrypted result
        // replaces it for the next block.
        for (int i = 0; i < 16; ++i) chain[i] ^= block[i];
        EncryptBlock(chain, chain, round_keys.data());
        std::memcpy(block, chain, 16);
        break;
      case Mode::kCfb:
        EncryptBlock(chain, chain, round_keys.data());
        for (int i = 0; i < 16; ++i) chain[i] ^= block[i];  // the ciphertext is the next register
        std::memcpy(block, chain, 16);
        break;
    }
  }
  out_len = length;
  return out;
}

// Returns as many bytes as it was given, with any zero padding from Encrypt still at the end.
AesCipher::Bytes AesCipher::Decrypt(Mode mode, const uint8_t* in, unsigned int in_len, const uint8_t* key,
                                    const uint8_t* iv) const {
  if (nk_ == 0 || !key || (!in && in_len != 0) || (mode != Mode::kEcb && !iv)) return nullptr;
  // Partial blocks are refused in CFB too, because it runs here in full 16-byte segments.
  if (in_len % kBlockBytes != 0) return nullptr;

  Bytes out(new uint8_t[in_len]);
  std::vector<uint8_t> round_keys(16 * (nr_ + 1));
  ExpandKey(key, round_keys.data());
  uint8_t chain[16];
  if (mode != Mode::kEcb) std::memcpy(chain, iv, 16);
  for (unsigned int offset = 0; offset < in_len; offset += kBlockBytes) {
    const uint8_t* cipher_block = in + offset;
    uint8_t* block = out.get() + offset;
    switch (mode) {
      case Mode::kEcb:
        DecryptBlock(cipher_block, block, round_keys.data());
        break;
      case Mode::kCbc:
        DecryptBlock(cipher_block, block, round_keys.data());
        // The old chain value must be applied before the next line replaces it with this
        // ciphertext block.
        for (int i = 0; i < 16; ++i) block[i] ^= chain[i];
        std::memcpy(chain, cipher_block, 16);
        break;
      case Mode::kCfb: {
        uint8_t stream[16];
        // CFB uses the cipher in the encrypt direction both ways: encrypting the register
        // reproduces the bytes that were XORed into the plaintext.
        EncryptBlock(chain, stream, round_keys.data());
        std::memcpy(chain, cipher_block, 16);
        for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(cipher_block[i] ^ stream[i]);
        break;
      }
    }
  }
  return out;
}

AesCipher::Bytes AesCipher::EncryptECB(const uint8_t* in, unsigned int in_len, const uint8_t* key,
                                       unsigned int& out_len) const {
  // ECB has no IV; the null passes the check in Encrypt because that exempts this mode.
  return Encrypt(Mode::kEcb, in, in_len, key, nullptr, out_len);
}
AesCipher::Bytes AesCipher::EncryptCBC(const uint8_t* in, unsigned int in_len, const uint8_t* key,
                                       const uint8_t* iv, unsigned int& out_len) const {
  return Encrypt(Mode::kCbc, in, in_len, key, iv, out_len);
}
AesCipher::Bytes AesCipher::EncryptCFB(const uint8_t* in, unsigned int in_len, const uint8_t* key,
                                       const uint8_t* iv, unsigned int& out_len) const {
  return Encrypt(Mode::kCfb, in, in_len, key, iv, out_len);
}
AesCipher::Bytes AesCipher::DecryptECB(const uint8_t* in, unsigned int in_len, const uint8_t* key) const {
  return Decrypt(Mode::kEcb, in, in_len, key, nullptr);
}
AesCipher::Bytes AesCipher::DecryptCBC(const uint8_t* in, unsigned int in_len, const uint8_t* key,
                                       const uint8_t* iv) const {
  return Decrypt(Mode::kCbc, in, in_len, key, iv);
}
AesCipher::Bytes AesCipher::DecryptCFB(const uint8_t* in, unsigned int in_len, const uint8_t* key,
                                       const uint8_t* iv) const {
  return Decrypt(Mode::kCfb, in, in_len, key, iv);
}

void AesCipher::PrintHexArray(const uint8_t* bytes, unsigned int count) {
  if (!bytes) return;
  // Writes to standard output with a space after each byte and no newline, so 0x0a 0xff prints as
  // "0a ff ".
  for (unsigned int i = 0; i < count; ++i) std::printf("%02x ", bytes[i]);
}
