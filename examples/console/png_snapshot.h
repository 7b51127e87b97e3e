#pragma once
// Writes an I420 picture as an RGB PNG file (zlib-compressed rows, no filter); false on failure.
#include <cstdint>
#include <string>

bool WritePngSnapshot(const std::string& path, const uint8_t* i420, int width, int height);
