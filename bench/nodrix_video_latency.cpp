// Per-frame latency from SendVideoFrame to OnDecodedFrame between two nodrix connections on
// 127.0.0.1 at 1280x720 and 1920x1080, 30 fps (p50, p95), beside a bare libavcodec libx264
// encode plus h264 decode of the same frames with the same settings, measured in the same run in
// blocks of ten frames taking turns with the connections' (a shared machine's load then weighs on
// both alike); the counters give our latency as a ratio to the bare one. Another process times such frames
// stage by stage (bench/pipeline_stages.h: its tracer's hooks would slow the first run down). A second
// benchmark sends 10 000 small frames and reports the resident memory after the first 1 000 and after all of
// them. A third measures the CPU time the receiving process spends on one 1280x720 30 fps stream sent by
// another process (transport, depayloading, decoding), beside libavcodec decoding the same stream alone. Its
// CPU is also split by thread: the threads named like this program (the decoding thread with libavcodec, the
// connection's callback and tick threads) against the threads GStreamer, libnice and usrsctp start and name
// (socket reads, SRTP, RTP session, jitter buffer, depayloader, and the appsink callback that hands each
// frame over). A fourth connects and closes a pair 20 times (NODRIX_BENCH_CYCLES) with media and a data
// channel and reports threads, open descriptors and heap after the first, the tenth and the last cycle, and
// the heap's growth per cycle over the second half of the cycles. The heap is malloc's in-use bytes: it
// includes what allocators keep for reuse (glibc's per-thread caches, GLib's slice magazines), which fill
// over the first cycles; the same cycles run again in a second process whose allocators keep nothing (GLib's
// slice allocator off, glibc's per-thread caches empty) give the heap really held. A steady state is a
// second-half growth near zero there, not an unchanged total. NODRIX_BENCH_FRAMES (frames per resolution,
// default 90), NODRIX_BENCH_MEMORY_FRAMES (default 10000) and NODRIX_BENCH_CPU_SECONDS (default 10) change
// the lengths; with NODRIX_BENCH_THREADS set, the receiving process's threads are listed by name on stderr,
// each with its share of a core and how often it went to sleep (voluntary context switches).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <malloc.h>
#include <sys/types.h>
#include <time.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <iterator>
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

#include "child_process.h"
#include "pipeline_stages.h"
#include "rtc/peer_connection_interface.h"

namespace {

using benchchild::Hex;
using benchchild::ReadLine;
using benchchild::Unhex;
using benchchild::WriteLine;

constexpr uint32_t kSsrc = 1000;
constexpr const char* kSenderFlag = "--sending-child";
constexpr const char* kCyclesMode = "cycles";  // the second process runs the connect-close cycles
constexpr const char* kStagesMode = "stages";  // the second process times the stages

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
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

size_t EntriesIn(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of each thread of this process now, by name: those named like the program (ours:
// threads we start keep its name) go to `own`, the rest (named by GStreamer, libnice, usrsctp) to
// `library`.
struct ThreadCpu {
  std::map<long, double> own, library;
  std::map<long, std::string> names;
  std::map<long, long> switches;  // voluntary context switches (the thread went to sleep)
};

std::string ThreadName(const std::string& path) {
  std::ifstream f(path);
  std::string name;
  std::getline(f, name);
  return name;
}

ThreadCpu ThreadCpuNow() {
  ThreadCpu out;
  const std::string program = ThreadName("/proc/self/comm");
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const long tid = std::atol(e->d_name);
      // The CPU clock of another thread of this process, as pthread_getcpuclockid makes it.
      const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned long>(tid) << 3) | 6);
      timespec t{};
      if (clock_gettime(clock, &t) != 0) continue;
      const double seconds = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
      const std::string name = ThreadName(std::string("/proc/self/task/") + e->d_name + "/comm");
      (name == program ? out.own : out.library)[tid] = seconds;
      out.names[tid] = name;
      std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out.switches[tid] = std::atol(line.c_str() + 24);
      }
    }
    closedir(d);
  }
  return out;
}

// CPU seconds spent between two readings by the threads of one group (threads started in between
// count from zero; threads that ended in between are not counted).
double Spent(const std::map<long, double>& before, const std::map<long, double>& after) {
  double sum = 0;
  for (const auto& kv : after) {
    auto b = before.find(kv.first);
    sum += kv.second - (b == before.end() ? 0 : b->second);
  }
  return sum;
}

// With NODRIX_BENCH_THREADS set: each thread's share of one core between two readings and how
// often a second it went to sleep, by name (threads of one name summed), on stderr.
void PrintThreads(const ThreadCpu& before, const ThreadCpu& after, int seconds) {
  struct Row {
    double cpu = 0;
    long sleeps = 0;
    int count = 0;
  };
  std::map<std::string, Row> by_name;
  for (const auto* group : {&after.own, &after.library}) {
    const auto* was = group == &after.own ? &before.own : &before.library;
    for (const auto& kv : *group) {
      auto b = was->find(kv.first);
      Row& row = by_name[after.names.at(kv.first)];
      row.cpu += kv.second - (b == was->end() ? 0 : b->second);
      auto s0 = before.switches.find(kv.first);
      auto s1 = after.switches.find(kv.first);
      if (s1 != after.switches.end())
        row.sleeps += s1->second - (s0 == before.switches.end() ? 0 : s0->second);
      row.count++;
    }
  }
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& kv : by_name) {
    char line[160];
    std::snprintf(line, sizeof line, "%-18s x%d %7.3f %% of a core %7.0f wake-ups/s", kv.first.c_str(),
                  kv.second.count, 100.0 * kv.second.cpu / seconds,
                  static_cast<double>(kv.second.sleeps) / seconds);
    rows.push_back({kv.second.cpu, line});
  }
  std::sort(rows.rbegin(), rows.rend());
  for (const auto& r : rows) std::fprintf(stderr, "thread %s\n", r.second.c_str());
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
  bool Connect(bool with_data_channel = false) {
    a = rtc::PeerConnectionInterface::CreatePeerConnection(Config(), &sa, &sa);
    b = rtc::PeerConnectionInterface::CreatePeerConnection(Config(), &sb, &sb);
    if (!a || !b) return false;
    a->AddLocalTracks({{"video0", kSsrc, 1, "webrtc_group"}});
    if (with_data_channel) a->CreateDataChannel("reliableDatachannel", rtc::DataChannelInit());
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

// The mean time the receiving connection's decoder spent on each frame since the last reading, in us.
double MeanDecodeUs(rtc::PeerConnectionInterface& pc) {
  std::promise<double> done;
  auto result = done.get_future();
  const int r = pc.GetStats([&done](const std::vector<rtc::TrackStatsRecord>& records) {
    double us = 0;
    for (const auto& t : records) {
      if (t.ssrc == kSsrc && t.decodeCost > 0) us = static_cast<double>(t.decodeCost);
    }
    done.set_value(us);
  });
  if (r != 0 || result.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return 0;
  return result.get();
}

// Where the frames' time went: the points each frame passed (send, queued into the appsrc, the
// elements its last packet left, decoded), the moment it passed each, per frame.
struct Stages {
  std::vector<std::string> names;           // "send", "queued", then the elements, "decoded"
  std::vector<std::vector<int64_t>> at_us;  // per frame, one time per name
  double decode_us = 0;                     // the decoder's own mean time per frame

  // Per frame, the time from point i to point j, in ms.
  std::vector<double> Between(size_t i, size_t j) const {
    std::vector<double> ms;
    for (const auto& frame : at_us) ms.push_back(static_cast<double>(frame[j] - frame[i]) / 1000.0);
    return ms;
  }
  // The same from the first point named `from` to the first named `to` after it.
  std::vector<double> Between(const std::string& from, const std::string& to) const {
    auto f = std::find(names.begin(), names.end(), from);
    auto t = f == names.end() ? names.end() : std::find(f, names.end(), to);
    if (t == names.end()) return {};
    return Between(static_cast<size_t>(f - names.begin()), static_cast<size_t>(t - names.begin()));
  }
};

// The frames that took the most common path (nearly all do), with their points on it.
Stages SplitIntoStages(const std::map<uint32_t, benchstages::FrameStamps>& stamps,
                       const std::map<int64_t, int64_t>& sent_at,
                       const std::map<int64_t, int64_t>& decoded_at) {
  auto path_of = [](const benchstages::FrameStamps& f) {
    std::string key;
    for (const auto& s : f.path) key += s.element + " ";
    return key;
  };
  std::map<std::string, int> paths;
  for (const auto& kv : stamps) ++paths[path_of(kv.second)];
  Stages out;
  if (paths.empty()) return out;
  const std::string common = std::max_element(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
                               return a.second < b.second;
                             })->first;
  for (const auto& kv : stamps) {
    const benchstages::FrameStamps& f = kv.second;
    auto sent = sent_at.find(kv.first / 90);
    auto decoded = decoded_at.find(kv.first / 90);
    if (path_of(f) != common || sent == sent_at.end() || decoded == decoded_at.end() || f.queued_us == 0)
      continue;
    if (out.names.empty()) {
      out.names = {"send", "queued"};
      for (const auto& s : f.path) out.names.push_back(s.element);
      out.names.push_back("decoded");
    }
    std::vector<int64_t> at = {sent->second, f.queued_us};
    for (const auto& s : f.path) at.push_back(s.us);
    at.push_back(decoded->second);
    out.at_us.push_back(std::move(at));
  }
  return out;
}

// libx264 as the bare comparisons use it: veryfast, zerolatency, baseline, 30 fps, no B frames.
AVCodecContext* OpenEncoder(int w, int h) {
  const AVCodec* enc = avcodec_find_encoder_by_name("libx264");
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
  return e;
}

// The h264 decoder, one thread, low delay.
AVCodecContext* OpenDecoder() {
  const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* d = avcodec_alloc_context3(dec);
  d->thread_count = 1;
  d->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(d, dec, nullptr);
  return d;
}

AVFrame* NewPicture(int w, int h) {
  AVFrame* in = av_frame_alloc();
  in->format = AV_PIX_FMT_YUV420P;
  in->width = w;
  in->height = h;
  av_frame_get_buffer(in, 0);
  return in;
}

// A contiguous I420 picture into the frame's planes.
void CopyPicture(const std::vector<uint8_t>& pic, int w, int h, AVFrame* in) {
  av_frame_make_writable(in);
  for (int y = 0; y < h; ++y) std::memcpy(in->data[0] + y * in->linesize[0], pic.data() + y * w, w);
  for (int y = 0; y < h / 2; ++y) {
    std::memcpy(in->data[1] + y * in->linesize[1], pic.data() + w * h + y * w / 2, w / 2);
    std::memcpy(in->data[2] + y * in->linesize[2], pic.data() + w * h * 5 / 4 + y * w / 2, w / 2);
  }
}

// Per frame, in ms: the whole of encode and decode, and each apart.
struct BareTimes {
  std::vector<double> total, encode, decode;
};

// libx264 (veryfast, zerolatency, baseline) and the h264 decoder, opened once: each Next encodes and
// decodes the next frame of the same moving picture the connections send and adds its times.
class BarePath {
 public:
  BarePath(int w, int h)
      : w_(w),
        h_(h),
        e_(OpenEncoder(w, h)),
        d_(OpenDecoder()),
        in_(NewPicture(w, h)),
        out_(av_frame_alloc()),
        pkt_(av_packet_alloc()),
        pic_(static_cast<size_t>(w) * h * 3 / 2) {}
  BarePath(const BarePath&) = delete;
  BarePath& operator=(const BarePath&) = delete;
  ~BarePath() {
    av_packet_free(&pkt_);
    av_frame_free(&in_);
    av_frame_free(&out_);
    avcodec_free_context(&e_);
    avcodec_free_context(&d_);
  }

  void Next(BareTimes* ms) {
    DrawFrame(pic_, w_, h_, n_);
    const int64_t t0 = NowUs();
    CopyPicture(pic_, w_, h_, in_);
    in_->pts = n_++;
    avcodec_send_frame(e_, in_);
    while (avcodec_receive_packet(e_, pkt_) == 0) {
      const int64_t t1 = NowUs();
      avcodec_send_packet(d_, pkt_);
      av_packet_unref(pkt_);
      while (avcodec_receive_frame(d_, out_) == 0) {
        const int64_t t2 = NowUs();
        ms->total.push_back(static_cast<double>(t2 - t0) / 1000.0);
        ms->encode.push_back(static_cast<double>(t1 - t0) / 1000.0);
        ms->decode.push_back(static_cast<double>(t2 - t1) / 1000.0);
        av_frame_unref(out_);
      }
    }
  }

 private:
  int w_, h_, n_ = 0;
  AVCodecContext* e_;
  AVCodecContext* d_;
  AVFrame* in_;
  AVFrame* out_;
  AVPacket* pkt_;
  std::vector<uint8_t> pic_;
};

// Latency of each frame through two connections, frames sent every 33 ms; with `bare`, the same
// number of frames through the bare path, in blocks of kBareBlock taking turns with the connections'
// (so that both meet the same load on a shared machine); with `stages`, where the time went.
constexpr int kBareBlock = 10;

std::vector<double> NodrixLatencies(int w, int h, int frames, BareTimes* bare, Stages* stages = nullptr) {
  std::vector<double> ms;
  Pair p;
  if (!p.Connect()) return ms;
  BarePath bare_path(w, h);
  std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
  std::map<int64_t, int64_t> sent_at;
  // The first frames open the encoder, the decoder and the decoding thread; they are sent and
  // waited for before the measured ones.
  const int warmup = 10;
  int bare_frames = 0;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < warmup + frames; ++i) {
    DrawFrame(pic, w, h, i);
    rtc::VideoFrame f{rtc::kPixelI420, w, h, i * 33, pic.data(), static_cast<int>(pic.size())};
    if (i >= warmup) sent_at[f.timestamp] = NowUs();
    p.a->SendVideoFrame(f, kSsrc);
    if (i + 1 == warmup) {
      {
        std::unique_lock<std::mutex> lock(p.sb.mu);
        p.sb.cv.wait_for(lock, std::chrono::seconds(5),
                         [&] { return p.sb.decoded >= static_cast<size_t>(warmup); });
      }
      if (stages) {
        MeanDecodeUs(*p.b);  // from here on
        benchstages::Recorder::Get().Start(kSsrc, Config().codecs.front().payload_type);
      }
      next = std::chrono::steady_clock::now();
    }
    next += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next);
    const int measured = i + 1 - warmup;
    if (!bare || measured <= 0 || (measured % kBareBlock != 0 && measured != frames)) continue;
    {
      // The block's frames are through before the bare path takes its turn.
      std::unique_lock<std::mutex> lock(p.sb.mu);
      p.sb.cv.wait_for(lock, std::chrono::seconds(1),
                       [&] { return p.sb.decoded >= static_cast<size_t>(i + 1); });
    }
    for (; bare_frames < measured; ++bare_frames) {
      bare_path.Next(bare);
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
    }
  }
  std::unique_lock<std::mutex> lock(p.sb.mu);
  p.sb.cv.wait_for(lock, std::chrono::seconds(5),
                   [&] { return p.sb.decoded >= static_cast<size_t>(warmup + frames); });
  for (const auto& kv : p.sb.decoded_at) {
    auto s = sent_at.find(kv.first);
    if (s != sent_at.end()) ms.push_back(static_cast<double>(kv.second - s->second) / 1000.0);
  }
  if (stages) {
    *stages = SplitIntoStages(benchstages::Recorder::Get().Stop(), sent_at, p.sb.decoded_at);
    lock.unlock();
    stages->decode_us = MeanDecodeUs(*p.b);
  }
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
      p.sb.cv.wait_for(lock, std::chrono::seconds(2),
                       [&] { return p.sb.decoded >= static_cast<size_t>(i + 1); });
      p.sb.decoded_at.clear();
      lock.unlock();
      if (i + 1 == std::min(1000, total)) at_1000 = ResidentKb();
    }
    at_end = ResidentKb();
  }
  state.counters["rss_after_1000_kb"] = static_cast<double>(at_1000);
  state.counters["rss_after_all_kb"] = static_cast<double>(at_end);
  state.counters["growth_pct"] =
      at_1000 ? 100.0 * static_cast<double>(at_end - at_1000) / static_cast<double>(at_1000) : 0;
  state.counters["frames"] = total;
}
BENCHMARK(BM_ResidentMemoryOverFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

// The stages, p50 over the frames: encoding (from SendVideoFrame until the encoded frame is queued
// for sending), payloading (out of the queue, into RTP packets: the packets before the last go all
// the way out meanwhile), the RTP session and SRTP of the sending side, the socket (from the sending
// connection's DTLS-SRTP element to the receiving one's socket reader), SRTP of the receiving side
// with its queue, the RTP session and jitter buffer, depayloading, and from the depayloader to
// OnDecodedFrame: the decoder's own time and the hand-off around it.
const struct {
  const char* counter;
  const char* from;
  const char* to;
} kStageGroups[] = {
    {"stage_encode_ms", "send", "queued"},
    {"stage_payload_ms", "queued", "rtph264pay"},
    {"stage_send_srtp_ms", "rtph264pay", "dtlssrtpenc"},
    {"stage_socket_ms", "dtlssrtpenc", "nicesrc"},
    {"stage_receive_srtp_ms", "nicesrc", "dtlssrtpdec"},
    {"stage_jitter_buffer_ms", "dtlssrtpdec", "rtpjitterbuffer"},
    {"stage_depay_ms", "rtpjitterbuffer", "rtph264depay"},
    {"stage_decode_handoff_ms", "rtph264depay", "decoded"},
    {"stages_total_ms", "send", "decoded"},
};

// The second process: the tracer's hooks cost every buffer and event of the process some time
// (nearly a millisecond a frame here), so the stages are timed apart from the latency itself. It
// writes one line: each group's p50, the bare encode's and decode's p50 in its own turns (so that the
// stages of encoding and decoding have their bare times from the same process), the mean time from
// the depayloader to OnDecodedFrame, the decoder's own mean over the same frames, the frames timed;
// with NODRIX_BENCH_STAGES set it lists every element on the way on stderr.
void StagesChild(int out, int w, int h, int frames) {
  benchstages::Install();
  Stages stages;
  BareTimes bare;
  NodrixLatencies(w, h, frames, &bare, &stages);
  std::string line;
  for (const auto& g : kStageGroups)
    line += std::to_string(Percentile(stages.Between(g.from, g.to), 0.5)) + " ";
  line +=
      std::to_string(Percentile(bare.encode, 0.5)) + " " + std::to_string(Percentile(bare.decode, 0.5)) + " ";
  const std::vector<double> after_depay = stages.Between("rtph264depay", "decoded");
  double sum = 0;
  for (double v : after_depay) sum += v;
  line += std::to_string(after_depay.empty() ? 0 : sum / static_cast<double>(after_depay.size())) + " ";
  WriteLine(out,
            line + std::to_string(stages.decode_us / 1000.0) + " " + std::to_string(stages.at_us.size()));
  if (!std::getenv("NODRIX_BENCH_STAGES")) return;
  for (size_t i = 0; i + 1 < stages.names.size(); ++i) {
    const auto ms = stages.Between(i, i + 1);
    std::fprintf(stderr, "%dx%d %2zu %-16s -> %-16s p50 %6.3f ms  p95 %6.3f ms\n", w, h, i,
                 stages.names[i].c_str(), stages.names[i + 1].c_str(), Percentile(ms, 0.5),
                 Percentile(ms, 0.95));
  }
}

// The stage counters from a second process; false when it timed nothing.
bool StageCounters(int w, int h, int frames, benchmark::State& state) {
  int from_child[2];
  if (pipe(from_child) != 0) return false;
  const pid_t pid =
      benchchild::Start(kSenderFlag, {kStagesMode, std::to_string(from_child[1]), std::to_string(w),
                                      std::to_string(h), std::to_string(frames)});
  close(from_child[1]);
  const std::string line = ReadLine(from_child[0]);
  close(from_child[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  std::istringstream in(line);
  std::vector<double> values;
  for (double v = 0; in >> v;) values.push_back(v);
  if (values.size() != std::size(kStageGroups) + 5 || values.back() == 0) return false;
  size_t at = 0;
  for (const auto& g : kStageGroups) state.counters[g.counter] = values[at++];
  state.counters["stage_bare_encode_ms"] = values[at++];
  state.counters["stage_bare_decode_ms"] = values[at++];
  const double after_depay_mean = values[at++];
  state.counters["stage_decoder_mean_ms"] = values[at++];
  // The hand-off around the decoder (the appsink, our copies, the wake-up of the stream's decoding
  // thread, the callback): a mean, as the decoder's own time is known only as one.
  state.counters["stage_handoff_mean_ms"] = after_depay_mean - state.counters["stage_decoder_mean_ms"];
  state.counters["stages_frames"] = values.back();
  return true;
}

void BM_SendToDecodedLatency(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int frames = EnvInt("NODRIX_BENCH_FRAMES", 90);
  std::vector<double> ours;
  BareTimes bare_times;
  bool staged = false;
  for (auto _ : state) {
    bare_times = {};
    ours = NodrixLatencies(w, h, frames, &bare_times);
    staged = StageCounters(w, h, frames, state);
  }
  const std::vector<double>& bare = bare_times.total;
  if (ours.size() < static_cast<size_t>(frames) * 9 / 10 || bare.empty() || !staged) {
    state.SkipWithError(staged ? "frames were lost" : "no stages timed");
    return;
  }
  state.counters["nodrix_p50_ms"] = Percentile(ours, 0.5);
  state.counters["nodrix_p95_ms"] = Percentile(ours, 0.95);
  state.counters["bare_p50_ms"] = Percentile(bare, 0.5);
  state.counters["bare_p95_ms"] = Percentile(bare, 0.95);
  state.counters["ratio_p50"] = Percentile(ours, 0.5) / Percentile(bare, 0.5);
  state.counters["ratio_p95"] = Percentile(ours, 0.95) / Percentile(bare, 0.95);
  state.counters["frames"] = static_cast<double>(ours.size());
  state.counters["bare_encode_p50_ms"] = Percentile(bare_times.encode, 0.5);
  state.counters["bare_decode_p50_ms"] = Percentile(bare_times.decode, 0.5);
}
BENCHMARK(BM_SendToDecodedLatency)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// --- CPU of one received stream -------------------------------------------------------------

// The sending process: offers one video track, then sends `seconds` of 1280x720 at 30 fps.
void SendingChild(int in, int out, int seconds) {
  Side side;
  auto pc = rtc::PeerConnectionInterface::CreatePeerConnection(Config(), &side, &side);
  pc->AddLocalTracks({{"video0", kSsrc, 1, "webrtc_group"}});
  rtc::SessionDescription offer;
  pc->CreateOffer(offer);
  WriteLine(out, Hex(offer.sdp));
  pc->SetRemoteDescription({"answer", Unhex(ReadLine(in))});
  {
    std::unique_lock<std::mutex> lock(side.mu);
    side.cv.wait_for(lock, std::chrono::seconds(10), [&] { return side.connected; });
  }
  ReadLine(in);  // "go"
  const int w = 1280, h = 720;
  std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < seconds * 30; ++i) {
    DrawFrame(pic, w, h, i);
    rtc::VideoFrame f{rtc::kPixelI420, w, h, i * 33, pic.data(), static_cast<int>(pic.size())};
    pc->SendVideoFrame(f, kSsrc);
    next += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next);
  }
  ReadLine(in);  // "done"
  pc->Close();
}

struct ReceivedCpu {
  double process = 0;  // CPU seconds of the whole process
  double own = 0;      // of the threads named like the program
  double library = 0;  // of the threads the libraries named
  size_t decoded = 0;
};

// CPU seconds this process spends receiving and decoding the child's stream, and frames decoded.
ReceivedCpu ReceivingCpu(int seconds) {
  int to_child[2], to_parent[2];
  if (pipe(to_child) != 0 || pipe(to_parent) != 0) return {};
  const pid_t pid = benchchild::Start(
      kSenderFlag, {std::to_string(to_child[0]), std::to_string(to_parent[1]), std::to_string(seconds)});
  ReceivedCpu result;
  {
    Side side;
    auto pc = rtc::PeerConnectionInterface::CreatePeerConnection(Config(), &side, &side);
    pc->SetRemoteDescription({"offer", Unhex(ReadLine(to_parent[0]))});
    rtc::SessionDescription answer;
    pc->CreateSdp(answer);
    WriteLine(to_child[1], Hex(answer.sdp));
    {
      std::unique_lock<std::mutex> lock(side.mu);
      side.cv.wait_for(lock, std::chrono::seconds(10), [&] { return side.connected; });
    }
    const double cpu0 = ProcessCpuSeconds();
    const ThreadCpu threads0 = ThreadCpuNow();
    WriteLine(to_child[1], "go");
    {
      std::unique_lock<std::mutex> lock(side.mu);
      side.cv.wait_for(lock, std::chrono::seconds(seconds + 5),
                       [&] { return side.decoded >= static_cast<size_t>(seconds * 30); });
      result.decoded = side.decoded;
    }
    result.process = ProcessCpuSeconds() - cpu0;
    const ThreadCpu threads1 = ThreadCpuNow();
    result.own = Spent(threads0.own, threads1.own);
    result.library = Spent(threads0.library, threads1.library);
    if (std::getenv("NODRIX_BENCH_THREADS")) PrintThreads(threads0, threads1, seconds);
    WriteLine(to_child[1], "done");
    pc->Close();
  }
  waitpid(pid, nullptr, 0);
  for (int f : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(f);
  return result;
}

// CPU seconds libavcodec's h264 decoder alone spends on the same stream (encoded beforehand by
// libx264 with the settings above), one frame every 33 ms.
double BareDecodeCpu(int seconds) {
  const int w = 1280, h = 720;
  AVCodecContext* e = OpenEncoder(w, h);
  AVFrame* in = NewPicture(w, h);
  AVPacket* pkt = av_packet_alloc();
  std::vector<AVPacket*> packets;
  std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
  for (int i = 0; i < seconds * 30; ++i) {
    DrawFrame(pic, w, h, i);
    CopyPicture(pic, w, h, in);
    in->pts = i;
    avcodec_send_frame(e, in);
    while (avcodec_receive_packet(e, pkt) == 0) packets.push_back(av_packet_clone(pkt));
  }
  avcodec_free_context(&e);
  av_frame_free(&in);
  AVCodecContext* d = OpenDecoder();
  AVFrame* out = av_frame_alloc();
  const double cpu0 = ProcessCpuSeconds();
  auto next = std::chrono::steady_clock::now();
  for (AVPacket* p : packets) {
    avcodec_send_packet(d, p);
    while (avcodec_receive_frame(d, out) == 0) av_frame_unref(out);
    next += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next);
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  for (AVPacket* p : packets) av_packet_free(&p);
  av_packet_free(&pkt);
  av_frame_free(&out);
  avcodec_free_context(&d);
  return cpu;
}

void BM_ReceivedStreamCpu(benchmark::State& state) {
  const int seconds = EnvInt("NODRIX_BENCH_CPU_SECONDS", 10);
  double bare = 0;
  ReceivedCpu ours;
  for (auto _ : state) {
    bare = BareDecodeCpu(seconds);
    ours = ReceivingCpu(seconds);
  }
  if (ours.decoded < static_cast<size_t>(seconds * 30) * 9 / 10 || bare <= 0) {
    state.SkipWithError("frames were lost");
    return;
  }
  // Per second of stream: the share of one core.
  state.counters["nodrix_cpu_pct"] = 100.0 * ours.process / seconds;
  state.counters["bare_decode_cpu_pct"] = 100.0 * bare / seconds;
  state.counters["ratio"] = ours.process / bare;
  // The split: decoding with our threads around it, and the libraries' transport threads.
  state.counters["own_threads_cpu_pct"] = 100.0 * ours.own / seconds;
  state.counters["own_threads_ratio"] = ours.own / bare;
  state.counters["library_threads_cpu_pct"] = 100.0 * ours.library / seconds;
  state.counters["frames"] = static_cast<double>(ours.decoded);
}
BENCHMARK(BM_ReceivedStreamCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- connect and close ------------------------------------------------------------------------

struct Footprint {
  size_t threads = 0, fds = 0;
  size_t heap_kb = 0;
};

Footprint Now() {
  Footprint f;
  f.threads = EntriesIn("/proc/self/task");
  f.fds = EntriesIn("/proc/self/fd");
  f.heap_kb = mallinfo2().uordblks / 1024;
  return f;
}

// One cycle: connect a pair with a data channel, send 30 small frames and a message, close.
bool Cycle() {
  Pair p;
  if (!p.Connect(true)) return false;
  if (p.a->SendData("reliableDatachannel", "cycle", 5, {}) != 0) return false;
  std::vector<uint8_t> pic(320 * 180 * 3 / 2);
  for (int i = 0; i < 30; ++i) {
    DrawFrame(pic, 320, 180, i);
    rtc::VideoFrame f{rtc::kPixelI420, 320, 180, i * 33, pic.data(), static_cast<int>(pic.size())};
    p.a->SendVideoFrame(f, kSsrc);
  }
  std::unique_lock<std::mutex> lock(p.sb.mu);
  return p.sb.cv.wait_for(lock, std::chrono::seconds(5), [&] { return p.sb.decoded >= 20; });
}

// The footprint before, after the first, the tenth, the middle and the last of `cycles` cycles.
struct CycleRun {
  bool ok = true;
  Footprint before, first, tenth, half, last;
};

CycleRun RunCycles(int cycles) {
  CycleRun r;
  r.before = Now();
  for (int i = 0; i < cycles && r.ok; ++i) {
    r.ok = Cycle();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // threads that end after Close
    if (i == 0) r.first = Now();
    if (i == 9) r.tenth = Now();
    if (i + 1 == (cycles + 1) / 2) r.half = Now();
  }
  r.last = Now();
  return r;
}

double PerCycleSecondHalf(const CycleRun& r, int cycles) {
  const int second_half = cycles - (cycles + 1) / 2;
  return second_half > 0
             ? (static_cast<double>(r.last.heap_kb) - static_cast<double>(r.half.heap_kb)) / second_half
             : 0;
}

// The second process of the uncached run: the cycles, then "heap after 1, middle, last" or "failed".
void CyclesChild(int out, int cycles) {
  const CycleRun r = RunCycles(cycles);
  WriteLine(out, r.ok ? std::to_string(r.first.heap_kb) + " " + std::to_string(r.half.heap_kb) + " " +
                            std::to_string(r.last.heap_kb)
                      : "failed");
}

// The same cycles in a second process whose allocators keep nothing for reuse (GLib's slice
// allocator off, glibc's per-thread caches empty): its heap is what is really held.
bool UncachedCycles(int cycles, CycleRun* r) {
  int from_child[2];
  if (pipe(from_child) != 0) return false;
  setenv("G_SLICE", "always-malloc", 1);
  setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
  const pid_t pid =
      benchchild::Start(kSenderFlag, {kCyclesMode, std::to_string(from_child[1]), std::to_string(cycles)});
  unsetenv("G_SLICE");
  unsetenv("GLIBC_TUNABLES");
  close(from_child[1]);
  const std::string line = ReadLine(from_child[0]);
  close(from_child[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  size_t first = 0, half = 0, last = 0;
  if (std::sscanf(line.c_str(), "%zu %zu %zu", &first, &half, &last) != 3) return false;
  r->first.heap_kb = first;
  r->half.heap_kb = half;
  r->last.heap_kb = last;
  return true;
}

void BM_TwentyConnectCloseCycles(benchmark::State& state) {
  const int cycles = EnvInt("NODRIX_BENCH_CYCLES", 20);
  CycleRun r, uncached;
  bool uncached_ok = false;
  for (auto _ : state) {
    r = RunCycles(cycles);
    if (r.ok) uncached_ok = UncachedCycles(cycles, &uncached);
  }
  if (!r.ok || !uncached_ok) {
    state.SkipWithError("a cycle did not connect or deliver");
    return;
  }
  state.counters["threads_before"] = static_cast<double>(r.before.threads);
  state.counters["threads_after_1"] = static_cast<double>(r.first.threads);
  state.counters["threads_after_last"] = static_cast<double>(r.last.threads);
  state.counters["fds_before"] = static_cast<double>(r.before.fds);
  state.counters["fds_after_1"] = static_cast<double>(r.first.fds);
  state.counters["fds_after_last"] = static_cast<double>(r.last.fds);
  state.counters["heap_kb_after_1"] = static_cast<double>(r.first.heap_kb);
  state.counters["heap_kb_after_10"] = static_cast<double>(r.tenth.heap_kb);
  state.counters["heap_kb_after_last"] = static_cast<double>(r.last.heap_kb);
  state.counters["heap_kb_per_cycle_second_half"] = PerCycleSecondHalf(r, cycles);
  // Without the allocators' caches: the leak figure.
  state.counters["uncached_heap_kb_after_1"] = static_cast<double>(uncached.first.heap_kb);
  state.counters["uncached_heap_kb_after_last"] = static_cast<double>(uncached.last.heap_kb);
  state.counters["uncached_heap_kb_per_cycle_second_half"] = PerCycleSecondHalf(uncached, cycles);
  state.counters["cycles"] = cycles;
}
BENCHMARK(BM_TwentyConnectCloseCycles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return benchchild::Main(argc, argv, kSenderFlag, [](const std::vector<std::string>& args) {
    if (args.at(0) == kCyclesMode)
      return CyclesChild(std::atoi(args.at(1).c_str()), std::atoi(args.at(2).c_str()));
    if (args.at(0) == kStagesMode) {
      return StagesChild(std::atoi(args.at(1).c_str()), std::atoi(args.at(2).c_str()),
                         std::atoi(args.at(3).c_str()), std::atoi(args.at(4).c_str()));
    }
    SendingChild(std::atoi(args.at(0).c_str()), std::atoi(args.at(1).c_str()), std::atoi(args.at(2).c_str()));
  });
}
