// The nodrix side of the interoperability tests: one connection of the rtc:: interface, driven by the
// JSON-line protocol of testbed/interop/README.md on stdin/stdout, like the aiortc and Chromium far ends.
//
// It sends video on ssrc 1000 (or its video configuration's "ssrc") once connected, either raw pattern
// frames through nodrix's encoder ("source": "raw", SendVideoFrame) or the access units of an H.264 clip,
// looped ("source": "clip", SendEncodedPacket with the capture time as engine_time); it opens the data
// channels it is told to, echoes every data message that is not an echo itself, and counts the frames it
// receives and decodes.
//
// Arguments: [<min_port> <max_port>] (the connection's port range; default: the system chooses).
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "media_feed.h"
#include "rtc/peer_connection_interface.h"
#include "time_scale.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDefaultVideoSsrc = 1000;

std::mutex g_out_mu;
void Out(const json& j) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  // Outside text (data messages) need not be UTF-8: such bytes are replaced, never thrown on.
  std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

// Random values over the first `bytes` (the luma plane) of a picture (xorshift32).
void AddNoise(std::vector<uint8_t>& picture, size_t bytes, uint32_t* state) {
  for (size_t i = 0; i < bytes && i < picture.size(); ++i) {
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    picture[i] = static_cast<uint8_t>(*state);
  }
}

const char* StateName(int s) {
  switch (s) {
    case rtc::kConnectionNew:
      return "new";
    case rtc::kConnectionConnecting:
      return "connecting";
    case rtc::kConnectionConnected:
      return "connected";
    case rtc::kConnectionDisconnected:
      return "disconnected";
    case rtc::kConnectionFailed:
      return "failed";
    default:
      return "unknown";
  }
}

const char* IceTypeName(rtc::IceType t) {
  switch (t) {
    case rtc::IceType::kHost:
      return "host";
    case rtc::IceType::kServerReflexive:
      return "srflx";
    case rtc::IceType::kPeerReflexive:
      return "prflx";
    case rtc::IceType::kRelay:
      return "relay";
  }
  return "unknown";
}

// "turn:127.0.0.1:3478?transport=tcp" -> {scheme, host, port, protocol}; false when it does not parse.
bool ParseIceUrl(const std::string& url, rtc::IceServerInfo* out) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  out->scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 1);
  out->protocol = "udp";
  const size_t q = rest.find('?');
  if (q != std::string::npos) {
    const std::string query = rest.substr(q + 1);
    rest.resize(q);
    if (query.rfind("transport=", 0) == 0) out->protocol = query.substr(10);
  }
  const size_t port_colon = rest.rfind(':');
  out->host = rest.substr(0, port_colon);
  out->port = static_cast<uint16_t>(
      port_colon == std::string::npos ? 3478 : std::atoi(rest.c_str() + port_colon + 1));
  return !out->host.empty() && out->port != 0;
}

std::string FirstMid(const std::string& sdp) {
  const size_t at = sdp.find("a=mid:");
  if (at == std::string::npos) return "0";
  const size_t end = sdp.find_first_of("\r\n", at);
  return sdp.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

int64_t SteadyMs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The decoded pictures of one source (ssrc): when the first came (steady clock, ms) and how many
// followed it within two seconds.
struct SourceFrames {
  int64_t frames = 0, first_ms = 0, within_2s = 0;
};

// The capture time a stamped picture carries (the far ends' "stamp"): 32 bits, wall-clock ms modulo
// 2^32, one square luma block each along the top (white for 1), their complement in the row of blocks
// below. A block is a fortieth of the picture's width (16 pixels at 640), so that a sender that scales
// its picture down keeps the stamp readable. -1: the picture carries none.
int64_t ReadStamp(const rtc::DecodedFrame& f) {
  constexpr int kBits = 32, kBlocksAcross = 40, kSmallestBlock = 4;
  if (f.pixel_format != rtc::kPixelI420 && f.pixel_format != rtc::kPixelNV12) return -1;
  const double block = static_cast<double>(f.width) / kBlocksAcross;
  if (!f.data || block < kSmallestBlock || f.height < 2 * block) return -1;
  const uint8_t* luma = f.data;  // I420 and NV12 both begin with the luma plane, width bytes a row
  const int y = static_cast<int>(block / 2), below = static_cast<int>(block * 3 / 2);
  uint32_t ms = 0;
  for (int i = 0; i < kBits; ++i) {
    const int x = static_cast<int>((i + 0.5) * block);
    const bool bit = luma[y * f.width + x] > 128, complement = luma[below * f.width + x] > 128;
    if (bit == complement) return -1;
    ms = ms << 1 | (bit ? 1u : 0u);
  }
  return ms;
}

int64_t Percentile(std::vector<int64_t> values, double p) {
  if (values.empty()) return -1;
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// Decoded and received frames of the remote video, and the latency of those that carry a capture time.
struct ReceiveCounters {
  int64_t decoded = 0, received = 0, width = 0, height = 0;
  int64_t received_without_capture = 0;  // received frames that came without their capture time
  std::map<uint32_t, SourceFrames> sources;
  Clock::time_point last{};
  double max_gap_ms = 0;
  double frozen_ms = 0;  // the sum of the gaps over kFrozenGapMs
  int64_t freezes = 0;   // how many gaps were over kFrozenGapMs
  int64_t latency_n = 0, latency_sum = 0, latency_max = 0;
  std::vector<int64_t> picture_latencies;  // decoded minus the stamped capture time, ms

  // Frozen time as a viewer sees it: the gaps over kFrozenGapMs, the one still open included.
  double FrozenMsAt(Clock::time_point now) const {
    if (last == Clock::time_point{}) return frozen_ms;
    const double open = std::chrono::duration<double, std::milli>(now - last).count();
    return frozen_ms + (open > kFrozenGapMs ? open : 0);
  }
  static constexpr double kFrozenGapMs = 200;

  void Mark() {
    max_gap_ms = 0;
    frozen_ms = 0;
    freezes = 0;
    if (last != Clock::time_point{}) last = Clock::now();
    latency_n = latency_sum = latency_max = 0;
    picture_latencies.clear();
  }
};

class Peer : public rtc::PeerConnectionObserver, public rtc::Receiver {
 public:
  Peer(uint16_t min_port, uint16_t max_port) : min_port_(min_port), max_port_(max_port) {}
  ~Peer() override { Stop(); }

  bool Handle(const json& msg);
  void Stop();
  void Reset();

  // --- observer ---
  void OnTrack(const rtc::TrackInfo&, const rtc::CodecInfo&) override {}
  void OnConnectionStateChange(int s) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      state_ = s;
    }
    cv_.notify_all();
    Out({{"type", "state"}, {"state", StateName(s)}});
  }
  void OnIceGatheringChange(int s) override {
    if (s != 2) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (!described_) {
      gathered_ = true;
      return;
    }
    Out({{"type", "candidate"}, {"candidate", ""}, {"sdpMid", nullptr}, {"sdpMLineIndex", 0}});
  }
  void OnRequestPLI(uint32_t) override {
    ++pli_in_;
    key_wanted_ = true;
  }
  void OnBitrateEstimateChanged(int kbps) override {
    estimate_kbps_ = kbps;
    ++estimates_;
  }
  void ReceivedDataMessage(const std::string& label, const uint8_t* data, uint32_t length) override {
    ++data_in_;
    const std::string text(reinterpret_cast<const char*>(data), length);
    Out({{"type", "data"}, {"label", label}, {"text", text}});
    if (echo_ && text.rfind("echo:", 0) != 0) {
      const std::string reply = "echo:" + text;
      pc_->SendData(label, reply.data(), static_cast<uint32_t>(reply.size()), rtc::SendDataOptions{});
    }
  }
  void OnDataChannelSendThreshold(uint32_t, uint32_t) override {}
  void OnLocalAddressChanged(const rtc::LocalAddress&) override {}
  // --- receiver ---
  void OnReceivedFrame(uint32_t, rtc::EncodedFrame& f) override {
    if (f.kind != 1) return;
    std::lock_guard<std::mutex> lock(mu_);
    ++rx_.received;
    if (f.engine_time <= 0) ++rx_.received_without_capture;
    if (f.engine_time > 0) {
      const int64_t l = mediafeed::NtpNowMs() - f.engine_time;
      ++rx_.latency_n;
      rx_.latency_sum += l;
      rx_.latency_max = std::max(rx_.latency_max, l);
    }
  }
  int OnDecodedFrame(uint32_t ssrc, const rtc::DecodedFrame& f) override {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    SourceFrames& source = rx_.sources[ssrc];
    if (source.frames++ == 0) {
      source.first_ms = SteadyMs(now);
    } else if (SteadyMs(now) - source.first_ms <= 2000) {
      ++source.within_2s;
    }
    if (rx_.last != Clock::time_point{}) {
      const double gap = std::chrono::duration<double, std::milli>(now - rx_.last).count();
      rx_.max_gap_ms = std::max(rx_.max_gap_ms, gap);
      if (gap > ReceiveCounters::kFrozenGapMs) {
        rx_.frozen_ms += gap;
        ++rx_.freezes;
      }
      if (gap > 500) {  // a frozen spell, for the log (time in steady ms, as the log lines)
        const auto at = SteadyMs(now);
        std::lock_guard<std::mutex> out_lock(g_out_mu);
        std::cerr << at << " Frozen " << static_cast<int64_t>(gap) << " ms before this decoded frame"
                  << std::endl;
      }
    }
    const int64_t stamp = ReadStamp(f);
    if (stamp >= 0) {
      const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      rx_.picture_latencies.push_back(static_cast<uint32_t>(wall.count() - stamp));
    }
    rx_.last = now;
    ++rx_.decoded;
    rx_.width = f.width;
    rx_.height = f.height;
    return 0;
  }

 private:
  void Configure(const json& cfg);
  void Describe(const std::string& type);
  void Remote(const json& msg);
  void Send(const json& msg);
  void Stats();
  void SendLoop();

  uint16_t min_port_, max_port_;
  std::unique_ptr<rtc::PeerConnectionInterface> pc_;
  std::mutex mu_;
  std::condition_variable cv_;
  ReceiveCounters rx_;
  std::atomic<int> state_{rtc::kConnectionNew};
  std::atomic<int64_t> data_in_{0}, pli_in_{0}, frames_out_{0}, send_errors_{0};
  std::atomic<bool> key_wanted_{false}, stop_{false}, echo_{true};
  std::atomic<int> ice_type_{0};
  std::atomic<int64_t> estimate_kbps_{-1}, estimates_{0};  // OnBitrateEstimateChanged: the last, how many
  std::string mid_ = "0";
  bool described_ = false, gathered_ = false;  // under mu_
  std::vector<std::string> held_candidates_;   // under mu_
  json config_;
  json video_;
  uint32_t video_ssrc_ = kDefaultVideoSsrc;
  std::vector<mediafeed::AccessUnit> clip_;
  std::thread sender_;
};

void Peer::Configure(const json& cfg) {
  rtc::Configuration c;
  c.name = "interop";
  c.min_port = min_port_;
  c.max_port = max_port_;
  c.transport_addresses.push_back({1, 0, "127.0.0.1"});
  c.enable_nack = cfg.value("nack", true) ? 1 : 0;
  c.nack_history = cfg.value("nack_history", c.nack_history);
  c.connect_timeout_ms = cfg.value("connect_timeout_ms", c.connect_timeout_ms);
  c.turn_enabled = cfg.contains("ice_servers") && !cfg["ice_servers"].empty() ? 1 : 0;
  c.log_severity = 4;  // everything, debug lines included: the tests search them for credentials
  if (cfg.value("relay_only", false)) c.options.push_back("ice-transport-policy=relay");
  auto video = [](uint8_t codec, uint8_t pt, std::map<std::string, std::string> params) {
    rtc::CodecInfo v;
    v.kind = 1;
    v.codec = codec;
    v.payload_type = pt;
    v.param = 1;
    v.clock_rate = 90000;
    v.params = std::move(params);
    return v;
  };
  auto h264 = [](const char* profile) {
    return std::map<std::string, std::string>{
        {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}, {"profile-level-id", profile}};
  };
  rtc::CodecInfo opus;
  opus.kind = 0;
  opus.payload_type = 111;
  opus.param = 2;
  opus.clock_rate = 48000;
  c.codecs = {opus};
  // The video codecs in the order of "video_codecs" (default H.264 alone), each with its rtx entry.
  for (const std::string& name : cfg.value("video_codecs", std::vector<std::string>{"h264"})) {
    if (name == "h264") {
      c.codecs.insert(c.codecs.end(), {video(0, 119, h264("42001f")), video(5, 120, {{"apt", "119"}}),
                                       video(0, 121, h264("42e01f")), video(5, 122, {{"apt", "121"}})});
    } else if (name == "h265") {
      c.codecs.insert(c.codecs.end(), {video(1, 123, {}), video(5, 124, {{"apt", "123"}})});
    }
  }
  echo_ = cfg.value("echo", true);
  video_ = cfg.value("video", json());
  video_ssrc_ = video_.is_object() ? video_.value("ssrc", kDefaultVideoSsrc) : kDefaultVideoSsrc;
  pc_ = rtc::PeerConnectionInterface::CreatePeerConnection(c, this, this);
  if (!pc_) {
    Out({{"type", "error"}, {"what", "connection not created"}});
    return;
  }
  std::vector<rtc::IceServerInfo> servers;
  for (const json& s : cfg.value("ice_servers", json::array())) {
    std::vector<std::string> urls;
    if (s["urls"].is_array()) {
      urls = s["urls"].get<std::vector<std::string>>();
    } else {
      urls.push_back(s.value("urls", ""));
    }
    for (const std::string& url : urls) {
      rtc::IceServerInfo info;
      if (!ParseIceUrl(url, &info)) {
        Out({{"type", "error"}, {"what", "ICE server address does not parse"}});
        continue;
      }
      info.username = s.value("username", "");
      info.credential = s.value("credential", "");
      servers.push_back(info);
    }
  }
  pc_->SetIceServers(
      servers, [this](rtc::IceType t) { ice_type_ = static_cast<int>(t); },
      [this](const std::string& candidate) {
        std::string text = candidate.rfind("a=", 0) == 0 ? candidate.substr(2) : candidate;
        std::lock_guard<std::mutex> lock(mu_);
        // A far end takes candidates only after the description they belong to: hold them until then.
        if (!described_) {
          held_candidates_.push_back(text);
          return;
        }
        Out({{"type", "candidate"}, {"candidate", text}, {"sdpMid", mid_}, {"sdpMLineIndex", 0}});
      },
      nullptr);
  // The far end's video is expected on the section of our own (sendrecv), or on a section of its own
  // when this side sends nothing.
  if (cfg.value("receive", true)) pc_->AddRemoteTrack({"video0", 0, 1, "webrtc_group"});
  if (video_.is_object()) {
    pc_->AddLocalTracks({{"video0", video_ssrc_, 1, "webrtc_group"}});
    if (video_.value("source", "raw") == "clip") {
      clip_ = mediafeed::ReadAccessUnits(video_.value("clip", ""), "h264");
      if (clip_.empty()) Out({{"type", "error"}, {"what", "clip has no access units"}});
    }
  }
  for (const json& label : cfg.value("channels", json::array())) {
    pc_->CreateDataChannel(label.get<std::string>(), rtc::DataChannelInit{});
  }
  if (video_.is_object()) sender_ = std::thread(&Peer::SendLoop, this);
  Out({{"type", "ready"}});
}

void Peer::Describe(const std::string& type) {
  rtc::SessionDescription d;
  const int r = type == "offer" ? pc_->CreateOffer(d) : pc_->CreateSdp(d);
  if (r != rtc::kRtcOk) {
    Out({{"type", "error"}, {"what", "create " + type + " failed"}, {"code", r}});
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  mid_ = FirstMid(d.sdp);
  Out({{"type", type}, {"sdp", d.sdp}});
  if (described_) return;
  described_ = true;
  for (const std::string& c : held_candidates_) {
    Out({{"type", "candidate"}, {"candidate", c}, {"sdpMid", mid_}, {"sdpMLineIndex", 0}});
  }
  held_candidates_.clear();
  if (gathered_) Out({{"type", "candidate"}, {"candidate", ""}, {"sdpMid", nullptr}, {"sdpMLineIndex", 0}});
}

void Peer::Remote(const json& msg) {
  const std::string type = msg.value("type", "");
  const int r = pc_->SetRemoteDescription({type, msg.value("sdp", "")});
  if (r != rtc::kRtcOk) {
    Out({{"type", "error"}, {"what", "remote " + type + " refused"}, {"code", r}});
    return;
  }
  if (type == "offer") Describe("answer");
}

void Peer::Send(const json& msg) {
  const std::string label = msg.value("label", ""), text = msg.value("text", "");
  const int r = pc_->SendData(label, text.data(), static_cast<uint32_t>(text.size()), rtc::SendDataOptions{});
  if (r != rtc::kRtcOk) Out({{"type", "error"}, {"what", "send on " + label + " failed"}, {"code", r}});
}

void Peer::Stats() {
  json report = {{"type", "stats"}, {"state", StateName(state_)}};
  {
    std::lock_guard<std::mutex> lock(mu_);
    report["frames_in"] = rx_.decoded;
    report["frames_received"] = rx_.received;
    report["frames_without_capture"] = rx_.received_without_capture;
    report["width"] = rx_.width;
    report["height"] = rx_.height;
    report["max_gap_ms"] = static_cast<int64_t>(rx_.max_gap_ms);
    report["frozen_ms"] = static_cast<int64_t>(rx_.FrozenMsAt(Clock::now()));
    report["freezes"] = rx_.freezes;
    report["latency_ms"] = rx_.latency_n ? rx_.latency_sum / rx_.latency_n : -1;
    report["latency_max_ms"] = rx_.latency_n ? rx_.latency_max : -1;
    report["picture_latency_n"] = rx_.picture_latencies.size();
    report["picture_latency_p50_ms"] = Percentile(rx_.picture_latencies, 0.5);
    report["picture_latency_p95_ms"] = Percentile(rx_.picture_latencies, 0.95);
    json sources = json::array();
    for (const auto& [ssrc, f] : rx_.sources) {
      sources.push_back(
          {{"ssrc", ssrc}, {"frames", f.frames}, {"first_ms", f.first_ms}, {"within_2s", f.within_2s}});
    }
    report["sources"] = sources;
  }
  report["frames_out"] = frames_out_.load();
  report["estimate_kbps"] = estimate_kbps_.load();
  report["estimates"] = estimates_.load();
  report["send_errors"] = send_errors_.load();
  report["data_in"] = data_in_.load();
  report["pli_in"] = pli_in_.load();
  // What the process's heap holds: memory the allocator handed out and has not had back.
  const struct mallinfo2 heap = mallinfo2();
  report["heap_bytes"] = static_cast<int64_t>(heap.uordblks + heap.hblkhd);
  const int t = ice_type_;
  report["pair"] = t ? json{{"local", IceTypeName(static_cast<rtc::IceType>(t))}} : json();
  auto transport = std::make_shared<std::promise<json>>();
  auto tracks = std::make_shared<std::promise<json>>();
  auto transport_done = transport->get_future();
  auto tracks_done = tracks->get_future();
  if (pc_->GetTransportStats([transport](const std::vector<rtc::TransportStatsRecord>& rs) {
        json a = json::array();
        for (const auto& r : rs) {
          a.push_back({{"send", r.send},
                       {"recv", r.recv},
                       {"rtt_ms", r.rtt},
                       {"loss", r.loss},
                       {"local", r.localIp + ":" + std::to_string(r.localPort)},
                       {"remote", r.remoteIp + ":" + std::to_string(r.remotePort)}});
        }
        transport->set_value(a);
      }) != rtc::kRtcOk) {
    transport->set_value(json::array());
  }
  if (pc_->GetStats([tracks](const std::vector<rtc::TrackStatsRecord>& rs) {
        json a = json::array();
        for (const auto& r : rs) {
          a.push_back({{"ssrc", r.ssrc},
                       {"nack", r.nackCount},
                       {"key_frames", r.keyFrameCount},
                       {"frames", r.frameCount},
                       {"rtt_ms", r.rtt},
                       {"lost_percent", r.lostRate},
                       {"kbps", r.bitrate},
                       {"width", r.width},
                       {"height", r.height}});
        }
        tracks->set_value(a);
      }) != rtc::kRtcOk) {
    tracks->set_value(json::array());
  }
  const auto kWait = testsupport::Scaled(std::chrono::seconds(3));
  report["transport"] =
      transport_done.wait_for(kWait) == std::future_status::ready ? transport_done.get() : json();
  report["tracks"] = tracks_done.wait_for(kWait) == std::future_status::ready ? tracks_done.get() : json();
  Out(report);
}

// Sends video at the configured rate from the first connection on, until the program ends. Frames due
// while the connection is down are not sent; the timeline goes on.
void Peer::SendLoop() {
  const int width = video_.value("width", 640), height = video_.value("height", 480);
  const int fps = std::max(1, video_.value("fps", 30));
  const bool raw = clip_.empty();
  const bool noise = video_.value("noise", false);  // pictures that take every bit the encoder has
  uint32_t noise_state = 2463534242u;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return stop_ || state_ == rtc::kConnectionConnected; });
  }
  if (raw) {
    rtc::VideoEncodeConfig enc;
    enc.width = width;
    enc.height = height;
    enc.fps = fps;
    enc.bitrate = video_.value("kbps", 1000);
    pc_->SetVideoEncodeConfig(video_ssrc_, enc);
  }
  std::vector<uint8_t> picture;
  const Clock::time_point start = Clock::now();
  size_t next_unit = 0;
  for (int64_t i = 0; !stop_; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / fps));
    if (stop_) break;
    const int64_t ts = i * 1000 / fps;
    int r = rtc::kRtcOk;
    if (raw) {
      mediafeed::FillPattern(picture, width, height, static_cast<int>(i));
      if (noise) AddNoise(picture, width * height, &noise_state);
      rtc::VideoFrame f{rtc::kPixelI420, width, height, ts, picture.data(), static_cast<int>(picture.size())};
      r = pc_->SendVideoFrame(f, video_ssrc_);
    } else {
      if (key_wanted_.exchange(false)) {  // a key-frame request: go on from the clip's next key frame
        while (!clip_[next_unit % clip_.size()].key) ++next_unit;
      }
      mediafeed::AccessUnit& u = clip_[next_unit++ % clip_.size()];
      rtc::EncodedFrame f;
      f.kind = 1;
      f.key_frame = u.key;
      f.data = u.data.data();
      f.size = static_cast<int32_t>(u.data.size());
      f.timestamp = ts;
      f.engine_time = mediafeed::NtpNowMs();
      r = pc_->SendEncodedPacket(video_ssrc_, f);
    }
    if (r == rtc::kRtcOk) {
      ++frames_out_;
    } else {
      ++send_errors_;
    }
  }
}

void Peer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (sender_.joinable()) sender_.join();
  if (pc_) pc_->Close();
}

// A new connection in place of the old one, as an owner reconnects: counters go on.
void Peer::Reset() {
  Stop();
  pc_.reset();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = false;
    described_ = gathered_ = false;
    held_candidates_.clear();
    state_ = rtc::kConnectionNew;
  }
  ice_type_ = 0;
  Out({{"type", "state"}, {"state", "new"}});
  Configure(config_);
}

bool Peer::Handle(const json& msg) {
  const std::string what = msg.value("cmd", msg.value("type", ""));
  if (what == "config") {
    if (!pc_) {
      config_ = msg;
      Configure(msg);
    }
    return true;
  }
  if (what == "reset" && pc_) {
    Reset();
    return true;
  }
  if (what == "quit") return false;
  if (!pc_) {
    Out({{"type", "error"}, {"what", "not configured"}});
    return true;
  }
  if (what == "offer" && !msg.contains("sdp")) {
    Describe("offer");
  } else if (what == "offer" || what == "answer") {
    Remote(msg);
  } else if (what == "candidate") {
    const std::string text = msg.value("candidate", "");
    if (!text.empty() && pc_->AddIceCandidate(text) != rtc::kRtcOk) {
      Out({{"type", "error"}, {"what", "candidate refused"}});
    }
  } else if (what == "send") {
    Send(msg);
  } else if (what == "stats") {
    Stats();
  } else if (what == "mark") {
    std::lock_guard<std::mutex> lock(mu_);
    rx_.Mark();
    Out({{"type", "marked"}});
  } else {
    Out({{"type", "error"}, {"what", "unknown command"}});
  }
  return true;
}

// nodrix's log lines go to standard error, which the tests keep and search (no credential may be there).
void LogLine(const char* level, const char* file, int line, const char*, void*, const char* message) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  std::lock_guard<std::mutex> lock(g_out_mu);
  std::cerr << ms << " " << level << " " << (file ? file : "") << ":" << line << " "
            << (message ? message : "") << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  rtc::PeerConnectionInterface::RegisterLogDelegate(&LogLine);
  const uint16_t min_port = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[1]) : 0);
  const uint16_t max_port = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0);
  Peer peer(min_port, max_port);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const json msg = json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) {
      Out({{"type", "error"}, {"what", "line is not JSON"}});
      continue;
    }
    if (!peer.Handle(msg)) break;
  }
  peer.Stop();
  return 0;
}
