#pragma once
// Small pixel conversions for the raw formats callers hand over, and the test patterns of the
// virtual camera and desktop. Pictures are contiguous I420 (Y, then U, then V) with chroma planes
// of ((width + 1) / 2) × ((height + 1) / 2).
#include <cstddef>
#include <cstdint>

namespace nodrix {

size_t I420Size(int width, int height);
// Bytes a tightly packed raw frame of that format and size holds; 0 for an unknown format.
size_t RawFrameSize(int format, int width, int height);

// Converts a raw frame of format 1, 3 or 4 into contiguous I420 at dst (I420Size bytes).
// False for another format.
bool ConvertToI420(int format, const uint8_t* src, int width, int height, uint8_t* dst);

// Contiguous I420 to R, G, B bytes (3 per pixel, rows packed).
void I420ToRgb(const uint8_t* i420, int width, int height, uint8_t* rgb);

// A moving test picture: colour bars, a band that moves with frame_number and a block pattern
// that encodes the frame number, so that consecutive frames differ.
void DrawTestPattern(uint8_t* i420, int width, int height, uint64_t frame_number, int style);

}  // namespace nodrix
