// Round trip of a 64-byte message through a connected stream's data channels, the far end (a
// nodrix connection in this process) echoing every message on its channel: ours is a framed
// message sent with sendMessageViaDataChannel and received through ReceivedDataMessage with its
// duplicate check; bare is the same bytes sent with nodrix's SendData on the unframed channel of
// the same connection, echoed and delivered whole. Round trips of the two alternate one by one;
// the counters give the median of each (microseconds) and their ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "IMediaObserver.h"
#include "base/RunLoop.h"
#include "engine/MediaEngine.h"
#include "stream/SendStream.h"
#include "strova_api.h"

namespace {

using Clock = std::chrono::steady_clock;

class BenchStream : public strova::SendStream {
 public:
  using strova::SendStream::SendStream;
  ~BenchStream() override { beginDestruction(); }
};

// Counts the messages the stream delivers.
class Counter : public IMediaObserver {
 public:
  void onCustomDataFromDataChannel(const char*, const char*, int, bool, void*) override {
    received.fetch_add(1, std::memory_order_release);
  }
  std::atomic<uint64_t> received{0};
};

// The far end: echoes every message on the channel it came on.
class Echo : public rtc::PeerConnectionObserver, public rtc::Receiver {
 public:
  void OnTrack(const rtc::TrackInfo&, const rtc::CodecInfo&) override {}
  void OnConnectionStateChange(int) override {}
  void OnRequestPLI(uint32_t) override {}
  void OnBitrateEstimateChanged(int) override {}
  void ReceivedDataMessage(const std::string& label, const uint8_t* data, uint32_t length) override {
    if (rtc::PeerConnectionInterface* connection = pc.load())
      connection->SendData(label, data, length, rtc::SendDataOptions{});
  }
  void OnDataChannelSendThreshold(uint32_t, uint32_t) override {}
  void OnLocalAddressChanged(const rtc::LocalAddress&) override {}
  void OnReceivedFrame(uint32_t, rtc::EncodedFrame&) override {}
  int OnDecodedFrame(uint32_t, const rtc::DecodedFrame&) override { return 0; }
  std::atomic<rtc::PeerConnectionInterface*> pc{nullptr};
};

struct Setup {
  Counter counter;
  Echo echo;
  strova::MediaEngine* engine = nullptr;
  std::shared_ptr<BenchStream> stream;
  std::unique_ptr<rtc::PeerConnectionInterface> far;
  bool connected = false;

  Setup() {
    RtcSetLogLevel(4);  // errors only: the paths are measured, not their log lines
    engine = static_cast<strova::MediaEngine*>(CreateStrovaEngine(false, 0));
    engine->AddTransAddr(1, 0, "127.0.0.1");
    engine->RegisterMediaObserver(&counter, nullptr);
    engine->Join(1400, "bench-room", "bench-user", "sig", 0, false, "http://127.0.0.1:1/");
    stream = std::make_shared<BenchStream>("bench", engine);
    strova::StreamConfig config;
    config.data_doule_trans = 1;
    stream->setStreamConfig(config);
    rtc::Configuration farConfig;
    farConfig.transport_addresses.push_back({1, 0, "127.0.0.1"});
    far = rtc::PeerConnectionInterface::CreatePeerConnection(farConfig, &echo, &echo);
    if (!far) return;
    echo.pc = far.get();
    for (const char* label : {"datachannel", "reliableDatachannel", "dcUnreliable", "dcReliable"}) {
      const uint8_t reliable =
          std::string(label).find("eliable") != std::string::npos && std::string(label) != "dcUnreliable" ? 1
                                                                                                          : 0;
      far->CreateDataChannel(label, {reliable, reliable, -1, -1});
    }
    engine->getRunLoop()->invoke([&] {
      stream->createPeerConnection(true);
      const std::string offer = stream->createSDP("offer");
      rtc::SessionDescription answer{"answer", ""};
      if (far->SetRemoteDescription({"offer", offer}) == 0 && far->CreateSdp(answer) == 0) {
        stream->setRemoteSdp(answer.sdp, "answer");
      }
    });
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

// Runs send and waits until the stream has delivered one more message; the round trip in ns,
// or -1 when none came within a second.
template <typename Send>
double roundTrip(Setup& s, Send&& send) {
  const uint64_t before = s.counter.received.load(std::memory_order_acquire);
  const auto start = Clock::now();
  send();
  while (s.counter.received.load(std::memory_order_acquire) == before) {
    if (Clock::now() - start > std::chrono::seconds(1)) return -1;
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_DataChannelRoundTrip(benchmark::State& state) {
  Setup& s = setup();
  if (!s.connected) {
    state.SkipWithError("the stream did not connect");
    return;
  }
  const std::string message(64, 'm');
  const DataChannelParam framedReliable{true, -1, -1, true};
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const double o = roundTrip(s, [&] { s.stream->sendMessageViaDataChannel(message, 64, framedReliable); });
    const double b = roundTrip(s, [&] {
      s.stream->getPeerConnection()->SendData("reliableDatachannel", message.data(), 64,
                                              rtc::SendDataOptions{});
    });
    if (o < 0 || b < 0) {
      state.SkipWithError("a message did not come back");
      return;
    }
    ours.push_back(o);
    bare.push_back(b);
  }
  const double oursP50 = median(ours), bareP50 = median(bare);
  state.counters["ours_p50_us"] = oursP50 / 1000;
  state.counters["bare_p50_us"] = bareP50 / 1000;
  state.counters["ratio_p50"] = bareP50 > 0 ? oursP50 / bareP50 : 0;
}

BENCHMARK(BM_DataChannelRoundTrip)->Iterations(3000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
