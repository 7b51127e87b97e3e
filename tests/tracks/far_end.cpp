#include "far_end.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/RunLoop.h"
#include "strova_api.h"
#include "track/MediaTrack.h"

using nodrixtest::Hex;
using nodrixtest::Unhex;

namespace tracktest {

FarEnd::FarEnd() : base_(static_cast<uint16_t>(47000 + (getpid() % 400) * 20)) {
  process_ = std::make_unique<nodrixtest::PeerProcess>(
      MEDIA_SOURCE, std::vector<std::string>{std::to_string(base_), std::to_string(base_ + 9)});
  ready_ = !process_->WaitFor("ready", 10s).empty();
}

FarEnd::~FarEnd() {
  process_->Send("quit");
  process_->Wait();
}

rtc::Configuration FarEnd::Config() const {
  rtc::Configuration c;
  c.name = "track-test";
  c.min_port = static_cast<uint16_t>(base_ + 10);
  c.max_port = static_cast<uint16_t>(base_ + 19);
  c.transport_addresses.push_back({1, 0, "127.0.0.1"});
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
  c.codecs = {audio, video};
  return c;
}

std::string FarEnd::Command(const std::string& line, const std::string& reply, std::chrono::milliseconds timeout) {
  process_->Send(line);
  return process_->WaitFor(reply, timeout);
}

bool FarEnd::WaitConnected(strova::BaseStream& stream) {
  for (int i = 0; i < 200; ++i) {
    if (stream.getState() == kPeerStateConnected) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool FarEnd::AnswerOffer(strova::BaseStream& stream) {
  rtc::PeerConnectionInterface* pc = stream.getPeerConnection();
  rtc::SessionDescription offer;
  if (pc == nullptr || pc->CreateOffer(offer) != 0) return false;
  std::string answer = Command("answer " + Hex(offer.sdp), "sdp answer ");
  if (answer.empty() || pc->SetRemoteDescription({"answer", Unhex(answer.substr(11))}) != 0) return false;
  return WaitConnected(stream);
}

bool FarEnd::Offer(strova::BaseStream& stream) {
  rtc::PeerConnectionInterface* pc = stream.getPeerConnection();
  std::string offer = Command("offer", "sdp offer ");
  if (pc == nullptr || offer.empty() || pc->SetRemoteDescription({"offer", Unhex(offer.substr(10))}) != 0) return false;
  rtc::SessionDescription answer;
  if (pc->CreateSdp(answer) != 0) return false;
  process_->Send("remote answer " + Hex(answer.sdp));
  return WaitConnected(stream);
}

FarStats FarEnd::Stats(uint32_t ssrc) {
  FarStats s;
  std::string line = Command("stats " + std::to_string(ssrc), "stats " + std::to_string(ssrc) + " ");
  std::istringstream is(line);
  std::string word, ts;
  uint32_t id = 0;
  is >> word >> id >> s.received >> s.decoded >> s.width >> s.height >> ts;
  std::istringstream list(ts);
  std::string item;
  while (ts != "-" && std::getline(list, item, ',')) s.timestamps.push_back(std::stoll(item));
  return s;
}

FarStats FarEnd::WaitReceived(uint32_t ssrc, int n, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  FarStats s = Stats(ssrc);
  while (s.received < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    s = Stats(ssrc);
  }
  return s;
}

void Observer::onCaptureVideoFrame(const char*, const VideoFrame& frame, const char* channelId, void*) {
  std::lock_guard<std::mutex> lock(mu_);
  captures_.push_back({channelId ? channelId : "", frame.width, frame.height, frame.type, frame.timestamp,
                       frame.data != nullptr});
}

void Observer::onInitMic(const char*, int code, DeviceInfo* info, void*) {
  std::lock_guard<std::mutex> lock(mu_);
  opens_.push_back({"mic", code, info && info->deviceName ? info->deviceName : ""});
}

void Observer::onInitPlayOut(const char*, int code, DeviceInfo* info, void*) {
  std::lock_guard<std::mutex> lock(mu_);
  opens_.push_back({"playout", code, info && info->deviceName ? info->deviceName : ""});
}

std::vector<Observer::Capture> Observer::captures() {
  std::lock_guard<std::mutex> lock(mu_);
  return captures_;
}

std::vector<Observer::DeviceOpen> Observer::opens() {
  std::lock_guard<std::mutex> lock(mu_);
  return opens_;
}

bool Observer::WaitOpens(size_t n, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (opens().size() >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void Observer::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  captures_.clear();
  opens_.clear();
}

EngineHost::EngineHost() : engine(std::make_unique<strova::MediaEngine>(strova::EngineConfig{})) {
  engine->RegisterMediaObserver(&observer, nullptr);
}

EngineHost::~EngineHost() { engine.reset(); }

void EngineHost::Flush() { engine->getRunLoop()->invoke([] {}); }

CaptureStream::CaptureStream(EngineHost& host, Observer& observer, testsupport::LogLines& log) : host_(host) {
  RtcSetLogLevel(2);
  MediaRegisterLogFunc(&testsupport::LogLines::onLine, &log);
  host_.engine->RegisterMediaObserver(&observer, nullptr);
}

CaptureStream::~CaptureStream() {
  if (stream) host_.engine->getRunLoop()->invoke([&] { stream->deletePeerConnection(); });
  stream.reset();
  host_.Flush();
  host_.engine->RegisterMediaObserver(nullptr, nullptr);
  MediaRegisterLogFunc(nullptr, nullptr);
}

std::shared_ptr<strova::MediaTrack> CaptureStream::makeChannel(MediaChannelType type, const std::string& channelId) {
  stream = std::make_shared<strova::SendStream>("user-a", host_.engine.get());
  stream->setStreamConfig(strova::StreamConfig{});  // as the engine does right after making it
  if (stream->createMediaChannel(channelId, type, false, 0) != 0) return nullptr;
  host_.Flush();
  return stream->findTrack(channelId);
}

bool CaptureStream::connect(FarEnd& far, const std::shared_ptr<strova::MediaTrack>& track) {
  if (!far.ready() || !stream->createPeerConnection(far.Config())) return false;
  track->startTrack();
  return far.AnswerOffer(*stream);
}

std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tracktest
