// Local media channels and publishing: checked here, carried out by the sending stream.
#include "base/RunLoop.h"
#include "base/c_text.h"
#include "engine/MediaEngine.h"
#include "log/engine_log.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {

// Checks each local channel request and passes it straight to the local stream on the calling
// thread, with no run-loop task in between. Most of the work is therefore guarding: an empty
// channel id is logged and refused, and a missing local stream gives an error code or, in the
// methods without a result, makes the call do nothing. Creating a channel additionally selects the
// capture device in the manager that matches the media type. Publishing also depends on
// signalling, on the engine not being in p2p mode and on the local stream being a publisher.
int MediaEngine::CreateLocalMediaChannel(const char* channelId, MediaChannelType type, bool external,
                                         uint64_t deviceIndex) {
  if (isEmpty(channelId)) {
    LOG_ERROR("param error channelId empty");
    return -1;
  }
  if (!m_localStream) return -2;
  const int result = streamCreateMediaChannel(channelId, type, external, deviceIndex);
  // A device is chosen only once the channel exists, and never for an external channel, whose
  // media the application supplies itself. If no manager matches the type, the channel stays
  // created and the result is still 0.
  if (result == 0 && !external) {
    const int index = static_cast<int>(deviceIndex);
    if (type == kMediaChannelVideo && m_videoDeviceManager) {
      m_videoDeviceManager->SetCurDevice(channelId, index);
    } else if (type == kMediaChannelScreen && m_desktopManager) {
      m_desktopManager->SetCurDevice(channelId, index);
    } else if (type == kMediaChannelAudio && m_micManager) {
      // The microphone choice takes no channel id, unlike the camera and screen choices, so it is
      // not tied to the channel just created.
      m_micManager->SetCurDevice(index);
    }
  }
  return result;
}

int MediaEngine::DestroyLocalMediaChannel(const char* channelId) {
  if (isEmpty(channelId)) {
    LOG_ERROR("param error channelId empty");
    return -1;
  }
  if (!m_localStream) return -2;
  return streamDestroyMediaChannel(channelId);
}

// The first failing check decides the code: a p2p engine without signalling gets -2, not -3. The
// stream is tested before its publisher role, so -5 means no stream and -4 a stream of another
// kind. A 0 says only that the request was handed on.
int MediaEngine::Publish(const char* channelId) {
  if (isEmpty(channelId)) {
    LOG_ERROR("param error channelId empty");
    return -1;
  }
  if (!m_hasSignalling) {
    LOG_ERROR("not joined");
    return -2;
  }
  if (m_config.p2p) {
    LOG_ERROR("p2p mode not support");
    return -3;
  }
  if (!m_localStream) return -5;
  if (!localStreamIsPublisher()) return -4;
  streamPublish(channelId);
  return 0;
}

// Having nothing to unpublish counts as success: with no local stream, or one that is not a
// publisher, the call does nothing and returns 0. Only an empty channel id fails.
int MediaEngine::Unpublish(const char* channelId) {
  if (isEmpty(channelId)) {
    LOG_ERROR("param error channelId empty");
    return -1;
  }
  if (m_localStream && localStreamIsPublisher()) streamUnpublish(channelId);
  return 0;
}

int MediaEngine::SetPushParam(const char* channelId, const PushParam& param) {
  if (isEmpty(channelId)) {
    LOG_ERROR("param error channelId empty");
    return -1;
  }
  if (!m_localStream) return -2;
  return streamSetPushParam(channelId, param);
}

// Differs from its neighbours in two ways: a missing stream and a null id share the code -1, and
// an empty but non-null id is passed on to the stream.
int MediaEngine::SetLocalBitrate(const char* channelId, int bitrate) {
  // A null channel id is refused like a missing stream rather than read.
  if (!m_localStream || channelId == nullptr) {
    LOG_ERROR("local stream empty, channelId=" << (channelId ? channelId : ""));
    return -1;
  }
  return streamSetLocalBitrate(channelId, bitrate);
}

// Only mode 1 switches this on; 0, 2 or -1 all switch it off. The flag is stored before the stream
// is tested, so the choice is kept even when there is no local stream to receive it.
int MediaEngine::UseExtBitrate(int mode) {
  const bool on = mode == 1;
  m_extBitrate = on;
  if (m_localStream) streamUseExtBitrate(on);
  return 0;
}

// Without a local stream the frame is dropped silently; only an empty channel id leaves a log
// line.
void MediaEngine::SendExternalVideo(const VideoFrame& frame, const char* channelId) {
  if (isEmpty(channelId)) {
    LOG_ERROR("SendExternalVideo, param error, channelId empty"
              << ", roomId=" << logtext::Outside(roomId()));
    return;
  }
  if (m_localStream) streamSendVideo(frame, channelId);
}

void MediaEngine::SendExternalAudio(const AudioFrame& frame, const char* channelId) {
  if (isEmpty(channelId)) {
    LOG_ERROR("SendExternalAudio, param error, channelId empty"
              << ", roomId=" << logtext::Outside(roomId()));
    return;
  }
  if (m_localStream) streamSendAudio(frame, channelId);
}

// Video and audio packets go through the same streamSendPacket call, and nothing added here tells
// them apart. The packet and its channel id are all the stream receives.
void MediaEngine::SendExternalVideoPacket(const MediaPacket& packet, const char* channelId) {
  if (isEmpty(channelId)) {
    LOG_ERROR("SendExternalVideoPacket, param error, channelId empty"
              << ", roomId=" << logtext::Outside(roomId()));
    return;
  }
  if (m_localStream) streamSendPacket(packet, channelId);
}

void MediaEngine::SendExternalAudioPacket(const MediaPacket& packet, const char* channelId) {
  if (isEmpty(channelId)) {
    LOG_ERROR("SendExternalAudioPacket, param error channelId empty"
              << ", roomId=" << logtext::Outside(roomId()));
    return;
  }
  if (m_localStream) streamSendPacket(packet, channelId);
}

void MediaEngine::StartLocalPreview(const char* channelId, void* window) {
  if (isEmpty(channelId)) {
    LOG_ERROR("StartLocalPreview, param error, channelId empty, roomId=" << logtext::Outside(roomId()));
    return;
  }
  if (!m_localStream) return;
  // The preview starts on the calling thread. The success line below is written only after this
  // call, so a missing stream leaves no trace in the log.
  streamStartPreview(m_localStream, channelId, window);
  LOG_INFO("StartLocalPreview, channelId=" << logtext::OutsideId(channelId, 2) << ", winId=" << window
                                           << ", roomId=" << logtext::OutsideShare(roomId(), 2));
}

void MediaEngine::StopLocalPreview(const char* channelId) {
  if (isEmpty(channelId)) {
    LOG_ERROR("StopLocalPreview, param error, channelId empty, roomId=" << logtext::Outside(roomId()));
    return;
  }
  if (!m_localStream) return;
  streamStopPreview(m_localStream, channelId);
  LOG_INFO("StopLocalPreview, channelId=" << logtext::OutsideId(channelId, 2)
                                          << ", roomId=" << logtext::OutsideShare(roomId(), 2));
}

void MediaEngine::SetLocalRenderParam(const char* channelId, const RenderParam& param) {
  if (isEmpty(channelId)) {
    LOG_ERROR("SetLocalRenderParam failed, param error, channelId empty");
    return;
  }
  LOG_INFO("SetLocalRenderParam channelId:" << logtext::OutsideId(channelId));
  if (m_localStream) streamSetRenderParam(m_localStream, channelId, param);
}

// The log line comes before the stream test, so it records the request and does not prove that
// anything was muted.
void MediaEngine::MuteLocalMedia(const char* channelId, bool mute) {
  if (isEmpty(channelId)) {
    LOG_ERROR("MuteLocalMedia failed, channelId empty"
              << ", roomId=" << logtext::Outside(roomId()));
    return;
  }
  LOG_INFO("MuteLocalMedia channelId=" << logtext::OutsideId(channelId, 2) << ", mute=" << (mute ? 1 : 0)
                                       << ", roomId=" << logtext::OutsideShare(roomId(), 2));
  if (m_localStream) streamMuteMedia(m_localStream, channelId, mute);
}

}  // namespace strova
