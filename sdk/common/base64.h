#pragma once
// Base64 with the standard alphabet of RFC 4648 and "=" padding; no line breaks.
#include <string>

// Replaces output with the base64 text of input (bytes held in a string). Always true.
bool Base64Encode(const std::string& input, std::string& output);

// Replaces output with the bytes of the base64 text input. Unpadded input decodes like padded
// input. Decoding stops at the first "=": a "=" before the end gives false (output keeps its
// computed size, zero after the last decoded byte). Input made only of "=", or ending in more
// than two "=", gives an empty output and false. Characters outside the alphabet count as 0.
bool Base64Decode(const std::string& input, std::string& output);
