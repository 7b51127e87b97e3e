// MediaStorager::Write of an ffmpeg-made H.264 + Opus sequence into an MPEG-TS file, against the
// bare libavformat work on the same packets in the same run: an output context with the same two
// streams, the header, av_interleaved_write_frame per packet with the same timestamps, the
// trailer. The two passes alternate order every round. Counters: per-packet times of both, their
// ratio (the median of the rounds' ratios: each round's two passes share the machine's load of the
// moment, which a sum over a busy machine does not), and the operator new calls made during the
// storager's writes per packet (ours: none).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "manager/record/media_storager.h"

static std::atomic<int64_t> g_news{0};
void* operator new(size_t size) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// operator new above is this program's own and allocates with malloc: GCC cannot tell when it
// inlines the pair, and warns that free() does not match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

struct Packet {
  std::vector<uint8_t> data;
  int64_t ms = 0;
  bool audio = false;
  bool key = false;
};

std::string TempDir() {
  char tmpl[] = "/tmp/kelo_bench_storager.XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

// Reads a file's packets; video gets four-byte start codes and 30 fps times.
std::vector<Packet> Read(const std::string& path, bool audio) {
  std::vector<Packet> out;
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(in, nullptr);
  AVPacket* pkt = av_packet_alloc();
  int64_t n = 0;
  while (av_read_frame(in, pkt) >= 0) {
    Packet p;
    p.audio = audio;
    p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    if (audio) {
      p.data.assign(pkt->data, pkt->data + pkt->size);
      p.ms = av_rescale_q(pkt->pts, in->streams[pkt->stream_index]->time_base, AVRational{1, 1000});
    } else {
      for (int i = 0; i < pkt->size; ++i) {
        if (i + 2 < pkt->size && pkt->data[i] == 0 && pkt->data[i + 1] == 0 && pkt->data[i + 2] == 1 &&
            (i == 0 || pkt->data[i - 1] != 0)) {
          p.data.push_back(0);
        }
        p.data.push_back(pkt->data[i]);
      }
      p.ms = n * 1000 / 30;
    }
    ++n;
    if (p.ms >= 0) out.push_back(std::move(p));  // Opus pre-skip packets lie before 0
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&in);
  return out;
}

std::vector<Packet> MakeFixture(const std::string& dir) {
  const std::string video = dir + "/v.h264";
  const std::string audio = dir + "/a.ogg";
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=30 -t 10 -c:v libx264 -preset ultrafast -g 30 "
      "-x264-params repeat-headers=1:bframes=0 -f h264 " +
      video +
      " && ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 -ac 2 -c:a libopus -f ogg " +
      audio;
  if (std::system(cmd.c_str()) != 0) return {};
  auto v = Read(video, false);
  auto a = Read(audio, true);
  std::vector<Packet> all;
  size_t i = 0, j = 0;
  while (i < v.size() || j < a.size()) {
    if (j >= a.size() || (i < v.size() && v[i].ms <= a[j].ms)) {
      all.push_back(std::move(v[i++]));
    } else {
      all.push_back(std::move(a[j++]));
    }
  }
  return all;
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The bare pass: what the storager does for a "ts" file, without it.
void BarePass(const std::vector<Packet>& packets, const std::string& path, AVPacket* pkt) {
  AVFormatContext* out = nullptr;
  avformat_alloc_output_context2(&out, nullptr, nullptr, path.c_str());
  AVStream* vs = avformat_new_stream(out, nullptr);
  vs->time_base = AVRational{1, 90000};
  vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  vs->codecpar->codec_id = AV_CODEC_ID_H264;
  vs->codecpar->width = 1280;
  vs->codecpar->height = 720;
  AVStream* as = avformat_new_stream(out, nullptr);
  as->time_base = AVRational{1, 90000};
  as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  as->codecpar->codec_id = AV_CODEC_ID_OPUS;
  as->codecpar->sample_rate = 48000;
  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  av_channel_layout_copy(&as->codecpar->ch_layout, &stereo);
  avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (avformat_write_header(out, nullptr) >= 0) {
    const int64_t base = packets.front().ms;
    for (const auto& p : packets) {
      const int64_t r = p.ms - base < 1 ? 1 : p.ms - base;
      pkt->data = const_cast<uint8_t*>(p.data.data());
      pkt->size = static_cast<int>(p.data.size());
      pkt->pts = pkt->dts = r * 90;
      pkt->stream_index = p.audio ? as->index : vs->index;
      pkt->flags = (!p.audio && p.key) ? AV_PKT_FLAG_KEY : 0;
      av_interleaved_write_frame(out, pkt);
      av_packet_unref(pkt);
    }
    av_write_trailer(out);
  }
  avio_closep(&out->pb);
  avformat_free_context(out);
}

void BM_StoragerWriteVsBareInterleavedWrite(benchmark::State& state) {
  const std::string dir = TempDir();
  const auto packets = MakeFixture(dir);
  if (packets.empty() || packets.front().audio || !packets.front().key) {
    state.SkipWithError("ffmpeg could not make the fixture");
    return;
  }
  av_log_set_level(AV_LOG_QUIET);
  AVPacket* pkt = av_packet_alloc();
  double storager_ms = 0, bare_ms = 0;
  std::vector<double> round_ratios;
  int64_t news_in_writes = 0, written = 0;
  int round = 0;
  for (auto _ : state) {
    auto storager_pass = [&] {
      MediaStorager storager;
      storager.Setup(dir + "/s", "ts", 2, 0);
      av_log_set_level(AV_LOG_QUIET);
      // The first Write opens the output (name, streams, header): counted apart from the rest.
      const auto t0 = std::chrono::steady_clock::now();
      storager.Write(packets[0].data.data(), static_cast<int32_t>(packets[0].data.size()), packets[0].ms,
                     false, true);
      const int64_t news0 = g_news.load();
      for (size_t i = 1; i < packets.size(); ++i) {
        const auto& p = packets[i];
        storager.Write(p.data.data(), static_cast<int32_t>(p.data.size()), p.ms, p.audio, p.key);
      }
      news_in_writes += g_news.load() - news0;
      written += static_cast<int64_t>(packets.size()) - 1;
      storager.Close();
      storager_ms += Ms(std::chrono::steady_clock::now() - t0);
      unlink((dir + "/s.ts").c_str());
    };
    auto bare_pass = [&] {
      const auto t0 = std::chrono::steady_clock::now();
      BarePass(packets, dir + "/b.ts", pkt);
      bare_ms += Ms(std::chrono::steady_clock::now() - t0);
      unlink((dir + "/b.ts").c_str());
    };
    const double storager_before = storager_ms, bare_before = bare_ms;
    if (round++ % 2 == 0) {
      storager_pass();
      bare_pass();
    } else {
      bare_pass();
      storager_pass();
    }
    if (bare_ms > bare_before)
      round_ratios.push_back((storager_ms - storager_before) / (bare_ms - bare_before));
  }
  av_packet_free(&pkt);
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(packets.size());
  state.counters["storager_us_per_packet"] = storager_ms * 1000 / n;
  state.counters["bare_us_per_packet"] = bare_ms * 1000 / n;
  std::sort(round_ratios.begin(), round_ratios.end());
  state.counters["ratio"] = round_ratios.empty() ? 0 : round_ratios[round_ratios.size() / 2];
  state.counters["ratio_of_sums"] = bare_ms > 0 ? storager_ms / bare_ms : 0;
  state.counters["our_news_per_packet"] = written ? static_cast<double>(news_in_writes) / written : 0;
  rmdir(dir.c_str());
}
BENCHMARK(BM_StoragerWriteVsBareInterleavedWrite)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
