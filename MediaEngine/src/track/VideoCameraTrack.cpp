/*
 * Feeds a local video channel from a camera, with an optional preview in a window. There are two
 * separate paths: startCamera asks the peer connection to capture for this ssrc, while
 * startCameraPreview goes straight to the device layer and needs no connection. Both use the
 * device id that setDeviceIndex looks up, and both report their open result through the stream's
 * onOpenVideoCapture. m_previewStarted pairs each preview with its stop, which has to happen
 * before the device id changes or the track is destroyed.
 */
#include "track/VideoCameraTrack.h"

#include <memory>

#include "devices/DeviceText.h"
#include "log/engine_log.h"
#include "rtc/device_info.h"
#include "stream/BaseStream.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {
namespace {

// The device layer calls back on its own threads, possibly after the stream has gone: the
// callbacks hold the stream weakly and report the device name of the request.
std::weak_ptr<BaseStream> weakStream(BaseStream* stream) {
  // A null stream gives an empty weak reference whose lock() fails, so the callbacks need no null
  // check of their own.
  return stream != nullptr ? stream->weak_from_this() : std::weak_ptr<BaseStream>();
}

// Shared by capture and preview. The channel id and device name are copied into the callback,
// which can therefore outlive the track.
rtc::CameraOpenCallback openReport(BaseStream* stream, const std::string& channelId,
                                   const std::string& deviceName) {
  return [weak = weakStream(stream), channelId, deviceName](int code, const std::string&,
                                                            rtc::VideoResolution size) {
    if (auto s = weak.lock()) s->onOpenVideoCapture(channelId, code, deviceName, size.width, size.height);
  };
}

}  // namespace

VideoCameraTrack::VideoCameraTrack(const std::string& userId, const std::string& channelId,
                                   BaseStream* stream)
    : VideoSendTrack(kMediaChannelVideo, userId, channelId, stream) {}

VideoCameraTrack::~VideoCameraTrack() {
  LOG_INFO("begin!");
  // First of all: no preview callback may run once the track starts to go.
  stopCameraPreview();
  LOG_INFO("end!");
}

std::string VideoCameraTrack::indexText() const {
  return m_deviceIndex ? std::to_string(*m_deviceIndex) : std::string("none");
}

void VideoCameraTrack::addTrack() {
  LOG_INFO("begin!");
  // The track is added before the camera is requested; startCamera runs on every call, even if the
  // track had been added earlier.
  VideoSendTrack::addTrack();
  startCamera();
}

void VideoCameraTrack::startPreview(void* window) {
  // The window has to be stored first, because startCameraPreview passes m_winId to the device
  // layer.
  VideoSendTrack::startPreview(window);
  startCameraPreview();
}

void VideoCameraTrack::stopPreview() {
  VideoSendTrack::stopPreview();
  stopCameraPreview();
}

// Pictures come from the camera, so frames and packets pushed by the application are dropped.
void VideoCameraTrack::sendExternalVideoSync(VideoFrame&) {}

void VideoCameraTrack::sendExternalPacketSync(const MediaPacket&) {}

void VideoCameraTrack::setDeviceIndex(uint64_t index) {
  if (m_previewStarted) {
    LOG_INFO("change index:" << indexText() << "->" << static_cast<int64_t>(index));
    // The stop addresses the camera by m_deviceId, so it must run before the lookup below replaces
    // that id. The preview is not started again here; that takes another startPreview.
    stopPreview();
  }
  // Stored as signed, so an index of -1 that arrived as a huge unsigned value is logged as -1
  // again.
  m_deviceIndex = static_cast<int64_t>(index);
  std::unique_ptr<rtc::VideoDeviceInfo> info = rtc::VideoDeviceInfo::CreateDeviceInfo();
  if (!info) return;
  const uint32_t count = info->NumberOfDevices();
  // An index beyond the list (a negative one too) chooses the last camera.
  const uint32_t wanted = static_cast<uint32_t>(index);
  // With 3 cameras, index 1 stays 1, index 5 becomes 2, and -1, which the cast turns into
  // 4294967295, becomes 2 as well.
  const uint32_t chosen = wanted > count - 1 ? count - 1 : wanted;
  char name[kDeviceTextSize];
  char id[kDeviceTextSize];
  // With an empty device list the body does not run, and the id and name chosen earlier remain.
  for (uint32_t position = 0; position < count; ++position) {
    // The buffers start without defined contents and are reused for each position, so they are
    // reset before each query.
    clearDeviceText(name);
    clearDeviceText(id);
    info->GetDeviceName(position, name, kDeviceTextSize, id, kDeviceTextSize, nullptr, 0);
    if (position == chosen) {
      m_deviceId = id;
      m_deviceName = name;
      LOG_INFO("channelId:" << logtext::OutsideId(m_channelId) << " use video device name:" << m_deviceName
                            << " use video deviceId:" << m_deviceId);
      break;
    }
  }
  startCamera();
}

void VideoCameraTrack::startCamera() {
  rtc::PeerConnectionInterface* pc = getPeerConnection();
  if (pc == nullptr) {
    LOG_WARN("start camera failed, peerconnection null, channelId="
             << logtext::OutsideId(m_channelId) << ", ssrc=" << m_ssrc << ", deviceName=" << m_deviceId
             << ", deviceIndex=" << indexText());
    return;
  }
  LOG_INFO("start camera, channelId=" << logtext::OutsideId(m_channelId) << ", ssrc=" << m_ssrc
                                      << ", deviceId=" << m_deviceId << ", deviceIndex=" << indexText());
  // No camera has been chosen yet: addTrack ends here, and a later setDeviceIndex that finds a
  // device starts the capture.
  if (m_deviceId.empty()) return;
  pc->StartCamera(m_ssrc, m_deviceId, openReport(m_stream, m_channelId, m_deviceName));
}

void VideoCameraTrack::startCameraPreview() {
  if (m_previewStarted) {
    LOG_INFO("preview has start, userId=" << logtext::OutsideId(m_userId, 2) << ", channelId="
                                          << logtext::OutsideId(m_channelId, 2) << ", ssrc=" << m_ssrc);
  }
  LOG_INFO("start preview, ssrc=" << m_ssrc << ", userId=" << logtext::OutsideId(m_userId, 2)
                                  << " channelId:" << logtext::OutsideId(m_channelId, 2)
                                  << " width:" << m_width << " height:" << m_height << " useDma:" << m_useDma
                                  << ", m_winId=" << m_winId << ", devcieName=" << m_deviceId
                                  << ", deviceIndex=" << indexText());
  const uint32_t ssrc = m_ssrc;
  // Captures the ssrc by value and not the track, so a preview frame reaches the stream's
  // statistics without touching this object.
  auto onFrame = [weak = weakStream(m_stream), ssrc](const std::string&, rtc::VideoFrame& frame) {
    if (auto s = weak.lock()) s->OnSsrcFrameStat(ssrc, &frame);
  };
  rtc::device::StartCameraPreview(m_deviceId, m_winId, onFrame, rtc::VideoResolution{m_width, m_height},
                                  openReport(m_stream, m_channelId, m_deviceName));
  // Set without waiting for the open result, which arrives through the callback; a preview that
  // fails to open is therefore still stopped later.
  m_previewStarted = true;
}

// May be called repeatedly: after the first stop the flag is false, so the destructor only logs
// when the preview has already ended.
void VideoCameraTrack::stopCameraPreview() {
  if (!m_previewStarted) {
    LOG_INFO("stop preview, skip, already stopped, channelId:" << logtext::OutsideId(m_channelId));
    return;
  }
  m_previewStarted = false;
  LOG_INFO("stop preview trackId:" << logtext::OutsideId(m_channelId));
  // Returns only once no callback of this preview runs any more.
  rtc::device::StopCameraPreview(m_deviceId);
}

}  // namespace strova
