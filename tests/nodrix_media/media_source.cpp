// The media-source program of the media tests: a separate process that holds one connection
// with a video track (ssrc 1000) and an audio track (ssrc 2000) and streams to the test.
//
// In:  offer                 -> "sdp offer <hex>"
//      remote answer <hex>   take the test's answer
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
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media_feed.h"
#include "rtc/peer_connection_interface.h"

namespace {

std::mutex g_out_mu;
void Out(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  std::cout << line << std::endl;
}

std::string Hex(const std::string& s) {
  static const char k[] = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o.push_back(k[c >> 4]);
    o.push_back(k[c & 15]);
  }
  return o;
}

std::string Unhex(const std::string& h) {
  std::string o;
  for (size_t i = 0; i + 1 < h.size(); i += 2) o.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return o;
}

class Source : public rtc::PeerConnectionObserver, public rtc::Receiver {
 public:
  void OnTrack(const rtc::TrackInfo&, const rtc::CodecInfo&) override {}
  void OnConnectionStateChange(int s) override { Out("state " + std::to_string(s)); }
  void OnRequestPLI(uint32_t ssrc) override { Out("pli " + std::to_string(ssrc)); }
  void OnBitrateEstimateChanged(int) override {}
  void ReceivedDataMessage(const std::string&, const uint8_t*, uint32_t) override {}
  void OnDataChannelSendThreshold(uint32_t, uint32_t) override {}
  void OnLocalAddressChanged(const rtc::LocalAddress&) override {}
  void OnReceivedFrame(uint32_t ssrc, rtc::EncodedFrame& f) override {
    std::lock_guard<std::mutex> lock(mu);
    Track& t = tracks[ssrc];
    t.received++;
    t.timestamps.push_back(f.timestamp);
    if (f.kind == 1 && !dir.empty() && f.data) {
      std::ofstream out(dir + "/" + std::to_string(ssrc) + ".es", std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char*>(f.data), f.size);
    }
  }
  int OnDecodedFrame(uint32_t ssrc, const rtc::DecodedFrame& f) override {
    std::lock_guard<std::mutex> lock(mu);
    Track& t = tracks[ssrc];
    t.decoded++;
    t.width = f.width;
    t.height = f.height;
    if (f.data && f.pixel_format == rtc::kPixelI420) {
      size_t size = static_cast<size_t>(f.width) * f.height + 2 * static_cast<size_t>((f.width + 1) / 2) * ((f.height + 1) / 2);
      t.picture.assign(f.data, f.data + size);
    }
    return 0;
  }

  struct Track {
    int received = 0, decoded = 0, width = 0, height = 0;
    std::vector<int64_t> timestamps;
    std::vector<uint8_t> picture;
  };
  std::mutex mu;
  std::string dir;
  std::map<uint32_t, Track> tracks;
};

constexpr uint32_t kVideo = 1000, kAudio = 2000;

void StreamFile(rtc::PeerConnectionInterface* pc, const std::string& path) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(fmt, nullptr) < 0) {
    Out("error open");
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
      pc->SendAudioFrame(f, kAudio, 10);
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  AVPacket* pkt = av_packet_alloc();
  int frames = 0, keys = 0;
  auto next = std::chrono::steady_clock::now();
  while (av_read_frame(fmt, pkt) >= 0) {
    bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    rtc::EncodedFrame f{1, key, pkt->data, pkt->size, frames * 1000 / 30};
    if (pc->SendEncodedPacket(kVideo, f) == 0) {
      ++frames;
      keys += key;
    } else {
      Out("error send " + std::to_string(frames));
    }
    av_packet_unref(pkt);
    next += std::chrono::microseconds(1000000 / 30);
    std::this_thread::sleep_until(next);
  }
  done = true;
  audio.join();
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  Out("sent " + std::to_string(frames) + " " + std::to_string(keys));
}

void StreamRaw(rtc::PeerConnectionInterface* pc, int n) {
  const int w = 320, h = 240;
  std::vector<uint8_t> pic;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    mediafeed::FillPattern(pic, w, h, i);
    rtc::VideoFrame f{rtc::kPixelI420, w, h, i * 1000 / 30, pic.data(), static_cast<int>(pic.size())};
    pc->SendVideoFrame(f, kVideo);
    next += std::chrono::microseconds(1000000 / 30);
    std::this_thread::sleep_until(next);
  }
  Out("sent " + std::to_string(n) + " 0");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  rtc::Configuration config;
  config.min_port = static_cast<uint16_t>(std::atoi(argv[1]));
  config.max_port = static_cast<uint16_t>(std::atoi(argv[2]));
  config.transport_addresses.push_back({1, 0, "127.0.0.1"});
  config.name = "media-source";
  rtc::CodecInfo audio;
  audio.kind = 0;
  audio.payload_type = 111;
  audio.param = 2;
  audio.clock_rate = 48000;
  rtc::CodecInfo video;
  video.kind = 1;
  video.payload_type = 119;
  video.param = 1;
  video.clock_rate = 90000;
  config.codecs = {audio, video};
  Source source;
  auto pc = rtc::PeerConnectionInterface::CreatePeerConnection(config, &source, &source);
  if (!pc) {
    Out("error create");
    return 1;
  }
  pc->AddLocalTracks({{"video0", kVideo, 1, "webrtc_group"}, {"audio0", kAudio, 0, "webrtc_group"}});
  Out("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream is(line);
    std::string cmd;
    is >> cmd;
    if (cmd == "offer") {
      rtc::SessionDescription d;
      pc->CreateOffer(d);
      Out("sdp offer " + Hex(d.sdp));
    } else if (cmd == "remote") {
      std::string type, hex;
      is >> type >> hex;
      int r = pc->SetRemoteDescription({type, Unhex(hex)});
      if (r != 0) Out("error remote " + std::to_string(r));
    } else if (cmd == "answer") {
      std::string hex;
      is >> hex;
      int r = pc->SetRemoteDescription({"offer", Unhex(hex)});
      rtc::SessionDescription d;
      if (r == 0) r = pc->CreateSdp(d);
      Out(r == 0 ? "sdp answer " + Hex(d.sdp) : "error answer " + std::to_string(r));
    } else if (cmd == "record") {
      std::lock_guard<std::mutex> lock(source.mu);
      is >> source.dir;
    } else if (cmd == "playout") {
      std::string wav;
      is >> wav;
      rtc::device::SetNullPlayoutFile(wav);
      pc->StartAudioPlayoutByIndex(0, nullptr);
      Out("playout");
    } else if (cmd == "stats") {
      uint32_t ssrc = 0;
      is >> ssrc;
      std::lock_guard<std::mutex> lock(source.mu);
      Source::Track& t = source.tracks[ssrc];
      std::string ts;
      for (int64_t v : t.timestamps) ts += (ts.empty() ? "" : ",") + std::to_string(v);
      Out("stats " + std::to_string(ssrc) + " " + std::to_string(t.received) + " " + std::to_string(t.decoded) + " " +
          std::to_string(t.width) + " " + std::to_string(t.height) + " " + (ts.empty() ? "-" : ts));
    } else if (cmd == "picture") {
      uint32_t ssrc = 0;
      std::string path;
      is >> ssrc >> path;
      std::lock_guard<std::mutex> lock(source.mu);
      Source::Track& t = source.tracks[ssrc];
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(t.picture.data()), static_cast<std::streamsize>(t.picture.size()));
      Out("picture " + std::to_string(t.width) + " " + std::to_string(t.height));
    } else if (cmd == "forget") {
      uint32_t ssrc = 0;
      is >> ssrc;
      std::lock_guard<std::mutex> lock(source.mu);
      source.tracks.erase(ssrc);
      Out("forgot " + std::to_string(ssrc));
    } else if (cmd == "file") {
      std::string path;
      is >> path;
      StreamFile(pc.get(), path);
    } else if (cmd == "raw") {
      int n = 0;
      is >> n;
      StreamRaw(pc.get(), n);
    } else if (cmd == "quit") {
      break;
    }
  }
  pc->Close();
  return 0;
}
