// Latency of 1280x720 H.264 frames from one peer-to-peer engine's SendExternalVideoPacket to the
// other's onRemoteVideoFrame (two engines of this process in one room of the room server,
// connected directly), beside a bare pair of nodrix connections doing the same: SendEncodedPacket
// of the same packets to OnDecodedFrame. The packets are encoded once with libx264 (zero
// latency, baseline, a key frame every 30) and sent at 30 fps to both, the two paths half a frame
// apart. The counters give p50 and p95 of each (ms) and our ratio to the bare pair.
//
// The room server: KELO_ROOM_PORT of the environment (testbed.py run ... -- this program), else a
// testbed of its own started with testbed/testbed.py. P2P_BENCH_FRAMES (default 90) and
// P2P_BENCH_ROUNDS (default 3) change the lengths.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "IMediaEngine.h"
#include "IMediaObserver.h"
#include "rtc/peer_connection_interface.h"
#include "strova_api.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1280, kHeight = 720, kWarmup = 10;
constexpr uint32_t kSsrc = 1000;

int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

struct Unit {
  std::vector<uint8_t> data;
  bool key;
};

// frames access units of a moving 1280x720 picture.
std::vector<Unit> encodeClip(int frames) {
  std::vector<Unit> units;
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return units;
  AVCodecContext* e = avcodec_alloc_context3(codec);
  e->width = kWidth;
  e->height = kHeight;
  e->pix_fmt = AV_PIX_FMT_YUV420P;
  e->time_base = {1, 30};
  e->framerate = {30, 1};
  e->bit_rate = 3000000;
  e->gop_size = 30;
  e->max_b_frames = 0;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "veryfast", 0);
  av_dict_set(&options, "tune", "zerolatency", 0);
  av_dict_set(&options, "profile", "baseline", 0);
  av_dict_set(&options, "x264-params", "scenecut=0:repeat-headers=1", 0);
  const bool opened = avcodec_open2(e, codec, &options) == 0;
  av_dict_free(&options);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = kWidth;
  frame->height = kHeight;
  AVPacket* pkt = av_packet_alloc();
  if (opened && av_frame_get_buffer(frame, 0) == 0) {
    for (int n = 0; n < frames; ++n) {
      av_frame_make_writable(frame);
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x)
          frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>((x + y + n * 6) & 0xff);
      }
      for (int y = 0; y < kHeight / 2; ++y) {
        std::memset(frame->data[1] + y * frame->linesize[1], 96 + (y + n) % 64, kWidth / 2);
        std::memset(frame->data[2] + y * frame->linesize[2], 160 - (y % 64), kWidth / 2);
      }
      frame->pts = n;
      avcodec_send_frame(e, frame);
      while (avcodec_receive_packet(e, pkt) == 0) {
        units.push_back(
            {std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt);
      }
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&e);
  return units;
}

// Arrival times of decoded frames by their timestamp (ms).
struct Arrivals {
  void add(int64_t timestamp) {
    const int64_t now = nowUs();
    std::lock_guard<std::mutex> lock(mutex);
    at.emplace(timestamp, now);
    cond.notify_all();
  }
  bool waitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, limit, [&] { return at.size() >= count; });
  }
  std::mutex mutex;
  std::condition_variable cond;
  std::map<int64_t, int64_t> at;
};

// One latency sample per path: frame timestamp (ms) -> time sent (us).
struct Path {
  Arrivals* arrivals;
  std::map<int64_t, int64_t> sentAt;
  // The latencies of the frames sent (ms), once all have arrived or five seconds have passed.
  std::vector<double> collect(size_t sent) {
    arrivals->waitFor(sent, std::chrono::seconds(5));
    std::vector<double> ms;
    std::lock_guard<std::mutex> lock(arrivals->mutex);
    for (const auto& [timestamp, at] : sentAt) {
      auto it = arrivals->at.find(timestamp);
      if (it != arrivals->at.end()) ms.push_back(static_cast<double>(it->second - at) / 1000.0);
    }
    arrivals->at.clear();
    sentAt.clear();
    return ms;
  }
};

// Sends each unit at 30 fps on both paths, the bare one at the frame's start and ours half a
// frame later, so both run under the same load without decoding at the same moment. The frames
// after the warm-up are measured. Timestamps start at base so that rounds never repeat them.
template <typename SendBare, typename SendOurs>
void paced(const std::vector<Unit>& units, int64_t base, Path& bare, SendBare&& sendBare, Path& ours,
           SendOurs&& sendOurs) {
  auto next = Clock::now();
  for (size_t i = 0; i < units.size(); ++i) {
    const int64_t timestamp = base + static_cast<int64_t>(i) * 33;
    const bool measured = i >= static_cast<size_t>(kWarmup);
    if (measured) bare.sentAt[timestamp] = nowUs();
    sendBare(units[i], timestamp);
    std::this_thread::sleep_until(next + std::chrono::microseconds(16667));
    if (measured) ours.sentAt[timestamp] = nowUs();
    sendOurs(units[i], timestamp);
    next += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next);
  }
}

// --- the bare pair ------------------------------------------------------------------------------

class BareSide : public rtc::PeerConnectionObserver, public rtc::Receiver {
 public:
  void OnTrack(const rtc::TrackInfo&, const rtc::CodecInfo&) override {}
  void OnConnectionStateChange(int s) override {
    if (s == rtc::kConnectionConnected) connected = true;
  }
  void OnRequestPLI(uint32_t) override {}
  void OnBitrateEstimateChanged(int) override {}
  void ReceivedDataMessage(const std::string&, const uint8_t*, uint32_t) override {}
  void OnDataChannelSendThreshold(uint32_t, uint32_t) override {}
  void OnLocalAddressChanged(const rtc::LocalAddress&) override {}
  void OnReceivedFrame(uint32_t, rtc::EncodedFrame&) override {}
  int OnDecodedFrame(uint32_t, const rtc::DecodedFrame& f) override {
    arrivals.add(f.rtp_timestamp / 90);
    return 0;
  }
  std::atomic<bool> connected{false};
  Arrivals arrivals;
};

struct BarePair {
  BareSide sender, receiver;
  std::unique_ptr<rtc::PeerConnectionInterface> a, b;
  bool connect() {
    rtc::Configuration config;
    config.transport_addresses.push_back({1, 0, "127.0.0.1"});
    rtc::CodecInfo video;
    video.kind = 1;
    video.payload_type = 119;
    video.param = 1;
    video.clock_rate = 90000;
    config.codecs.push_back(video);
    a = rtc::PeerConnectionInterface::CreatePeerConnection(config, &sender, &sender);
    b = rtc::PeerConnectionInterface::CreatePeerConnection(config, &receiver, &receiver);
    if (!a || !b) return false;
    a->AddLocalTracks({{"video0", kSsrc, 1, "webrtc_group"}});
    rtc::SessionDescription offer, answer;
    if (a->CreateOffer(offer) != 0 || b->SetRemoteDescription(offer) != 0 || b->CreateSdp(answer) != 0 ||
        a->SetRemoteDescription(answer) != 0) {
      return false;
    }
    for (int i = 0; i < 1000 && !sender.connected.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return sender.connected.load();
  }
  ~BarePair() {
    if (a) a->Close();
    if (b) b->Close();
  }
};

// --- the two engines ----------------------------------------------------------------------------

class Watcher : public IMediaObserver {
 public:
  void onJoined(const char*, bool success, void*) override {
    if (success) joined = true;
  }
  void onPeerConnectionState(const char*, PeerState state, void*) override {
    if (state == kPeerStateConnected) connected = true;
  }
  void onRemoteVideoFrame(const char*, const VideoFrame& frame, const char*, void*) override {
    arrivals.add(frame.timestamp);
  }
  std::atomic<bool> joined{false};
  std::atomic<bool> connected{false};
  Arrivals arrivals;
};

bool waitUntil(const std::atomic<bool>& flag) {
  for (int i = 0; i < 1500 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag.load();
}

struct EnginePair {
  Watcher watchA, watchB;
  quvix::IMediaEngine* a = nullptr;
  quvix::IMediaEngine* b = nullptr;
  bool connect(const std::string& url) {
    a = CreateStrovaEngineP2P(0, 0);
    b = CreateStrovaEngineP2P(0, 0);
    a->RegisterMediaObserver(&watchA, nullptr);
    b->RegisterMediaObserver(&watchB, nullptr);
    const std::string room = "bench-p2p-" + std::to_string(nowUs());
    for (auto [engine, user] : {std::make_pair(a, "bench-a"), std::make_pair(b, "bench-b")}) {
      engine->SetSignalUrls(url.c_str());
      engine->Join(7, room.c_str(), user, "s", 0, false, nullptr);
    }
    if (!waitUntil(watchA.joined) || !waitUntil(watchB.joined)) return false;
    if (b->CreateLocalMediaChannel("cam0", kMediaChannelVideo, true, 0) != 0) return false;
    a->Connect2Peer("bench-b");
    return waitUntil(watchA.connected) && waitUntil(watchB.connected);
  }
  ~EnginePair() {
    if (a != nullptr) DestroyStrovaEngine(a);
    if (b != nullptr) DestroyStrovaEngine(b);
  }
};

// --- the room server ----------------------------------------------------------------------------

// KELO_ROOM_PORT of the environment, or a testbed of this program's own (stopped at exit).
struct RoomServer {
  RoomServer() {
    if (const char* port = std::getenv("KELO_ROOM_PORT")) {
      url = std::string("http://127.0.0.1:") + port;
      return;
    }
    char folder[] = "/tmp/p2p-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    dir = folder;
    if (std::system(command("up", "--peers room >/dev/null 2>&1").c_str()) != 0) return;
    std::ifstream env(dir + "/testbed.env");
    for (std::string line; std::getline(env, line);) {
      if (line.rfind("KELO_ROOM_PORT=", 0) == 0) url = "http://127.0.0.1:" + line.substr(15);
    }
  }
  ~RoomServer() {
    if (dir.empty()) return;
    std::system(command("down", ">/dev/null 2>&1").c_str());
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  std::string command(const std::string& verb, const std::string& rest) const {
    return "python3 '" KELO_SOURCE_DIR "/testbed/testbed.py' " + verb + " --dir '" + dir + "' " + rest;
  }
  std::string dir;
  std::string url;
};

void BM_ReceivedMediaLatency(benchmark::State& state) {
  RtcSetLogLevel(4);  // errors only: the path is measured, not its log lines
  RtcSetDefaultTurnRelay("127.0.0.1", 9922, "benchuser", "benchsecret");
  const int frames = envInt("P2P_BENCH_FRAMES", 90);
  const int rounds = envInt("P2P_BENCH_ROUNDS", 3);
  const std::vector<Unit> units = encodeClip(kWarmup + frames);
  if (units.size() != static_cast<size_t>(kWarmup + frames) || !units.front().key) {
    state.SkipWithError("libx264 did not encode the clip");
    return;
  }
  RoomServer room;
  if (room.url.empty()) {
    state.SkipWithError("no room server");
    return;
  }
  std::vector<double> ours, bare;
  for (auto _ : state) {
    BarePair pair;
    EnginePair engines;
    if (!pair.connect() || !engines.connect(room.url)) {
      state.SkipWithError("a connection did not come up");
      return;
    }
    for (int round = 0; round < rounds; ++round) {
      Path barePath{&pair.receiver.arrivals, {}};
      Path ourPath{&engines.watchA.arrivals, {}};
      paced(
          units, round * 100000, barePath,
          [&](const Unit& u, int64_t timestamp) {
            rtc::EncodedFrame f{1, u.key, const_cast<uint8_t*>(u.data.data()),
                                static_cast<int32_t>(u.data.size()), timestamp};
            pair.a->SendEncodedPacket(kSsrc, f);
          },
          ourPath,
          [&](const Unit& u, int64_t timestamp) {
            MediaPacket packet{
                const_cast<uint8_t*>(u.data.data()), u.data.size(), u.key, timestamp, 0, kCodecH264, 0};
            engines.b->SendExternalVideoPacket(packet, "cam0");
          });
      for (double ms : barePath.collect(units.size())) bare.push_back(ms);
      for (double ms : ourPath.collect(units.size())) ours.push_back(ms);
    }
  }
  const size_t expected = static_cast<size_t>(frames) * static_cast<size_t>(rounds);
  if (ours.size() < expected * 9 / 10 || bare.size() < expected * 9 / 10) {
    state.SkipWithError("frames were lost");
    return;
  }
  state.counters["p2p_p50_ms"] = percentile(ours, 0.5);
  state.counters["p2p_p95_ms"] = percentile(ours, 0.95);
  state.counters["bare_p50_ms"] = percentile(bare, 0.5);
  state.counters["bare_p95_ms"] = percentile(bare, 0.95);
  state.counters["ratio_p50"] = percentile(ours, 0.5) / percentile(bare, 0.5);
  state.counters["ratio_p95"] = percentile(ours, 0.95) / percentile(bare, 0.95);
  state.counters["frames"] = static_cast<double>(ours.size());
}
BENCHMARK(BM_ReceivedMediaLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
