// Previews, render settings, mute and device choice of a stream's channels. The stream finds the
// channel and forwards to its track; a mute is also told to the room.
#include "engine/MediaEngine.h"
#include "log/engine_log.h"
#include "signalling/SignallingClient.h"
#include "stream/BaseStream.h"
#include "track/MediaTrack.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {

const char* mediaKindText(int kind) {
  if (kind == kMediaChannelAudio) return "audio";
  if (kind == kMediaChannelScreen) return "screen";
  return "video";
}

int BaseStream::startPreview(const std::string& channelId, void* window) {
  LOG_INFO("begin! winId: " << window << " channelId: " << logtext::OutsideId(channelId));
  postToEngine([this, channelId, window] {
    if (std::shared_ptr<MediaTrack> track = findTrack(channelId)) {
      track->startPreview(window);
    } else {
      LOG_INFO("end! error winId: " << window << " channelId: " << logtext::OutsideId(channelId));
    }
  });
  return 0;
}

int BaseStream::stopPreview(const std::string& channelId) {
  LOG_INFO(
      "begin! "
      " channelId: "
      << logtext::OutsideId(channelId));
  postToEngine([this, channelId] {
    if (std::shared_ptr<MediaTrack> track = findTrack(channelId)) {
      track->stopPreview();
    } else {
      LOG_INFO(
          "end!"
          " channelId: "
          << logtext::OutsideId(channelId));
    }
  });
  return 0;
}

int BaseStream::detachChannels() {
  postToEngine([this] {
    for (auto& [id, track] : m_channels) {
      const int kind = track->getMediaChannelType();
      if (kind == kMediaChannelVideo || kind == kMediaChannelScreen) track->stopPreview();
    }
  });
  return 0;
}

void BaseStream::setRenderParam(const std::string& channelId, const RenderParam& param) {
  postToEngine([this, channelId, param] {
    if (std::shared_ptr<MediaTrack> track = findTrack(channelId)) {
      track->setRenderParam(param);
    } else {
      LOG_INFO("end! error channelId: " << logtext::OutsideId(channelId));
    }
  });
}

void BaseStream::muteMedia(const std::string& channelId, bool mute) {
  postToEngine([this, channelId, mute] {
    std::shared_ptr<MediaTrack> track = findTrack(channelId);
    if (!track) {
      LOG_ERROR("can't find channelId:" << logtext::OutsideId(channelId));
      return;
    }
    track->muteTrack(mute);
    doSignalMuteChannel(channelId, mute);
  });
}

// The first flag selects nothing: every channel, whatever its kind, is muted or unmuted.
void BaseStream::muteAllMedia(bool, bool mute) {
  postToEngine([this, mute] {
    for (auto& [id, track] : m_channels) {
      track->muteTrack(mute);
      doSignalMuteChannel(id, mute);
    }
  });
}

void BaseStream::doSignalMuteChannel(const std::string& channelId, bool mute) {
  std::shared_ptr<SignallingClient> signalling =
      m_engine != nullptr ? m_engine->getSignallingClient() : nullptr;
  if (!signalling) return;
  std::shared_ptr<MediaTrack> track = findTrack(channelId);
  if (!track) {
    LOG_ERROR("can't find channelId:" << logtext::OutsideId(channelId));
    return;
  }
  const std::string user = BaseStream::getUserId();
  const std::string kind = mediaKindText(track->getMediaChannelType());
  if (mute) {
    signalling->muteMediaChannel(user, channelId, kind);
  } else {
    signalling->unMuteMediaChannel(user, channelId, kind);
  }
}

// --- device choice (on the engine's loop) ---------------------------------------------------

void BaseStream::setAudioPlayOutIndex(uint32_t index) {
  LOG_INFO("audio play device index:" << index);
  for (auto& [id, track] : m_channels) {
    if (track->getMediaChannelType() == kMediaChannelAudio) track->setDeviceIndex(index);
  }
}

void BaseStream::setAudioPlayOutName(const std::string& name) {
  LOG_INFO("audio play out name:" << name);
  for (auto& [id, track] : m_channels) {
    if (track->getMediaChannelType() == kMediaChannelAudio) track->setDeviceName(name);
  }
}

// Only the first audio channel takes the recorder by index.
void BaseStream::setAudioRecoderIndex(uint32_t index) {
  LOG_INFO("device index:" << index);
  for (auto& [id, track] : m_channels) {
    if (track->getMediaChannelType() != kMediaChannelAudio) continue;
    track->setDeviceIndex(index);
    return;
  }
}

void BaseStream::setAudioRecoderName(const std::string& name) {
  LOG_INFO("audio recoder name:" << name);
  for (auto& [id, track] : m_channels) {
    if (track->getMediaChannelType() == kMediaChannelAudio) track->setDeviceName(name);
  }
}

void BaseStream::setVideoCaptureIndex(const std::string& channelId, uint64_t index) {
  LOG_INFO("channelId:" << logtext::OutsideId(channelId) << "device index:" << index);
  if (std::shared_ptr<MediaTrack> track = findTrack(channelId)) track->setDeviceIndex(index);
}

void BaseStream::setVideoCaptureName(const std::string& channelId, const std::string& name) {
  LOG_INFO("channelId:" << logtext::OutsideId(channelId) << "device name:" << name);
  if (std::shared_ptr<MediaTrack> track = findTrack(channelId)) track->setDeviceName(name);
}

}  // namespace strova
