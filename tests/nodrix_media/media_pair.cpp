/*
 * Records, for each end of an in-process connection pair, what the library reports, and lets a
 * test wait for it. Library callbacks append to a Side's vectors under mu and notify cv; WaitFor
 * sleeps on cv and rechecks its predicate after each wake. MediaPair::Connect creates both ends
 * with their Sides as observer and receiver, then passes the offer and answer between them. Hold,
 * delay and buffer settings have to be in place before the callbacks they should affect.
 */
#include "media_pair.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>

#include "time_scale.h"

using namespace std::chrono_literals;

namespace mediatest {
namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Side::OnTrack(const rtc::TrackInfo& t, const rtc::CodecInfo& c) {
  std::lock_guard<std::mutex> lock(mu);
  tracks.push_back({t, c});
  cv.notify_all();
}

void Side::OnConnectionStateChange(int s) {
  std::lock_guard<std::mutex> lock(mu);
  states.push_back(s);
  cv.notify_all();
}

void Side::OnRequestPLI(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mu);
  key_requests.push_back(ssrc);
  cv.notify_all();
}

int Side::OnSsrcFrameStat(uint32_t, const rtc::VideoFrame*) {
  // No notify here, so a WaitFor predicate on this counter is rechecked only when another callback
  // notifies or the timeout ends.
  frame_stats++;
  return 0;
}

void Side::OnReceivedFrame(uint32_t ssrc, rtc::EncodedFrame& f) {
  if (std::this_thread::get_id() == caller) on_caller++;
  // Copied before the buffer may be freed below, so the record keeps the original size.
  ReceivedFrame r{ssrc,        f.kind,  f.key_frame, f.rtp_timestamp,
                  f.timestamp, f.codec, f.size,      std::this_thread::get_id()};
  if (take_buffers) {
    std::free(f.data);
    f.data = nullptr;
  }
  if (f.kind == 1 && hold_received.valid()) {
    int64_t none = 0;
    // The exchange succeeds only while the value is still 0, so later frames leave the first
    // frame's time in place.
    received_held_ms.compare_exchange_strong(none, SteadyMs());
    hold_received.wait();
  }
  if (f.kind == 1 && received_callback_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(received_callback_ms.load()));
  // Locked only after the hold and the sleep, so a stalled callback doesn't block other callbacks
  // or a waiting test. Taking order under the lock keeps frames sorted by it.
  std::lock_guard<std::mutex> lock(mu);
  r.order = next_order++;
  frames.push_back(r);
  cv.notify_all();
}

int Side::OnDecodedFrame(uint32_t ssrc, const rtc::DecodedFrame& f) {
  // Taken before any hold or delay, so a held picture can have a lower order than entries recorded
  // before it.
  const int order = next_order++;  // as the callback begins
  const int64_t at_ms = SteadyMs();
  if (std::this_thread::get_id() == caller) on_caller++;
  if (ssrc == hold_ssrc && hold.valid()) hold.wait();
  DecodedPicture p{ssrc,
                   f.width,
                   f.height,
                   f.rtp_timestamp,
                   std::this_thread::get_id(),
                   static_cast<int>(syscall(SYS_gettid)),
                   {},
                   order,
                   at_ms};
  // I420 takes 3/2 bytes per pixel: 640x360 gives 230400 * 3 / 2 = 345600 bytes.
  if (keep_pictures) p.data.assign(f.data, f.data + static_cast<size_t>(f.width) * f.height * 3 / 2);
  if (decoded_callback_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(decoded_callback_ms.load()));
  std::lock_guard<std::mutex> lock(mu);
  pictures.push_back(std::move(p));
  cv.notify_all();
  return 0;
}

// pred must not call Count or Pictures: they lock mu again, and std::mutex is not recursive.
bool Side::WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& pred) {
  std::unique_lock<std::mutex> lock(mu);
  return cv.wait_for(lock, testsupport::Scaled(timeout), pred);
}

bool Side::WaitConnected(std::chrono::milliseconds timeout) {
  return WaitFor(timeout, [&] {
    // Searches the whole history, so a connection that came up and has since dropped still counts.
    for (int st : states) {
      if (st == rtc::kConnectionConnected) return true;
    }
    return false;
  });
}

size_t Side::Count(uint32_t ssrc, int kind) {
  std::lock_guard<std::mutex> lock(mu);
  size_t n = 0;
  for (const auto& f : frames) n += f.ssrc == ssrc && f.kind == kind;
  return n;
}

size_t Side::Pictures(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mu);
  size_t n = 0;
  for (const auto& p : pictures) n += p.ssrc == ssrc;
  return n;
}

static void DebugLog(const char* level, const char*, int, const char*, void* o, const char* m) {
  // Set on the first call, so times count from the first log line.
  static const auto start = std::chrono::steady_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  fprintf(stderr, "%6lld [%s %p] %s\n", static_cast<long long>(ms), level, o, m);
}

void LogWhenAsked(rtc::Configuration& config) {
  if (!getenv("NODRIX_TEST_LOG")) return;
  rtc::PeerConnectionInterface::RegisterLogDelegate(DebugLog);
  config.log_severity = 4;
}

bool MediaPair::Connect() {
  // Set before the connections exist, as callbacks compare against it without a lock.
  sa.caller = sb.caller = std::this_thread::get_id();
  // An empty codec list replaces the whole configuration, including other fields already set.
  if (config.codecs.empty()) config = MediaConfig();
  LogWhenAsked(config);
  a = rtc::PeerConnectionInterface::CreatePeerConnection(config, &sa, &sa);
  b = rtc::PeerConnectionInterface::CreatePeerConnection(config, &sb, &sb);
  if (!a || !b) return false;
  a->AddLocalTracks(tracks.empty() ? farend::MediaTracks() : tracks);
  if (a->CreateOffer(offer) != 0 || b->SetRemoteDescription(offer) != 0 || b->CreateSdp(answer) != 0 ||
      a->SetRemoteDescription(answer) != 0) {
    return false;
  }
  return sa.WaitConnected(10s) && sb.WaitConnected(10s);
}

MediaPair::~MediaPair() {
  if (a) a->Close();
  if (b) b->Close();
}

double Psnr(const uint8_t* x, const uint8_t* y, size_t size) {
  double se = 0;
  for (size_t i = 0; i < size; ++i) {
    double d = static_cast<double>(x[i]) - static_cast<double>(y[i]);
    se += d * d;
  }
  // Avoids dividing by zero; identical or empty input gives 99. If every byte differs by 1, mse is
  // 1 and the result about 48.13 dB.
  if (se == 0) return 99.0;
  double mse = se / static_cast<double>(size);
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace mediatest
