/*
 * Turns one RGB picture into a PNG file in a single call, and writes 16-bit PCM to a WAV file
 * piece by piece. The PNG writer keeps nothing between calls. The WAV writer keeps the open file,
 * its format and a count of data bytes: Open must succeed before Write has an effect, and Close or
 * the destructor ends the file. Each accepted Write appends samples and then rewrites the header
 * from the count.
 */
#include "image_files.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace nodrix {

bool WritePng(const std::string& path, const uint8_t* rgb, int width, int height) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (!codec || width <= 0 || height <= 0) return false;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = width;
  ctx->height = height;
  ctx->pix_fmt = AV_PIX_FMT_RGB24;
  ctx->time_base = AVRational{1, 1};
  bool ok = false;
  AVFrame* f = av_frame_alloc();
  AVPacket* p = av_packet_alloc();
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    f->format = AV_PIX_FMT_RGB24;
    f->width = width;
    f->height = height;
    if (av_frame_get_buffer(f, 0) == 0) {
      for (int row = 0; row < height; ++row) {
        // Rows are copied one at a time because linesize may exceed width * 3 through alignment
        // padding.
        std::memcpy(f->data[0] + static_cast<size_t>(row) * f->linesize[0],
                    rgb + static_cast<size_t>(row) * width * 3, static_cast<size_t>(width) * 3);
      }
      f->pts = 0;
      if (avcodec_send_frame(ctx, f) == 0 && avcodec_receive_packet(ctx, p) == 0) {
        if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
          ok = std::fwrite(p->data, 1, static_cast<size_t>(p->size), out) == static_cast<size_t>(p->size);
          // fclose writes out what is still buffered, so its failure counts too. It stands first
          // in the expression so that the file is closed even after a short write.
          ok = (std::fclose(out) == 0) && ok;
        }
      }
    }
  }
  av_packet_free(&p);
  av_frame_free(&f);
  avcodec_free_context(&ctx);
  return ok;
}

namespace {
void Le16(uint8_t* p, uint16_t v) {
  p[0] = v & 0xff;
  p[1] = v >> 8;
}
void Le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xff;
}
}  // namespace

WavWriter::~WavWriter() { Close(); }

bool WavWriter::Open(const std::string& path, int rate, int channels) {
  Close();
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return false;
  rate_ = rate;
  channels_ = channels;
  data_bytes_ = 0;
  UpdateHeader();
  return true;
}

void WavWriter::UpdateHeader() {
  uint8_t h[44];
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data. With 192000 data
  // bytes it is 192036.
  Le32(h + 4, 36 + data_bytes_);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Le32(h + 16, 16);
  Le16(h + 20, 1);
  Le16(h + 22, static_cast<uint16_t>(channels_));
  Le32(h + 24, static_cast<uint32_t>(rate_));
  Le32(h + 28, static_cast<uint32_t>(rate_ * channels_ * 2));
  Le16(h + 32, static_cast<uint16_t>(channels_ * 2));
  Le16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  Le32(h + 40, data_bytes_);
  std::fseek(file_, 0, SEEK_SET);
  std::fwrite(h, 1, sizeof h, file_);
  // Back to the end, or the next Write would overwrite the first samples.
  std::fseek(file_, 0, SEEK_END);
}

void WavWriter::Write(const int16_t* pcm, int samples) {
  if (!file_ || samples <= 0) return;
  size_t bytes = static_cast<size_t>(samples) * channels_ * 2;
  if (data_bytes_ + bytes > 0x7fffffffu) return;  // a WAV file cannot say more
  // Samples are written little-endian, as the machine holds them here.
  std::fwrite(pcm, 1, bytes, file_);
  data_bytes_ += static_cast<uint32_t>(bytes);
  UpdateHeader();
  std::fflush(file_);
}

void WavWriter::Close() {
  if (!file_) return;
  UpdateHeader();
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace nodrix
