// The media-source program, the far end of the media tests: a separate process that holds one
// connection with a video track (ssrc 1000) and an audio track (ssrc 2000), streams to the test and
// records what the test sends it. Tests drive it through farend::MediaSource.
//
// In:  offer, remote <type> <hex>   as description_lines.h says
//      answer <hex>          take the test's offer -> "sdp answer <hex>"
//      record <dir>          append each received video ssrc's access units to <dir>/<ssrc>.es
//      playout <wav>         play received audio into the null playout device, written to <wav>
//      stats <ssrc>          -> "stats <ssrc> <received> <decoded> <width> <height> <ts,ts,...>"
//                            (received frames' timestamps; size of the last decoded picture)
//      picture <ssrc> <path> write the last decoded I420 picture -> "picture <width> <height>"
//      forget <ssrc>         drop what was recorded of that ssrc (files are kept)
//      file <path>           send the H.264 file's access units at 30 fps, and 10 ms of tone
//                            as PCM every 10 ms meanwhile -> "sent <frames> <key frames>"
//      raw <n>               send n raw I420 320x240 frames at 30 fps -> "sent <n> 0"
//      quit
// Out: "ready", "state <n>", "pli <ssrc>" for every key-frame request.
// Arguments: <min_port> <max_port>.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "description_lines.h"
#include "media_config.h"
#include "media_feed.h"
#include "source_stats.h"

using farend::kAudioSsrc;
using farend::kVideoSsrc;

namespace {

using farend::WriteLine;

class Source : public rtc::PeerConnectionObserver, public rtc::Receiver {
 public:
  void OnTrack(const rtc::TrackInfo&, const rtc::CodecInfo&) override {}
  void OnConnectionStateChange(int s) override { WriteLine("state " + std::to_string(s)); }
  void OnRequestPLI(uint32_t ssrc) override { WriteLine("pli " + std::to_string(ssrc)); }
  void OnBitrateEstimateChanged(int) override {}
  void ReceivedDataMessage(const std::string&, const uint8_t*, uint32_t) override {}
  void OnDataChannelSendThreshold(uint32_t, uint32_t) override {}
  void OnLocalAddressChanged(const rtc::LocalAddress&) override {}
  void OnReceivedFrame(uint32_t ssrc, rtc::EncodedFrame& f) override {
    std::lock_guard<std::mutex> lock(mu);
    Track& t = tracks[ssrc];
    t.stats.received++;
    t.stats.timestamps.push_back(f.timestamp);
    if (f.kind == 1 && !dir.empty() && f.data) {
      std::ofstream out(dir + "/" + std::to_string(ssrc) + ".es", std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char*>(f.data), f.size);
    }
  }
  int OnDecodedFrame(uint32_t ssrc, const rtc::DecodedFrame& f) override {
    std::lock_guard<std::mutex> lock(mu);
    Track& t = tracks[ssrc];
    t.stats.decoded++;
    t.stats.width = f.width;
    t.stats.height = f.height;
    if (f.data && f.pixel_format == rtc::kPixelI420) {
      size_t size = static_cast<size_t>(f.width) * f.height +
                    2 * static_cast<size_t>((f.width + 1) / 2) * ((f.height + 1) / 2);
      t.picture.assign(f.data, f.data + size);
    }
    return 0;
  }

  struct Track {
    farend::SourceStats stats;
    std::vector<uint8_t> picture;  // the last decoded I420 picture
  };
  std::mutex mu;
  std::string dir;
  std::map<uint32_t, Track> tracks;
};

void StreamFile(rtc::PeerConnectionInterface* pc, const std::string& path) {
  const std::vector<mediafeed::AccessUnit> units = mediafeed::ReadAccessUnits(path, "");
  if (units.empty()) {
    WriteLine("error open");
    return;
  }
  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<int16_t> pcm(480 * 2);
    auto next = std::chrono::steady_clock::now();
    for (int64_t n = 0; !done; ++n) {
      for (int i = 0; i < 480; ++i) {
        int16_t v = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * (n * 480 + i) / 48000.0));
        pcm[2 * i] = pcm[2 * i + 1] = v;
      }
      rtc::PcmFrame f{1, 48000, 480, 2, 10, n * 10, reinterpret_cast<uint8_t*>(pcm.data()), 480 * 4, 0};
      pc->SendAudioFrame(f, kAudioSsrc, 10);
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);  // on purpose: 10 ms of tone every 10 ms
    }
  });
  int frames = 0, keys = 0;
  auto next = std::chrono::steady_clock::now();
  for (const mediafeed::AccessUnit& u : units) {
    // The connection copies what it sends.
    rtc::EncodedFrame f{1, u.key, const_cast<uint8_t*>(u.data.data()), static_cast<int>(u.data.size()),
                        frames * 1000 / 30};
    if (pc->SendEncodedPacket(kVideoSsrc, f) == 0) {
      ++frames;
      keys += u.key;
    } else {
      WriteLine("error send " + std::to_string(frames));
    }
    next += std::chrono::microseconds(1000000 / 30);
    std::this_thread::sleep_until(next);  // on purpose: 30 fps
  }
  done = true;
  audio.join();
  WriteLine("sent " + std::to_string(frames) + " " + std::to_string(keys));
}

void StreamRaw(rtc::PeerConnectionInterface* pc, int n) {
  const int w = 320, h = 240;
  std::vector<uint8_t> pic;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    mediafeed::FillPattern(pic, w, h, i);
    rtc::VideoFrame f{rtc::kPixelI420, w, h, i * 1000 / 30, pic.data(), static_cast<int>(pic.size())};
    pc->SendVideoFrame(f, kVideoSsrc);
    next += std::chrono::microseconds(1000000 / 30);
    std::this_thread::sleep_until(next);  // on purpose: 30 fps
  }
  WriteLine("sent " + std::to_string(n) + " 0");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  rtc::Configuration config = farend::MediaConfig();
  config.min_port = static_cast<uint16_t>(std::atoi(argv[1]));
  config.max_port = static_cast<uint16_t>(std::atoi(argv[2]));
  config.name = "media-source";
  Source source;
  auto pc = rtc::PeerConnectionInterface::CreatePeerConnection(config, &source, &source);
  if (!pc) {
    WriteLine("error create");
    return 1;
  }
  pc->AddLocalTracks(farend::MediaTracks());
  farend::ServeLines(*pc, [&](const std::string& cmd, std::istream& is) {
    if (cmd == "answer") {
      std::string hex;
      is >> hex;
      farend::TakeRemote(*pc, "offer", hex, WriteLine);
    } else if (cmd == "record") {
      std::lock_guard<std::mutex> lock(source.mu);
      is >> source.dir;
    } else if (cmd == "playout") {
      std::string wav;
      is >> wav;
      rtc::device::SetNullPlayoutFile(wav);
      pc->StartAudioPlayoutByIndex(0, nullptr);
      WriteLine("playout");
    } else if (cmd == "stats") {
      uint32_t ssrc = 0;
      is >> ssrc;
      std::lock_guard<std::mutex> lock(source.mu);
      WriteLine(farend::FormatStats(ssrc, source.tracks[ssrc].stats));
    } else if (cmd == "picture") {
      uint32_t ssrc = 0;
      std::string path;
      is >> ssrc >> path;
      std::lock_guard<std::mutex> lock(source.mu);
      Source::Track& t = source.tracks[ssrc];
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(t.picture.data()),
                static_cast<std::streamsize>(t.picture.size()));
      WriteLine("picture " + std::to_string(t.stats.width) + " " + std::to_string(t.stats.height));
    } else if (cmd == "forget") {
      uint32_t ssrc = 0;
      is >> ssrc;
      std::lock_guard<std::mutex> lock(source.mu);
      source.tracks.erase(ssrc);
      WriteLine("forgot " + std::to_string(ssrc));
    } else if (cmd == "file") {
      std::string path;
      is >> path;
      StreamFile(pc.get(), path);
    } else if (cmd == "raw") {
      int n = 0;
      is >> n;
      StreamRaw(pc.get(), n);
    }
  });
  pc->Close();
  return 0;
}
