// The sending stream's media paths on a connected stream beside the bare nodrix calls on the
// same connection, in the same run: sendMediaPacket (1 KB and 30 KB access units) against
// SendEncodedPacket, and sendAudioBuffer (10 ms of 48 kHz stereo PCM) against SendAudioFrame.
// Each benchmark alternates batches of the two so that both see the same connection state; the
// counters give the time per call of each, their ratio, and the heap allocations per call made
// on the calling thread. The stream's own steps (the channel look-up, lookup_allocs_per_call, and
// the hand-over from a track to the connection, BM_TrackToConnectionStep) are shown apart from
// what the track and the library allocate. The engine's own entry points for external media,
// SendExternalVideoPacket and SendExternalAudio, are measured the same way on the engine's
// sending stream.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "IMediaObserver.h"
#include "base/RunLoop.h"
#include "engine/MediaEngine.h"
#include "stream/SendStream.h"
#include "strova_api.h"
#include "track/MediaTrack.h"

namespace {

thread_local bool t_counting = false;
thread_local uint64_t t_allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (t_counting) ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// operator new above is this program's own and allocates with malloc: GCC cannot tell when it
// inlines the pair, and warns that free() does not match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

class BenchStream : public strova::SendStream {
 public:
  using strova::SendStream::SendStream;
  ~BenchStream() override { beginDestruction(); }
};

// The far end: a connection in this process that answers and takes what arrives.
class Sink : public rtc::PeerConnectionObserver, public rtc::Receiver {
 public:
  void OnTrack(const rtc::TrackInfo&, const rtc::CodecInfo&) override {}
  void OnConnectionStateChange(int) override {}
  void OnRequestPLI(uint32_t) override {}
  void OnBitrateEstimateChanged(int) override {}
  void ReceivedDataMessage(const std::string&, const uint8_t*, uint32_t) override {}
  void OnDataChannelSendThreshold(uint32_t, uint32_t) override {}
  void OnLocalAddressChanged(const rtc::LocalAddress&) override {}
  void OnReceivedFrame(uint32_t, rtc::EncodedFrame&) override {}
  int OnDecodedFrame(uint32_t, const rtc::DecodedFrame&) override { return 0; }
};

struct Setup {
  strova::MediaEngine* engine = nullptr;
  std::shared_ptr<strova::SendStream> stream;
  Sink sink;
  std::unique_ptr<rtc::PeerConnectionInterface> far;
  uint32_t videoSsrc = 0;
  uint32_t audioSsrc = 0;
  bool connected = false;

  // engineStream: the engine's own sending stream instead of a stream of the benchmark's.
  explicit Setup(bool engineStream = false) {
    RtcSetLogLevel(4);  // errors only: the paths are measured, not their log lines
    engine = static_cast<strova::MediaEngine*>(CreateStrovaEngine(false, 0));
    engine->AddTransAddr(1, 0, "127.0.0.1");
    if (engineStream) {
      stream = std::dynamic_pointer_cast<strova::SendStream>(engine->getLocalStream());
    } else {
      stream = std::make_shared<BenchStream>("bench", engine);
      stream->setStreamConfig(strova::StreamConfig{});
    }
    rtc::Configuration farConfig;
    farConfig.transport_addresses.push_back({1, 0, "127.0.0.1"});
    far = rtc::PeerConnectionInterface::CreatePeerConnection(farConfig, &sink, &sink);
    engine->getRunLoop()->invoke([&] {
      stream->createMediaChannel("cam1", kMediaChannelVideo, true, 0);
      stream->createMediaChannel("mic1", kMediaChannelAudio, true, 0);
      stream->createPeerConnection(true);
      stream->findTrack("cam1")->startTrack();
      stream->findTrack("mic1")->startTrack();
      const std::string offer = stream->createSDP("offer");
      rtc::SessionDescription answer{"answer", ""};
      if (far && far->SetRemoteDescription({"offer", offer}) == 0 && far->CreateSdp(answer) == 0) {
        stream->setRemoteSdp(answer.sdp, "answer");
      }
    });
    videoSsrc = stream->findTrack("cam1")->ssrc();
    audioSsrc = stream->findTrack("mic1")->ssrc();
    for (int i = 0; i < 500 && stream->getState() != kPeerStateConnected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    connected = stream->getState() == kPeerStateConnected;
  }
};

Setup& setup() {
  static Setup* s = new Setup();  // kept to the end of the process
  return *s;
}

Setup& engineSetup() {
  static Setup* s = new Setup(true);
  return *s;
}

// 10 ms of 48 kHz stereo PCM as the bare connection takes it, the i-th frame.
rtc::PcmFrame BarePcm(std::vector<uint8_t>& pcm, int i) {
  rtc::PcmFrame frame;
  frame.sample_rate = 48000;
  frame.samples_per_channel = 480;
  frame.channels = 2;
  frame.timestamp = i * 10LL;
  frame.data = pcm.data();
  frame.length = static_cast<int32_t>(pcm.size());
  return frame;
}

// Times `calls` runs of fn on this thread; adds the allocations it made.
template <typename Fn>
double timeCalls(int calls, uint64_t* allocations, Fn&& fn) {
  t_allocations = 0;
  t_counting = true;
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) fn(i);
  const auto end = Clock::now();
  t_counting = false;
  *allocations += t_allocations;
  return std::chrono::duration<double, std::nano>(end - start).count();
}

template <typename Ours, typename Bare>
void alternate(benchmark::State& state, Ours&& ours, Bare&& bare, Setup& s = setup()) {
  if (!s.connected) {
    state.SkipWithError("the stream did not connect");
    return;
  }
  constexpr int kBatch = 32;
  double oursNs = 0, bareNs = 0;
  uint64_t oursAlloc = 0, bareAlloc = 0, calls = 0;
  bool oursFirst = true;  // the order swaps every round, so neither side always meets a fuller buffer
  for (auto _ : state) {
    if (oursFirst) oursNs += timeCalls(kBatch, &oursAlloc, ours);
    bareNs += timeCalls(kBatch, &bareAlloc, bare);
    if (!oursFirst) oursNs += timeCalls(kBatch, &oursAlloc, ours);
    oursFirst = !oursFirst;
    calls += kBatch;
  }
  state.counters["ours_ns"] = oursNs / calls;
  state.counters["bare_ns"] = bareNs / calls;
  state.counters["ratio"] = bareNs > 0 ? oursNs / bareNs : 0;
  state.counters["ours_allocs_per_call"] = static_cast<double>(oursAlloc) / calls;
  state.counters["bare_allocs_per_call"] = static_cast<double>(bareAlloc) / calls;
}

void BM_SendMediaPacket(benchmark::State& state) {
  Setup& s = setup();
  std::vector<uint8_t> unit(static_cast<size_t>(state.range(0)), 0x5a);
  const uint8_t start[] = {0, 0, 0, 1, 0x41};  // a non-IDR slice
  std::copy(std::begin(start), std::end(start), unit.begin());
  const std::string channel = "cam1";
  alternate(
      state,
      [&](int i) {
        MediaPacket packet{unit.data(), unit.size(), false, i * 33LL, 0, kCodecH264, 0};
        s.stream->sendMediaPacket(packet, channel);
      },
      [&](int i) {
        rtc::EncodedFrame frame;
        frame.kind = 1;
        frame.data = unit.data();
        frame.size = static_cast<int32_t>(unit.size());
        frame.timestamp = i * 33LL;
        s.stream->getPeerConnection()->SendEncodedPacket(s.videoSsrc, frame);
      });
  // The stream's look-up alone (a channel it does not have): what it allocates itself.
  uint64_t lookupAlloc = 0;
  MediaPacket packet{unit.data(), unit.size(), false, 0, 0, kCodecH264, 0};
  const std::string absent = "absent";
  timeCalls(1000, &lookupAlloc, [&](int) { s.stream->sendMediaPacket(packet, absent); });
  state.counters["lookup_allocs_per_call"] = lookupAlloc / 1000.0;
}

void BM_SendAudioBuffer(benchmark::State& state) {
  Setup& s = setup();
  std::vector<uint8_t> pcm(480 * 2 * 2, 3);
  const std::string channel = "mic1";
  alternate(
      state,
      [&](int i) {
        AudioFrame frame{pcm.data(), static_cast<int32_t>(pcm.size()), 2, 48000, i * 10LL};
        s.stream->sendAudioBuffer(frame, channel);
      },
      [&](int i) { s.stream->getPeerConnection()->SendAudioFrame(BarePcm(pcm, i), s.audioSsrc, 10); });
}

// The stream's own step between a track and the connection (what every track send goes through).
void BM_TrackToConnectionStep(benchmark::State& state) {
  Setup& s = setup();
  std::vector<uint8_t> unit(1024, 0x5a);
  rtc::EncodedFrame frame;
  frame.kind = 1;
  frame.data = unit.data();
  frame.size = static_cast<int32_t>(unit.size());
  alternate(
      state, [&](int) { s.stream->sendEncodedPacket(s.videoSsrc, frame); },
      [&](int) { s.stream->getPeerConnection()->SendEncodedPacket(s.videoSsrc, frame); });
}

// The engine's entry points for external media on its connected sending stream.
void BM_EngineSendExternalVideoPacket(benchmark::State& state) {
  Setup& s = engineSetup();
  std::vector<uint8_t> unit(static_cast<size_t>(state.range(0)), 0x5a);
  const uint8_t start[] = {0, 0, 0, 1, 0x41};
  std::copy(std::begin(start), std::end(start), unit.begin());
  alternate(
      state,
      [&](int i) {
        MediaPacket packet{unit.data(), unit.size(), false, i * 33LL, 0, kCodecH264, 0};
        s.engine->SendExternalVideoPacket(packet, "cam1");
      },
      [&](int i) {
        rtc::EncodedFrame frame;
        frame.kind = 1;
        frame.data = unit.data();
        frame.size = static_cast<int32_t>(unit.size());
        frame.timestamp = i * 33LL;
        s.stream->getPeerConnection()->SendEncodedPacket(s.videoSsrc, frame);
      },
      s);
}

void BM_EngineSendExternalAudio(benchmark::State& state) {
  Setup& s = engineSetup();
  std::vector<uint8_t> pcm(480 * 2 * 2, 3);
  alternate(
      state,
      [&](int i) {
        AudioFrame frame{pcm.data(), static_cast<int32_t>(pcm.size()), 2, 48000, i * 10LL};
        s.engine->SendExternalAudio(frame, "mic1");
      },
      [&](int i) { s.stream->getPeerConnection()->SendAudioFrame(BarePcm(pcm, i), s.audioSsrc, 10); }, s);
}

BENCHMARK(BM_SendMediaPacket)->Arg(1024)->Arg(30 * 1024)->MinTime(1.0);
BENCHMARK(BM_SendAudioBuffer)->MinTime(1.0);
BENCHMARK(BM_TrackToConnectionStep)->MinTime(1.0);
BENCHMARK(BM_EngineSendExternalVideoPacket)->Arg(1024)->Arg(30 * 1024)->MinTime(1.0);
BENCHMARK(BM_EngineSendExternalAudio)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
