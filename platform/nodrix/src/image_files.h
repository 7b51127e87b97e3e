#pragma once
// Writers of the image and sound files that tests and people look at: PNG (through libavcodec's
// PNG encoder) and 16-bit PCM WAV.
#include <cstdint>
#include <cstdio>
#include <string>

namespace nodrix {

// Writes packed R, G, B rows as a PNG file; false when it cannot be encoded or written.
bool WritePng(const std::string& path, const uint8_t* rgb, int width, int height);

// A WAV file of interleaved 16-bit PCM whose header always describes what has been written.
class WavWriter {
 public:
  ~WavWriter();
  bool Open(const std::string& path, int sample_rate, int channels);
  void Write(const int16_t* pcm, int samples_per_channel);
  void Close();
  bool is_open() const { return file_ != nullptr; }

 private:
  void UpdateHeader();
  std::FILE* file_ = nullptr;
  int rate_ = 0;
  int channels_ = 0;
  uint32_t data_bytes_ = 0;
};

}  // namespace nodrix
