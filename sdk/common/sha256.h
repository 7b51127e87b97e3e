#pragma once
// SHA-256 (FIPS 180-4) of a byte range, and the base64 text of a text's digest.
#include <cstdint>
#include <string>

// Writes the 32-byte digest of [first, last) into [out_first, out_last), only as many bytes as
// the output range holds.
void Sha256(const uint8_t* first, const uint8_t* last, uint8_t* out_first, uint8_t* out_last);

// Base64 of the SHA-256 digest of the text's bytes up to its terminating zero: 44 characters.
// A null text counts as empty.
std::string Sha256Base64(const char* text);
