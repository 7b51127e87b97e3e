#pragma once
// PNG files of pictures (RGB, zlib-compressed rows, no filter); false on failure.
#include <cstdint>
#include <string>

// An I420 picture.
bool WritePngSnapshot(const std::string& path, const uint8_t* i420, int width, int height);
// Packed R, G, B rows.
bool WritePngRgb(const std::string& path, const uint8_t* rgb, int width, int height);
