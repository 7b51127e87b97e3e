/*
 * Connects this process's streams to the media-source process and holds the engine, callback
 * records and sending stream that track tests share. Negotiation is left to the base class,
 * followed by a wait for the connected state. The observer's records sit behind one mutex and are
 * handed out as copies. For a capture stream, makeChannel comes before connect.
 */
#include "far_end.h"

#include <fstream>
#include <sstream>

#include "base/RunLoop.h"
#include "strova_api.h"
#include "track/MediaTrack.h"
#include "wait_until.h"

namespace tracktest {

namespace {

bool WaitConnected(strova::BaseStream& stream) {
  return testsupport::WaitUntil([&] { return stream.getState() == kPeerStateConnected; }, 10s, 50ms);
}

}  // namespace

bool FarEnd::AnswerOffer(strova::BaseStream& stream) {
  rtc::PeerConnectionInterface* pc = stream.getPeerConnection();
  return pc != nullptr && MediaSource::AnswerOffer(*pc) && WaitConnected(stream);
}

bool FarEnd::Offer(strova::BaseStream& stream) {
  rtc::PeerConnectionInterface* pc = stream.getPeerConnection();
  return pc != nullptr && MediaSource::Offer(*pc) && WaitConnected(stream);
}

void Observer::onCaptureVideoFrame(const char*, const VideoFrame& frame, const char* channelId, void*) {
  std::lock_guard<std::mutex> lock(mu_);
  // A null channel id is stored as an empty string. Of the picture only its presence is kept, so a
  // record does not depend on the frame's memory.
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
  // Each poll locks mu_ inside opens() and lets go again, so callbacks can add entries in between.
  // Microphone and playout opens count together, from the last clear().
  return testsupport::WaitUntil([&] { return opens().size() >= n; }, timeout, 20ms);
}

void Observer::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  captures_.clear();
  opens_.clear();
}

EngineHost::EngineHost() : engine(std::make_unique<strova::MediaEngine>(strova::EngineConfig{})) {
  engine->RegisterMediaObserver(&observer, nullptr);
}

// The engine was given a raw pointer to observer, so it must go while observer still exists.
EngineHost::~EngineHost() { engine.reset(); }

void EngineHost::Flush() {
  engine->getRunLoop()->invoke([] {});
}

CaptureStream::CaptureStream(EngineHost& host, Observer& observer, testsupport::LogLines& log) : host_(host) {
  RtcSetLogLevel(2);
  MediaRegisterLogFunc(&testsupport::LogLines::onLine, &log);
  host_.engine->RegisterMediaObserver(&observer, nullptr);
}

CaptureStream::~CaptureStream() {
  // The connection is deleted on the run loop, and invoke returns only when that is done, so
  // stream is still held meanwhile. The flush then runs tasks already queued before the observer
  // and log target they may report to are unregistered.
  if (stream) host_.engine->getRunLoop()->invoke([&] { stream->deletePeerConnection(); });
  stream.reset();
  host_.Flush();
  host_.engine->RegisterMediaObserver(nullptr, nullptr);
  MediaRegisterLogFunc(nullptr, nullptr);
}

std::shared_ptr<strova::MediaTrack> CaptureStream::makeChannel(MediaChannelType type,
                                                               const std::string& channelId) {
  stream = std::make_shared<strova::SendStream>("user-a", host_.engine.get());
  stream->setStreamConfig(strova::StreamConfig{});  // as the engine does right after making it
  if (stream->createMediaChannel(channelId, type, false, 0) != 0) return nullptr;
  // Lets work queued by createMediaChannel finish before the track is looked up.
  host_.Flush();
  return stream->findTrack(channelId);
}

// Call this only after makeChannel has returned a track, as neither pointer is checked here. The
// track starts before the offer is made so that the offer announces it.
bool CaptureStream::connect(FarEnd& far, const std::shared_ptr<strova::MediaTrack>& track) {
  if (!far.ready() || !stream->createPeerConnection(far.Config())) return false;
  track->startTrack();
  return far.AnswerOffer(*stream);
}

// A file that cannot be opened gives an empty string, so callers can poll for one not yet written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tracktest
