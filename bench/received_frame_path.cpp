// Received video from the receive side to the application's frame callback, beside bare libavcodec
// decoding plus the same libyuv work on the same access units, alternated unit by unit in one run.
//
// The fixtures are made at start with the ffmpeg CLI, as the gateway simulator makes its clip: H.264
// constrained baseline, 30 fps, no B-frames, a key frame every 30 frames, 3 s, at 1280x720 and at
// 1920x1080. Each access unit goes through both sides, in turns (even units ours first, odd units
// the bare side first), each side with its own decoder:
//
// ours   The unit as the peer connection's receive path hands it to the engine: the receiving
//        stream's OnReceivedFrame (encoded packet: timeline, adapter, manager's recorder and
//        encoded-frame path), then nodrix's own decoder class (libavcodec, one thread, low delay,
//        the picture copied into contiguous I420), whose picture goes to the stream's
//        OnDecodedFrame: engine observer, adapter, manager (latency and its posted tasks, lag
//        measurement task, first size, session check, the frame tail: RenderResize into the
//        window's buffer for a frame of another size, ConvertFrameFormat to BGRA) and the
//        application's frame callback, on the measuring thread as on the decoding thread; each
//        frame along its window's route (the gateway's routes in the adapter's engine record,
//        the slot's route in peer-to-peer mode).
//        Server mode: a RemoteStream on the engine that the server adapter (KeloRemoteImplServer)
//        made for the gateway in KeloManagerServer's registry. Peer-to-peer mode: the P2PStream of
//        the slot engine of KeloManager, bound to the gateway stream by ConnectPeer. Not included:
//        the network, the connection's delivery copy and its hop to the decoding thread (the
//        connection's part, which a bare decoder fed by the same connection would pay as well).
//        The application registers the frame callback only (no encoded-frame callback). The ids
//        are 18 (gateway) and 36 (session) characters long: longer than std::string keeps
//        without allocating, as real ones are.
// bare   avcodec_send_packet / avcodec_receive_frame with the same decoder settings, then
//        libyuv's I420ToBGRA from the decoder's planes into a buffer; for a frame larger than the
//        window's first size, libyuv's I420Scale (no filter) to 1280x720 first, as the window does.
//
// The window's first frame is 1280x720 in every case (the warm-up feeds the 1280x720 clip first),
// so the 1920x1080 cases are scaled to it, as a window is after the gateway switches size. The
// gateway's clock offsets are set, so the latency work runs per frame as in a live session.
//
// Counters: ours_ms and bare_ms per frame and ratio = ours / bare (the median of the rounds' ratios,
// with ratio_min and ratio_max; goal at most 1.05 at 1280x720); sdk_ms (ours without the decoder:
// stream, adapter, manager, conversion and callback) beside bare_yuv_ms (the bare side's libyuv
// calls); sdk_allocs (allocations per frame on the measuring thread in the stream, adapter and
// manager: from the unit's entry to the frame callback, the decoder's own left out; goal at most
// 1), dec_allocs and bare_dec_allocs (the decoder's, ours and bare).
// RFP_ROUNDS (default 7) sets the rounds; RFP_TRACE_ALLOCS=1 prints the call stacks of the SDK's
// allocations of one measured frame per case; RFP_GATEWAY_ID replaces the gateway id.
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "common/clock_helpers.h"
#include "engine/MediaEngine.h"
#include "manager/p2p/kelo_manager.h"
#include "manager/server/kelo_manager_server.h"
#include "remote/kelo_remote_impl_server.h"
#include "stream/P2PStream.h"
#include "stream/RemoteStream.h"
#include "video_codec.h"

// --- allocation counting ------------------------------------------------------------------------
// Every malloc-family call of the measuring thread is counted under the phase it falls in. Sanitizer
// builds keep their own allocator and count nothing.
namespace allocs {

enum Phase { kNone, kOursReceive, kOursDecoder, kOursDelivery, kBareDecoder, kBareConvert, kPhases };
thread_local int phase = kNone;
thread_local uint64_t counts[kPhases];
thread_local bool trace = false;

inline void Note() {
  if (phase == kNone) return;
  ++counts[phase];
  if (trace && (phase == kOursReceive || phase == kOursDelivery)) {
    const int was = phase;
    phase = kNone;
    void* frames[24];
    const int n = backtrace(frames, 24);
    static const char kRule[] = "--- allocation\n";
    (void)!write(2, kRule, sizeof(kRule) - 1);
    backtrace_symbols_fd(frames + 1, n - 1, 2);
    phase = was;
  }
}

// Counts the calls of fn under phase p.
template <typename Fn>
void Under(int p, Fn&& fn) {
  const int was = phase;
  phase = p;
  fn();
  phase = was;
}

}  // namespace allocs

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RFP_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define RFP_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef RFP_COUNTS_ALLOCATIONS
#define RFP_COUNTS_ALLOCATIONS 1
#endif

#if RFP_COUNTS_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* ptr);

void* malloc(size_t size) {
  allocs::Note();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  allocs::Note();
  return __libc_calloc(count, size);
}
void* realloc(void* ptr, size_t size) {
  allocs::Note();
  return __libc_realloc(ptr, size);
}
void free(void* ptr) { __libc_free(ptr); }
void* memalign(size_t alignment, size_t size) {
  allocs::Note();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  allocs::Note();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  allocs::Note();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWindowWidth = 1280, kWindowHeight = 720;
constexpr int kClipSeconds = 3;
constexpr uint32_t kSsrc = 1000;
constexpr int64_t kGatewayLagMs = 3000;  // the gateway's clock runs this far behind
constexpr int64_t kTransitMs = 80;       // the frames' age when they arrive
const char kDevice[] = "bench-operator-0001";
const char kSession[] = "3f2b8c1e-9d4a-4e7b-8a6c-2f1d0e9b7c5a";
const char kChannel[] = "track_video0";

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// RFP_GATEWAY_ID, else an id of 18 characters.
const std::string& GatewayId() {
  static const std::string id =
      std::getenv("RFP_GATEWAY_ID") ? std::getenv("RFP_GATEWAY_ID") : "bench-gateway-0001";
  return id;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// --- the fixtures -------------------------------------------------------------------------------

struct Unit {
  std::vector<uint8_t> bytes;  // the access unit, then nodrix::kDecoderPadding zero bytes
  size_t size = 0;
  bool key = false;
};

struct Clip {
  std::vector<Unit> units;
  int width = 0, height = 0;
};

// The access units of an ffmpeg-made clip of the given size.
Clip MakeClip(const std::string& dir, int width, int height) {
  Clip clip;
  clip.width = width;
  clip.height = height;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string path = dir + "/clip_" + size + ".h264";
  const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
                              ":rate=30 -t " + std::to_string(kClipSeconds) +
                              " -c:v libx264 -profile:v baseline -bf 0 -g 30 -keyint_min 30 -sc_threshold 0"
                              " -pix_fmt yuv420p -preset ultrafast -x264-params repeat-headers=1 -f h264 '" +
                              path + "'";
  if (std::system(command.c_str()) != 0) return clip;
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return clip;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(input, pkt) >= 0) {
    Unit u;
    u.size = static_cast<size_t>(pkt->size);
    u.bytes.assign(pkt->data, pkt->data + pkt->size);
    u.bytes.resize(u.size + nodrix::kDecoderPadding, 0);
    u.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    clip.units.push_back(std::move(u));
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&input);
  return clip;
}

struct TempDir {
  TempDir() {
    char name[] = "/tmp/received-frame-path-XXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string path;
};

struct Fixtures {
  Fixtures() : hd(MakeClip(dir.path, 1280, 720)), full_hd(MakeClip(dir.path, 1920, 1080)) {}
  bool ok() const {
    return !hd.units.empty() && !full_hd.units.empty() && hd.units[0].key && full_hd.units[0].key;
  }
  TempDir dir;
  Clip hd, full_hd;
};

const Fixtures& TheFixtures() {
  static const Fixtures fixtures;
  return fixtures;
}

// --- the application ----------------------------------------------------------------------------

struct Application {
  static void OnFrame(void* user, const char*, int32_t, int32_t, const unsigned char* data, int32_t w,
                      int32_t h, int64_t) {
    auto* self = static_cast<Application*>(user);
    ++self->frames;
    if (data == nullptr || w != kWindowWidth || h != kWindowHeight) ++self->wrong;
    benchmark::DoNotOptimize(data);
  }
  int64_t frames = 0;
  int64_t wrong = 0;
};

// --- the bare side ------------------------------------------------------------------------------

class BareSide {
 public:
  BareSide()
      : scaled_(static_cast<size_t>(kWindowWidth) * kWindowHeight * 3 / 2),
        out_(static_cast<size_t>(kWindowWidth) * kWindowHeight * 4) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~BareSide() {
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }
  bool ok() const { return ok_; }

  // Time spent in libyuv (scaling and conversion), not in the decoder.
  Clock::duration convert_time{};

  void Run(const Unit& unit) {
    allocs::phase = allocs::kBareDecoder;
    packet_->data = const_cast<uint8_t*>(unit.bytes.data());
    packet_->size = static_cast<int>(unit.size);
    if (avcodec_send_packet(ctx_, packet_) == 0) {
      while (avcodec_receive_frame(ctx_, frame_) == 0) {
        const auto c0 = Clock::now();
        allocs::Under(allocs::kBareConvert, [&] { Convert(frame_); });
        convert_time += Clock::now() - c0;
        av_frame_unref(frame_);
      }
    }
    packet_->data = nullptr;
    packet_->size = 0;
    allocs::phase = allocs::kNone;
  }

 private:
  void Convert(const AVFrame* f) {
    const uint8_t* y = f->data[0];
    const uint8_t* u = f->data[1];
    const uint8_t* v = f->data[2];
    int sy = f->linesize[0], su = f->linesize[1], sv = f->linesize[2];
    if (f->width != kWindowWidth || f->height != kWindowHeight) {
      const int n = kWindowWidth * kWindowHeight;
      uint8_t* dst = scaled_.data();
      libyuv::I420Scale(y, sy, u, su, v, sv, f->width & ~1, f->height & ~1, dst, kWindowWidth, dst + n,
                        kWindowWidth / 2, dst + n * 5 / 4, kWindowWidth / 2, kWindowWidth, kWindowHeight,
                        libyuv::kFilterNone);
      y = dst;
      u = dst + n;
      v = dst + n * 5 / 4;
      sy = kWindowWidth;
      su = sv = kWindowWidth / 2;
    }
    libyuv::I420ToBGRA(y, sy, u, su, v, sv, out_.data(), kWindowWidth * 4, kWindowWidth, kWindowHeight);
    benchmark::DoNotOptimize(out_.data());
  }

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool ok_ = false;
  std::vector<uint8_t> scaled_;
  std::vector<uint8_t> out_;
};

// --- our side -----------------------------------------------------------------------------------

// The receive side of one engine stream: units in as the connection hands them over, decoded by
// nodrix's decoder, pictures out to the stream.
class StreamFeed {
 public:
  explicit StreamFeed(strova::BaseStream* stream) : stream_(stream) {
    std::string error;
    ok_ = decoder_.Open(0, &error);
  }
  bool ok() const { return ok_; }

  // Time spent in the stream, adapter, manager and frame callback (not in the decoder).
  Clock::duration sdk_time{};

  // One unit captured kTransitMs ago on the gateway's clock.
  void Run(const Unit& unit) {
    const int64_t captured = GetSteadyTimeMs() - kGatewayLagMs - kTransitMs;
    const auto rtp = static_cast<uint32_t>(static_cast<uint64_t>(captured) * 90);
    allocs::phase = allocs::kOursReceive;
    rtc::EncodedFrame encoded;
    encoded.kind = 1;
    encoded.key_frame = unit.key;
    encoded.data = const_cast<uint8_t*>(unit.bytes.data());
    encoded.size = static_cast<int32_t>(unit.size);
    encoded.timestamp = captured;
    encoded.codec = 0;
    encoded.rtp_timestamp = rtp;
    const auto r0 = Clock::now();
    stream_->OnReceivedFrame(kSsrc, encoded);
    sdk_time += Clock::now() - r0;
    allocs::phase = allocs::kOursDecoder;
    decoder_.Decode(unit.bytes.data(), unit.size, captured,
                    [&](const uint8_t* i420, int width, int height, int64_t) {
                      rtc::DecodedFrame frame;
                      frame.pixel_format = rtc::kPixelI420;
                      frame.width = width;
                      frame.height = height;
                      frame.time = captured;
                      frame.rtp_timestamp = rtp;
                      frame.data = i420;
                      const auto d0 = Clock::now();
                      allocs::Under(allocs::kOursDelivery, [&] { stream_->OnDecodedFrame(kSsrc, frame); });
                      sdk_time += Clock::now() - d0;
                    });
    allocs::phase = allocs::kNone;
  }

 private:
  strova::BaseStream* stream_;
  nodrix::VideoDecoder decoder_;
  bool ok_ = false;
};

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

std::string Text(std::initializer_list<std::pair<const char*, int64_t>> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    out += (out.size() > 1 ? "," : "") + std::string("\"") + key + "\":" + std::to_string(value);
  }
  return out + "}";
}

InitConfig BaseConfig(int32_t port) {
  InitConfig config;
  config.device_id = kDevice;
  config.rtc_server_ip = "127.0.0.1";
  config.rtc_server_port = port;
  config.max_streams = 1;
  return config;
}

// A manager with the application's frame callback (BGRA, as a display would take it) and the
// engine stream that the feed hands the units to.
template <typename Manager, typename Stream>
class ManagerPath {
 public:
  ManagerPath(const ManagerPath&) = delete;
  ManagerPath& operator=(const ManagerPath&) = delete;
  ~ManagerPath() {
    feed_.reset();
    stream_.reset();
    manager_->Destroy();
  }
  bool ok() const { return feed_ && feed_->ok(); }
  void Run(const Unit& unit) { feed_->Run(unit); }
  Clock::duration sdk_time() const { return feed_->sdk_time; }

  Application app;

 protected:
  ManagerPath() = default;
  bool Init(const InitConfig& config) {
    if (manager_->InitJson(kDevice, config) != 1) return false;
    manager_->SetFrameOutput(&app, &Application::OnFrame, 1);
    return true;
  }

  std::shared_ptr<Manager> manager_ = std::make_shared<Manager>();
  std::shared_ptr<Stream> stream_;
  std::unique_ptr<StreamFeed> feed_;
};

class SessionServer : public KeloManagerServer {
 public:
  void SetSession(int32_t conn_fd, const std::string& session) { SetSessionId(conn_fd, session); }
};

// Server mode: KeloManagerServer with its own adapters, the gateway taken on in window 0, and a
// receiving stream of the gateway on the engine the adapter made for it.
class ServerPath : public ManagerPath<SessionServer, strova::RemoteStream> {
 public:
  ServerPath() {
    if (!Init(BaseConfig(0))) return;
    manager_->registry().SubscribeStream(GatewayId(), {0}, {0}, false, 2, 0);
    manager_->RegisterGateway(GatewayId());
    auto adapter = std::dynamic_pointer_cast<KeloRemoteImplServer>(manager_->registry().adapter(0));
    quvix::IMediaEngine* engine = nullptr;
    if (adapter) {
      std::lock_guard<std::recursive_mutex> lock(adapter->adapter_lock());
      engine = adapter->FindEngine(GatewayId());
    }
    if (engine == nullptr) return;
    stream_ = std::make_shared<strova::RemoteStream>(GatewayId(), static_cast<strova::MediaEngine*>(engine));
    stream_->setStreamConfig(strova::StreamConfig{});
    stream_->addChannel(kChannel, kMediaChannelVideo);
    stream_->OnTrack(rtc::TrackInfo{kChannel, kSsrc, 1, ""}, rtc::CodecInfo{});
    // The gateway has announced the window's session and sent its clock offset.
    manager_->SetSession(0, kSession);
    const int64_t now = GetSteadyTimeMs();
    const std::string offset = Text({{"type", 1},
                                     {"index", 0},
                                     {"time", now - kGatewayLagMs},
                                     {"offset", kGatewayLagMs},
                                     {"capture", 20},
                                     {"system", 500}});
    manager_->rtcOnCustomDataFromDataChannel(GatewayId(), offset.c_str(), static_cast<int32_t>(offset.size()),
                                             false);
    feed_ = std::make_unique<StreamFeed>(stream_.get());
  }
};

// Peer-to-peer mode: KeloManager with one slot bound to the gateway's stream 0 by ConnectPeer, its
// slot engine's P2PStream talking to the gateway stream's peer, connected, with the clock offsets.
// The room server's address is a port nobody listens on (9): the joins fail and the session is
// set up here.
class P2PPath : public ManagerPath<KeloManager, strova::P2PStream> {
 public:
  P2PPath() {
    InitConfig config = BaseConfig(9);
    config.sdk_mode = "p2p";
    if (!Init(config)) return;
    const int32_t stream_id = 0, conn_fd = 0;
    if (manager_->ConnectPeer(GatewayId(), "", 1, &stream_id, &conn_fd, 0) != 1) return;
    quvix::IMediaEngine* engine = manager_->slot_engine(0);
    if (engine == nullptr) return;
    const std::string peer = GatewayId() + "_0";
    engine->Connect2Peer(peer.c_str());
    stream_ = std::dynamic_pointer_cast<strova::P2PStream>(
        static_cast<strova::MediaEngine*>(engine)->getLocalStream());
    if (!stream_) return;
    stream_->OnTrack(rtc::TrackInfo{kChannel, kSsrc, 1, ""}, rtc::CodecInfo{});
    strova::SsrcInfo info;
    if (!WaitFor([&] { return stream_->ssrcInfo(kSsrc, &info); })) return;
    stream_->onStateChanged(kPeerStateConnected);
    if (!WaitFor([&] { return manager_->slot_state(0) == 2; })) return;
    const int64_t now = GetSteadyTimeMs();
    for (const std::string& text :
         {Text({{"type", 0}, {"time", now - 20}}), Text({{"type", 1},
                                                         {"index", 1},
                                                         {"time", now - kGatewayLagMs},
                                                         {"offset", kGatewayLagMs},
                                                         {"capture", 20}})}) {
      manager_->onCustomDataFromDataChannel(peer.c_str(), text.c_str(), static_cast<int>(text.size() + 1),
                                            false, nullptr);
    }
    feed_ = std::make_unique<StreamFeed>(stream_.get());
  }
};

// --- the rounds ---------------------------------------------------------------------------------

struct RoundFigures {
  double ours_ms = 0, bare_ms = 0, sdk_ms = 0, bare_convert_ms = 0;
  uint64_t counts[allocs::kPhases] = {};
};

// One pass over the clip on both sides, alternating which goes first.
template <typename Ours>
RoundFigures Round(Ours& ours, BareSide& bare, const Clip& clip, bool trace_one) {
  RoundFigures r;
  Clock::duration ours_time{}, bare_time{};
  const Clock::duration sdk_before = ours.sdk_time();
  const Clock::duration convert_before = bare.convert_time;
  std::fill(std::begin(allocs::counts), std::end(allocs::counts), 0);
  for (size_t i = 0; i < clip.units.size(); ++i) {
    const Unit& unit = clip.units[i];
    auto run_ours = [&] {
      allocs::trace = trace_one && i == clip.units.size() / 2 + 1;
      const auto t0 = Clock::now();
      ours.Run(unit);
      ours_time += Clock::now() - t0;
      allocs::trace = false;
    };
    auto run_bare = [&] {
      const auto t0 = Clock::now();
      bare.Run(unit);
      bare_time += Clock::now() - t0;
    };
    if (i % 2 == 0) {
      run_ours();
      run_bare();
    } else {
      run_bare();
      run_ours();
    }
  }
  const double frames = static_cast<double>(clip.units.size());
  r.ours_ms = std::chrono::duration<double, std::milli>(ours_time).count() / frames;
  r.bare_ms = std::chrono::duration<double, std::milli>(bare_time).count() / frames;
  r.sdk_ms = std::chrono::duration<double, std::milli>(ours.sdk_time() - sdk_before).count() / frames;
  r.bare_convert_ms =
      std::chrono::duration<double, std::milli>(bare.convert_time - convert_before).count() / frames;
  std::copy(std::begin(allocs::counts), std::end(allocs::counts), r.counts);
  return r;
}

template <typename Ours>
void BM_ReceivedFramePath(benchmark::State& state, bool full_hd) {
  av_log_set_level(AV_LOG_ERROR);
  const Fixtures& fixtures = TheFixtures();
  if (!fixtures.ok()) {
    state.SkipWithError("ffmpeg did not make the clips");
    return;
  }
  const Clip& clip = full_hd ? fixtures.full_hd : fixtures.hd;
  const int rounds = EnvInt("RFP_ROUNDS", 7);
  const bool trace = EnvInt("RFP_TRACE_ALLOCS", 0) == 1;
  std::vector<RoundFigures> figures;
  int64_t delivered = 0, expected = 0, wrong = 0;
  for (auto _ : state) {
    Ours ours;
    BareSide bare;
    if (!ours.ok() || !bare.ok()) {
      state.SkipWithError("the path could not be set up");
      return;
    }
    // The window's first size comes from the 1280x720 clip; both decoders see the same units.
    Round(ours, bare, fixtures.hd, false);
    if (full_hd) Round(ours, bare, fixtures.full_hd, false);
    const int64_t before = ours.app.frames;
    for (int round = 0; round < rounds; ++round)
      figures.push_back(Round(ours, bare, clip, trace && round == 0));
    delivered = ours.app.frames - before;
    expected = static_cast<int64_t>(clip.units.size()) * rounds;
    wrong = ours.app.wrong;
  }
  if (delivered != expected || wrong != 0) {
    state.SkipWithError(("frames lost or at the wrong size: " + std::to_string(delivered) + " of " +
                         std::to_string(expected) + ", " + std::to_string(wrong) + " wrong")
                            .c_str());
    return;
  }
  std::vector<double> ratios, ours_ms, bare_ms, sdk_ms, bare_convert_ms;
  uint64_t totals[allocs::kPhases] = {};
  for (const RoundFigures& r : figures) {
    ratios.push_back(r.ours_ms / r.bare_ms);
    ours_ms.push_back(r.ours_ms);
    bare_ms.push_back(r.bare_ms);
    sdk_ms.push_back(r.sdk_ms);
    bare_convert_ms.push_back(r.bare_convert_ms);
    for (int p = 0; p < allocs::kPhases; ++p) totals[p] += r.counts[p];
  }
  const double frames = static_cast<double>(expected);
  state.counters["ours_ms"] = Median(ours_ms);
  state.counters["bare_ms"] = Median(bare_ms);
  state.counters["sdk_ms"] = Median(sdk_ms);
  state.counters["bare_yuv_ms"] = Median(bare_convert_ms);
  state.counters["ratio"] = Median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  if (RFP_COUNTS_ALLOCATIONS) {
    const uint64_t sdk = totals[allocs::kOursReceive] + totals[allocs::kOursDelivery];
    state.counters["sdk_allocs"] = static_cast<double>(sdk) / frames;
    state.counters["dec_allocs"] = static_cast<double>(totals[allocs::kOursDecoder]) / frames;
    state.counters["bare_dec_allocs"] =
        static_cast<double>(totals[allocs::kBareDecoder] + totals[allocs::kBareConvert]) / frames;
  }
  state.SetLabel(std::to_string(clip.width) + "x" + std::to_string(clip.height) + " to 1280x720, " +
                 std::to_string(figures.size()) + " rounds of " + std::to_string(clip.units.size()) +
                 " units");
}

void BM_ServerFramePath(benchmark::State& state, bool full_hd) {
  BM_ReceivedFramePath<ServerPath>(state, full_hd);
}
void BM_P2PFramePath(benchmark::State& state, bool full_hd) { BM_ReceivedFramePath<P2PPath>(state, full_hd); }

}  // namespace

BENCHMARK_CAPTURE(BM_ServerFramePath, server_1280x720, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServerFramePath, server_1920x1080_scaled, true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_P2PFramePath, p2p_1280x720, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_P2PFramePath, p2p_1920x1080_scaled, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
