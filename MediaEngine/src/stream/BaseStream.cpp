#include "stream/BaseStream.h"

#include "IMediaObserver.h"
#include "base/RunLoop.h"
#include "engine/MediaEngine.h"
#include "log/engine_log.h"
#include "track/MediaTrack.h"

namespace strova {

BaseStream::BaseStream(const std::string& userId, MediaEngine* engine) : m_userId(userId), m_engine(engine) {}

BaseStream::~BaseStream() {
  m_destroyed = true;
  LOG_INFO("delete peerconnetion");
  deletePeerConnection();
  LOG_INFO("delete peerconnetion end!");
}

void BaseStream::OnTrack(const rtc::TrackInfo&, const rtc::CodecInfo&) {}

void BaseStream::OnConnectionStateChange(int state) {
  // The library's failed state is the stream's 5; its other states keep their numbers.
  m_state = state == rtc::kConnectionFailed ? static_cast<int>(kPeerStateFailed) : state;
}

void BaseStream::OnRequestPLI(uint32_t) {}
void BaseStream::OnBitrateEstimateChanged(int) {}
void BaseStream::ReceivedDataMessage(const std::string&, const uint8_t*, uint32_t) {}
void BaseStream::OnDataChannelSendThreshold(uint32_t, uint32_t) {}
void BaseStream::OnLocalAddressChanged(const rtc::LocalAddress&) {}
void BaseStream::OnReceivedFrame(uint32_t, rtc::EncodedFrame&) {}
int BaseStream::OnDecodedFrame(uint32_t, const rtc::DecodedFrame&) { return 0; }

void BaseStream::onCaptureFrame(const std::string&, const VideoFrame&) {}
void BaseStream::sendVideoData(uint32_t, const rtc::VideoFrame&) {}
void BaseStream::sendAudioData(uint32_t, const rtc::PcmFrame&) {}
void BaseStream::sendEncodedPacket(uint32_t, const rtc::EncodedFrame&) {}

rtc::PeerConnectionInterface* BaseStream::getPeerConnection() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_peerConnection.get();
}

bool BaseStream::createPeerConnection(const rtc::Configuration& config) {
  deletePeerConnection();
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_peerConnection = rtc::PeerConnectionInterface::CreatePeerConnection(config, this, this);
  if (!m_peerConnection) LOG_ERROR("create peerconnection failed");
  return m_peerConnection != nullptr;
}

void BaseStream::deletePeerConnection() {
  std::unique_ptr<rtc::PeerConnectionInterface> pc;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    pc = std::move(m_peerConnection);
    for (auto& [id, track] : m_channels) track->m_isAdded = false;
  }
  // Closed outside the lock: its callbacks may be waiting for the mutex.
  if (pc) pc->Close();
  m_state = kPeerStateNew;
}

std::shared_ptr<MediaTrack> BaseStream::findTrack(const std::string& channelId) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  auto it = m_channels.find(channelId);
  return it == m_channels.end() ? nullptr : it->second;
}

void BaseStream::putTrack(const std::string& channelId, const std::shared_ptr<MediaTrack>& track) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_channels[channelId] = track;
}

bool BaseStream::postToEngine(std::function<void()> task) {
  if (m_destroyed || m_engine == nullptr || m_engine->getRunLoop() == nullptr || m_engine->isEngineDestroyed()) {
    return false;
  }
  std::shared_ptr<BaseStream> self;
  try {
    self = shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    return false;  // not owned by a shared pointer (yet, or any more)
  }
  m_engine->getRunLoop()->post([self, task = std::move(task)] { task(); });
  return true;
}

void BaseStream::notifyDeviceOpen(const char* what, int32_t code,
                                  const std::string& device, int32_t channels, int32_t sampleRate, int width,
                                  int height) {
  const std::string kind = what;
  postToEngine([this, kind, code, device, channels, sampleRate, width, height] {
    IMediaObserver* observer = m_engine->getMediaObserver();
    if (observer == nullptr) return;
    DeviceInfo info{device.c_str(), width, height, channels, sampleRate};
    void* userData = m_engine->getObserverUserData();
    if (kind == "mic") {
      observer->onInitMic(m_userId.c_str(), code, &info, userData);
    } else if (kind == "playout") {
      observer->onInitPlayOut(m_userId.c_str(), code, &info, userData);
    } else {
      observer->onInitCamera(m_userId.c_str(), code, &info, userData);
    }
  });
}

void BaseStream::onOpenAudioCapture(const std::string& channelId, int32_t code, const std::string& device,
                                    int32_t channels, int32_t sampleRate) {
  LOG_INFO("open audio capture, channelId=" << channelId << ", code=" << code << ", deviceName=" << device
                                            << ", channel=" << channels << ", sample_rate=" << sampleRate);
  notifyDeviceOpen("mic", code, device, channels, sampleRate, 0, 0);
}

void BaseStream::onOpenAudioPlay(const std::string& channelId, int32_t code, const std::string& device,
                                 int32_t channels, int32_t sampleRate) {
  LOG_INFO("open audio play, channelId=" << channelId << ", code=" << code << ", deviceName=" << device
                                         << ", channel=" << channels << ", sample_rate=" << sampleRate);
  notifyDeviceOpen("playout", code, device, channels, sampleRate, 0, 0);
}

void BaseStream::onOpenVideoCapture(const std::string& channelId, int code, const std::string& device, int width,
                                    int height) {
  LOG_INFO("open video capture, channelId=" << channelId << ", code=" << code << ", deviceName=" << device
                                            << ", width=" << width << ", height=" << height);
  notifyDeviceOpen("camera", code, device, 1, 48000, width, height);
}

}  // namespace strova
