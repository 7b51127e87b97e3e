#pragma once
// AES (FIPS-197) with 128-, 192- and 256-bit keys in the ECB, CBC and CFB-128 modes.
// The key is passed to every operation; the object only knows the key length.
// Encryption zero-fills the input up to a whole number of 16-byte blocks and adds no length or
// padding marker, so decryption gives the zero fill back.
#include <cstdint>
#include <memory>

enum AesKeyLength : int { kAes128 = 0, kAes192 = 1, kAes256 = 2 };

class AesCipher {
 public:
  using Bytes = std::unique_ptr<uint8_t[]>;
  static constexpr unsigned int kBlockBytes = 16;

  // A key length other than kAes128, kAes192 or kAes256 makes every operation return null.
  explicit AesCipher(AesKeyLength key_length);

  // Key bytes the operations read: 16, 24 or 32; 0 for an unknown key length.
  unsigned int key_bytes() const { return 4 * nk_; }

  // Output length: the input length rounded up to whole blocks (0 gives 0). Null when the key
  // (or a needed IV) is null, or the input is null with a non-zero length.
  Bytes EncryptECB(const uint8_t* in, unsigned int in_len, const uint8_t* key, unsigned int& out_len) const;
  Bytes EncryptCBC(const uint8_t* in, unsigned int in_len, const uint8_t* key, const uint8_t* iv,
                   unsigned int& out_len) const;
  Bytes EncryptCFB(const uint8_t* in, unsigned int in_len, const uint8_t* key, const uint8_t* iv,
                   unsigned int& out_len) const;

  // Output of the input length. Null, in addition, when the length is not a whole number of blocks.
  Bytes DecryptECB(const uint8_t* in, unsigned int in_len, const uint8_t* key) const;
  Bytes DecryptCBC(const uint8_t* in, unsigned int in_len, const uint8_t* key, const uint8_t* iv) const;
  Bytes DecryptCFB(const uint8_t* in, unsigned int in_len, const uint8_t* key, const uint8_t* iv) const;

  // Writes each byte as "%02x " to standard output, with no line end.
  static void PrintHexArray(const uint8_t* bytes, unsigned int count);

 private:
  enum class Mode { kEcb, kCbc, kCfb };

  Bytes Encrypt(Mode mode, const uint8_t* in, unsigned int in_len, const uint8_t* key, const uint8_t* iv,
                unsigned int& out_len) const;
  Bytes Decrypt(Mode mode, const uint8_t* in, unsigned int in_len, const uint8_t* key,
                const uint8_t* iv) const;

  void ExpandKey(const uint8_t* key, uint8_t* round_keys) const;
  void EncryptBlock(const uint8_t in[16], uint8_t out[16], const uint8_t* round_keys) const;
  void DecryptBlock(const uint8_t in[16], uint8_t out[16], const uint8_t* round_keys) const;

  unsigned int nk_ = 0;  // key words
  unsigned int nr_ = 0;  // rounds
};
