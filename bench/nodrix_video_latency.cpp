// Per-frame latency from SendVideoFrame to OnDecodedFrame between two nodrix connections on
// 127.0.0.1 at 1280x720 and 1920x1080, 30 fps (p50, p95), beside a bare libavcodec libx264
// encode plus h264 decode of the same frames with the same settings, measured in the same run;
// the counters give our latency as a ratio to the bare one. A second benchmark sends 10 000
// small frames and reports the resident memory after the first 1 000 and after all of them.
// NODRIX_BENCH_FRAMES (frames per resolution, default 90) and NODRIX_BENCH_MEMORY_FRAMES
// (default 10000) change the lengths.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "rtc/peer_connection_interface.h"

namespace {

constexpr uint32_t kSsrc = 1000;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// A moving picture: diagonal gradient that shifts every frame, with coloured chroma.
void DrawFrame(std::vector<uint8_t>& pic, int w, int h, int n) {
  for (int y = 0; y < h; ++y) {
    uint8_t* row = pic.data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) row[x] = static_cast<uint8_t>((x + y + n * 6) & 0xff);
  }
  size_t luma = static_cast<size_t>(w) * h;
  for (size_t i = 0; i < luma / 4; ++i) {
    pic[luma + i] = static_cast<uint8_t>(96 + (i / w + n) % 64);
    pic[luma + luma / 4 + i] = static_cast<uint8_t>(160 - (i % w) % 64);
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

long ResidentKb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class Side : public rtc::PeerConnectionObserver, public rtc::Receiver {
 public:
  void OnTrack(const rtc::TrackInfo&, const rtc::CodecInfo&) override {}
  void OnConnectionStateChange(int s) override {
    std::lock_guard<std::mutex> lock(mu);
    if (s == rtc::kConnectionConnected) connected = true;
    cv.notify_all();
  }
  void OnRequestPLI(uint32_t) override {}
  void OnBitrateEstimateChanged(int) override {}
  void ReceivedDataMessage(const std::string&, const uint8_t*, uint32_t) override {}
  void OnDataChannelSendThreshold(uint32_t, uint32_t) override {}
  void OnLocalAddressChanged(const rtc::LocalAddress&) override {}
  void OnReceivedFrame(uint32_t, rtc::EncodedFrame&) override {}
  int OnDecodedFrame(uint32_t, const rtc::DecodedFrame& f) override {
    int64_t now = NowUs();
    std::lock_guard<std::mutex> lock(mu);
    decoded_at[f.rtp_timestamp / 90] = now;
    decoded++;
    cv.notify_all();
    return 0;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  size_t decoded = 0;
  std::map<int64_t, int64_t> decoded_at;  // frame timestamp (ms) -> time decoded (us)
};

rtc::Configuration Config() {
  rtc::Configuration c;
  c.transport_addresses.push_back({1, 0, "127.0.0.1"});
  rtc::CodecInfo video;
  video.kind = 1;
  video.payload_type = 119;
  video.param = 1;
  video.clock_rate = 90000;
  c.codecs.push_back(video);
  return c;
}

struct Pair {
  Side sa, sb;
  std::unique_ptr<rtc::PeerConnectionInterface> a, b;
  bool Connect() {
    a = rtc::PeerConnectionInterface::CreatePeerConnection(Config(), &sa, &sa);
    b = rtc::PeerConnectionInterface::CreatePeerConnection(Config(), &sb, &sb);
    if (!a || !b) return false;
    a->AddLocalTracks({{"video0", kSsrc, 1, "webrtc_group"}});
    rtc::SessionDescription offer, answer;
    if (a->CreateOffer(offer) || b->SetRemoteDescription(offer) || b->CreateSdp(answer) ||
        a->SetRemoteDescription(answer)) {
      return false;
    }
    std::unique_lock<std::mutex> lock(sa.mu);
    return sa.cv.wait_for(lock, std::chrono::seconds(10), [&] { return sa.connected; });
  }
  ~Pair() {
    if (a) a->Close();
    if (b) b->Close();
  }
};

// Latency of each frame through two connections, frames sent every 33 ms.
std::vector<double> NodrixLatencies(int w, int h, int frames) {
  std::vector<double> ms;
  Pair p;
  if (!p.Connect()) return ms;
  std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
  std::map<int64_t, int64_t> sent_at;
  // The first frames open the encoder, the decoder and the decoding thread; they are sent and
  // waited for before the measured ones.
  const int warmup = 10;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < warmup + frames; ++i) {
    DrawFrame(pic, w, h, i);
    rtc::VideoFrame f{rtc::kPixelI420, w, h, i * 33, pic.data(), static_cast<int>(pic.size())};
    if (i >= warmup) sent_at[f.timestamp] = NowUs();
    p.a->SendVideoFrame(f, kSsrc);
    if (i + 1 == warmup) {
      std::unique_lock<std::mutex> lock(p.sb.mu);
      p.sb.cv.wait_for(lock, std::chrono::seconds(5), [&] { return p.sb.decoded >= static_cast<size_t>(warmup); });
      next = std::chrono::steady_clock::now();
    }
    next += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next);
  }
  std::unique_lock<std::mutex> lock(p.sb.mu);
  p.sb.cv.wait_for(lock, std::chrono::seconds(5), [&] { return p.sb.decoded >= static_cast<size_t>(warmup + frames); });
  for (const auto& kv : p.sb.decoded_at) {
    auto s = sent_at.find(kv.first);
    if (s != sent_at.end()) ms.push_back(static_cast<double>(kv.second - s->second) / 1000.0);
  }
  return ms;
}

// The same frames through libx264 (veryfast, zerolatency, baseline) and the h264 decoder, at 30 fps.
std::vector<double> BareLatencies(int w, int h, int frames) {
  std::vector<double> ms;
  const AVCodec* enc = avcodec_find_encoder_by_name("libx264");
  const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* e = avcodec_alloc_context3(enc);
  e->width = w;
  e->height = h;
  e->pix_fmt = AV_PIX_FMT_YUV420P;
  e->time_base = {1, 30};
  e->framerate = {30, 1};
  e->bit_rate = static_cast<int64_t>(w) * h * 30 / 10;
  e->rc_max_rate = e->bit_rate;
  e->rc_buffer_size = static_cast<int>(e->bit_rate);
  e->gop_size = 90;
  e->max_b_frames = 0;
  e->thread_count = std::clamp(w * h / (640 * 360), 1, 4);
  AVDictionary* o = nullptr;
  av_dict_set(&o, "preset", "veryfast", 0);
  av_dict_set(&o, "tune", "zerolatency", 0);
  av_dict_set(&o, "profile", "baseline", 0);
  avcodec_open2(e, enc, &o);
  av_dict_free(&o);
  AVCodecContext* d = avcodec_alloc_context3(dec);
  d->thread_count = 1;
  d->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(d, dec, nullptr);
  AVFrame* in = av_frame_alloc();
  in->format = AV_PIX_FMT_YUV420P;
  in->width = w;
  in->height = h;
  av_frame_get_buffer(in, 0);
  AVFrame* out = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    // Paced at 30 fps like the connection, so both run under the same conditions.
    next += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next);
    DrawFrame(pic, w, h, i);
    int64_t t0 = NowUs();
    av_frame_make_writable(in);
    for (int y = 0; y < h; ++y) std::memcpy(in->data[0] + y * in->linesize[0], pic.data() + y * w, w);
    for (int y = 0; y < h / 2; ++y) {
      std::memcpy(in->data[1] + y * in->linesize[1], pic.data() + w * h + y * w / 2, w / 2);
      std::memcpy(in->data[2] + y * in->linesize[2], pic.data() + w * h * 5 / 4 + y * w / 2, w / 2);
    }
    in->pts = i;
    avcodec_send_frame(e, in);
    while (avcodec_receive_packet(e, pkt) == 0) {
      avcodec_send_packet(d, pkt);
      av_packet_unref(pkt);
      while (avcodec_receive_frame(d, out) == 0) {
        ms.push_back(static_cast<double>(NowUs() - t0) / 1000.0);
        av_frame_unref(out);
      }
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&in);
  av_frame_free(&out);
  avcodec_free_context(&e);
  avcodec_free_context(&d);
  return ms;
}

// Registered first, so that what the latency runs allocated does not blur it.
// Resident memory of the process (both connections) after 1 000 and after all frames of
// 320x180, each frame sent once the previous one is decoded.
void BM_ResidentMemoryOverFrames(benchmark::State& state) {
  const int total = EnvInt("NODRIX_BENCH_MEMORY_FRAMES", 10000);
  long at_1000 = 0, at_end = 0;
  for (auto _ : state) {
    Pair p;
    if (!p.Connect()) {
      state.SkipWithError("no connection");
      return;
    }
    const int w = 320, h = 180;
    std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
    for (int i = 0; i < total; ++i) {
      DrawFrame(pic, w, h, i);
      rtc::VideoFrame f{rtc::kPixelI420, w, h, i * 33, pic.data(), static_cast<int>(pic.size())};
      p.a->SendVideoFrame(f, kSsrc);
      std::unique_lock<std::mutex> lock(p.sb.mu);
      p.sb.cv.wait_for(lock, std::chrono::seconds(2), [&] { return p.sb.decoded >= static_cast<size_t>(i + 1); });
      p.sb.decoded_at.clear();
      lock.unlock();
      if (i + 1 == std::min(1000, total)) at_1000 = ResidentKb();
    }
    at_end = ResidentKb();
  }
  state.counters["rss_after_1000_kb"] = static_cast<double>(at_1000);
  state.counters["rss_after_all_kb"] = static_cast<double>(at_end);
  state.counters["growth_pct"] = at_1000 ? 100.0 * static_cast<double>(at_end - at_1000) / static_cast<double>(at_1000) : 0;
  state.counters["frames"] = total;
}
BENCHMARK(BM_ResidentMemoryOverFrames)->Iterations(1)->Unit(benchmark::kMillisecond);


void BM_SendToDecodedLatency(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int frames = EnvInt("NODRIX_BENCH_FRAMES", 90);
  std::vector<double> ours, bare;
  for (auto _ : state) {
    bare = BareLatencies(w, h, frames);
    ours = NodrixLatencies(w, h, frames);
  }
  if (ours.size() < static_cast<size_t>(frames) * 9 / 10 || bare.empty()) {
    state.SkipWithError("frames were lost");
    return;
  }
  state.counters["nodrix_p50_ms"] = Percentile(ours, 0.5);
  state.counters["nodrix_p95_ms"] = Percentile(ours, 0.95);
  state.counters["bare_p50_ms"] = Percentile(bare, 0.5);
  state.counters["bare_p95_ms"] = Percentile(bare, 0.95);
  state.counters["ratio_p50"] = Percentile(ours, 0.5) / Percentile(bare, 0.5);
  state.counters["ratio_p95"] = Percentile(ours, 0.95) / Percentile(bare, 0.95);
  state.counters["frames"] = static_cast<double>(ours.size());
}
BENCHMARK(BM_SendToDecodedLatency)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
