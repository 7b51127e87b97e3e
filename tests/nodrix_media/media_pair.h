#pragma once
// Two connections in this process over 127.0.0.1: "a" sends a video and an audio track, "b"
// receives them. Each side records what its observer and receiver are told.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media_config.h"
#include "rtc/peer_connection_interface.h"

namespace mediatest {

using farend::kAudioSsrc;
using farend::kVideoSsrc;
using farend::MediaConfig;

struct ReceivedFrame {
  uint32_t ssrc = 0;
  int kind = 0;
  bool key = false;
  uint32_t rtp = 0;
  int64_t timestamp = 0;
  int codec = 0;
  int size = 0;
  std::thread::id thread;
  int order = 0;  // the receiver's callbacks in the order they ended (frames and pictures counted together)
};

struct DecodedPicture {
  uint32_t ssrc = 0;
  int width = 0;
  int height = 0;
  uint32_t rtp = 0;
  std::thread::id thread;
  int tid = 0;                // the system's id of that thread
  std::vector<uint8_t> data;  // kept only when keep_pictures is set
  int order = 0;              // as ReceivedFrame::order
  int64_t at_ms = 0;          // steady clock, as the callback begins
};

class Side : public rtc::PeerConnectionObserver, public rtc::Receiver {
 public:
  void OnTrack(const rtc::TrackInfo& t, const rtc::CodecInfo& c) override;
  void OnConnectionStateChange(int s) override;
  void OnRequestPLI(uint32_t ssrc) override;
  void OnBitrateEstimateChanged(int) override {}
  int OnSsrcFrameStat(uint32_t ssrc, const rtc::VideoFrame* frame) override;
  void ReceivedDataMessage(const std::string&, const uint8_t*, uint32_t) override {}
  void OnDataChannelSendThreshold(uint32_t, uint32_t) override {}
  void OnLocalAddressChanged(const rtc::LocalAddress&) override {}
  void OnReceivedFrame(uint32_t ssrc, rtc::EncodedFrame& frame) override;
  int OnDecodedFrame(uint32_t ssrc, const rtc::DecodedFrame& frame) override;

  // Waits until pred (called with mu held) is true.
  bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& pred);
  // Waits until the connection has reported kConnectionConnected.
  bool WaitConnected(std::chrono::milliseconds timeout);
  size_t Count(uint32_t ssrc, int kind);
  size_t Pictures(uint32_t ssrc);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> states;
  std::vector<std::pair<rtc::TrackInfo, rtc::CodecInfo>> tracks;
  std::vector<ReceivedFrame> frames;
  std::vector<DecodedPicture> pictures;
  std::vector<uint32_t> key_requests;
  std::atomic<int> frame_stats{0};
  std::atomic<bool> keep_pictures{false};
  std::atomic<bool> take_buffers{false};     // take (and free) every received buffer
  std::atomic<int> decoded_callback_ms{0};   // each decoded picture's callback takes this long
  std::atomic<int> received_callback_ms{0};  // each received video frame's callback takes this long
  std::atomic<int> next_order{1};
  std::thread::id caller;  // no callback may come on this thread
  std::atomic<int> on_caller{0};
  // Decoded pictures of hold_ssrc wait in OnDecodedFrame until `hold` is ready (set both before Connect).
  uint32_t hold_ssrc = 0;
  std::shared_future<void> hold;
  // Received video frames wait in OnReceivedFrame until `hold_received` is ready (set before Connect);
  // received_held_ms: when the first of them began to wait (steady clock).
  std::shared_future<void> hold_received;
  std::atomic<int64_t> received_held_ms{0};
};

struct MediaPair {
  Side sa, sb;
  std::unique_ptr<rtc::PeerConnectionInterface> a, b;
  rtc::Configuration config;              // both ends' configuration; MediaConfig() unless set before Connect
  std::vector<rtc::TrackInfo> tracks;     // what "a" sends; farend::MediaTracks() unless set before Connect
  rtc::SessionDescription offer, answer;  // as negotiated by Connect
  // Negotiates and waits until both are connected.
  bool Connect();
  ~MediaPair();
};

// With NODRIX_TEST_LOG set, the library's log lines of every level go to stderr.
void LogWhenAsked(rtc::Configuration& config);

// PSNR over all three planes of two contiguous I420 pictures.
double Psnr(const uint8_t* x, const uint8_t* y, size_t size);

}  // namespace mediatest
