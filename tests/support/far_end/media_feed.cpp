#include "media_feed.h"

#include <algorithm>
#include <chrono>

extern "C" {
#include <libavformat/avformat.h>
}

namespace mediafeed {

std::vector<AccessUnit> ReadAccessUnits(const std::string& path, const std::string& format) {
  std::vector<AccessUnit> out;
  AVFormatContext* fmt = nullptr;
  const AVInputFormat* in = format.empty() ? nullptr : av_find_input_format(format.c_str());
  if (avformat_open_input(&fmt, path.c_str(), in, nullptr) < 0) return out;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    out.push_back(
        {std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return out;
}

void FillPattern(std::vector<uint8_t>& i420, int width, int height, int i) {
  const size_t luma = static_cast<size_t>(width) * height;
  i420.resize(luma + 2 * static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      i420[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>((x + y + i * 4) & 0xff);
  }
  std::fill(i420.begin() + static_cast<std::ptrdiff_t>(luma), i420.end(),
            static_cast<uint8_t>(128 + (i % 32)));
}

int64_t NtpNowMs() {
  constexpr int64_t kNtpUnixOffsetMs = 2208988800000LL;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         kNtpUnixOffsetMs;
}

}  // namespace mediafeed
