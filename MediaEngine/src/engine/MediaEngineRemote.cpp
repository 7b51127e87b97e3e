// Subscription and remote media: arguments are checked on the caller's thread, the remote
// stream is found and driven by a task on the loop (the stream map lives there).
#include "base/RunLoop.h"
#include "base/c_text.h"
#include "engine/MediaEngine.h"
#include "log/engine_log.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {

// Directs subscriptions, previews, mutes, render settings and receive modes to the stream of a
// remote user. A typical call checks its ids, copies them into strings and posts a task, which
// looks the user up with remoteStream() and drives the stream if it is found. Since the lookup
// comes later, a 0 from Subscribe or Unsubscribe does not mean the user exists; that failure
// reaches the observer instead, while the other methods only log it. Previews, render settings and
// receive modes use the local stream directly in p2p mode, without the loop.
int MediaEngine::Subscribe(const char* userId, const char* channelId) {
  if (isEmpty(userId) || isEmpty(channelId)) {
    LOG_ERROR("Subscribe failed, userId or channelId is empty, userId="
              << orEmpty(userId) << ", channelId=" << orEmpty(channelId)
              << ", roomId=" << logtext::Outside(roomId()));
    return -1;
  }
  if (!m_hasSignalling) {
    LOG_ERROR("Subscribe failed, signal not joined, userId="
              << logtext::OutsideId(userId, 3) << ", channelId=" << logtext::OutsideId(channelId, 3)
              << ", roomId=" << logtext::OutsideShare(roomId(), 3));
    return -2;
  }
  if (canPost()) {
    // Owned copies, because the caller may release its character buffers as soon as this method
    // returns.
    const std::string user(userId), channel(channelId);
    m_runLoop->postTask([this, user, channel] {
      auto stream = remoteStream(user);
      if (!stream) {
        STROVA_LOG_AS(kLogError, "MediaEngine::Subscribe::task",
                      "Subscribe failed, can't find remote stream, userId="
                          << logtext::OutsideId(user) << ", channelId=" << channel
                          << ", roomId=" << logtext::Outside(roomId()));
        ObserverBinding binding = observerBinding();
        if (binding.observer != nullptr) {
          // This is how the caller learns of an unknown user, as Subscribe has already returned 0.
          // The callback carries the engine's own user id, not the requested one, and the video
          // type whatever the channel holds, so the channel id is what links it to the request.
          binding.observer->onSubscribe(this->userId().c_str(), channel.c_str(), kMediaChannelVideo, -1005,
                                        binding.userData);
        }
        return;
      }
      streamSubscribe(stream, channel);
    });
  }
  LOG_INFO("Subscribe, userId=" << logtext::OutsideId(userId, 3)
                                << ", channelId=" << logtext::OutsideId(channelId, 3)
                                << ", roomId=" << logtext::OutsideShare(roomId(), 3));
  return 0;
}

// Works like Subscribe but does not require signalling, so its only error code is -1. An unknown
// user is again reported later, through onUnsubscribe with -1005.
int MediaEngine::Unsubscribe(const char* userId, const char* channelId) {
  if (isEmpty(userId) || isEmpty(channelId)) {
    LOG_ERROR("Unsubscribe failed, userId or channelId is empty, userId="
              << orEmpty(userId) << ", channelId=" << orEmpty(channelId)
              << ", roomId=" << logtext::Outside(roomId()));
    return -1;
  }
  // If the loop takes no more work, nothing is posted and no callback follows, yet the result is
  // still 0.
  if (canPost()) {
    const std::string user(userId), channel(channelId);
    m_runLoop->postTask([this, user, channel] {
      auto stream = remoteStream(user);
      if (!stream) {
        STROVA_LOG_AS(kLogError, "MediaEngine::Unsubscribe::task",
                      "Unsubscribe failed, can't find remote stream, userId="
                          << logtext::OutsideId(user) << ", channelId=" << channel
                          << ", roomId=" << logtext::Outside(roomId()));
        ObserverBinding binding = observerBinding();
        if (binding.observer != nullptr) {
          binding.observer->onUnsubscribe(this->userId().c_str(), channel.c_str(), kMediaChannelVideo, -1005,
                                          binding.userData);
        }
        return;
      }
      streamUnsubscribe(stream, channel);
    });
  }
  LOG_INFO("Unsubscribe, userId=" << logtext::OutsideId(userId, 3)
                                  << ", channelId=" << logtext::OutsideId(channelId, 3)
                                  << ", roomId=" << logtext::OutsideShare(roomId(), 3));
  return 0;
}

// Shows a remote user's channel in the given window. Both ids must be non-empty even in p2p mode,
// where the user id is then not used to choose a stream.
void MediaEngine::StartRemotePreview(const char* userId, const char* channelId, void* window) {
  if (isEmpty(userId) || isEmpty(channelId)) {
    LOG_ERROR("StartRemotePreview failed, userId or channelId is empty"
              << ", roomId=" << logtext::Outside(roomId()));
    return;
  }
  if (m_config.p2p) {
    // In p2p mode the local stream also serves the peer's media, so the preview starts on it at
    // once, on the calling thread.
    if (m_localStream) streamStartPreview(m_localStream, channelId, window);
    return;
  }
  if (!canPost()) return;
  const std::string user(userId), channel(channelId);
  // The window is captured as a bare pointer, so it must still exist when the task runs, not just
  // when this method returns.
  m_runLoop->postTask([this, user, channel, window] {
    auto stream = remoteStream(user);
    if (!stream) {
      STROVA_LOG_AS(kLogError, "MediaEngine::StartRemotePreview::task",
                    "StartRemotePreview failed, can't find stream, userId="
                        << logtext::OutsideId(user) << ", channelId=" << channel
                        << ", roomId=" << logtext::Outside(roomId()));
      return;
    }
    streamStartPreview(stream, channel, window);
    STROVA_LOG_AS(kLogInfo, "MediaEngine::StartRemotePreview::task",
                  "StartRemotePreview, userId=" << logtext::OutsideId(user) << ", channelId=" << channel
                                                << ", roomId=" << logtext::Outside(roomId()));
  });
}

// Chooses the stream exactly as StartRemotePreview does, so a preview is stopped on the stream
// that started it. For an unknown user the task logs an error and changes nothing.
void MediaEngine::StopRemotePreview(const char* userId, const char* channelId) {
  if (isEmpty(userId) || isEmpty(channelId)) {
    LOG_ERROR("StopRemotePreview failed, userId or channelId is empty"
              << ", roomId=" << logtext::Outside(roomId()));
    return;
  }
  if (m_config.p2p) {
    if (m_localStream) streamStopPreview(m_localStream, channelId);
    return;
  }
  if (!canPost()) return;
  const std::string user(userId), channel(channelId);
  m_runLoop->postTask([this, user, channel] {
    auto stream = remoteStream(user);
    if (!stream) {
      STROVA_LOG_AS(kLogError, "MediaEngine::StopRemotePreview::task",
                    "StopRemotePreview failed, can't find stream, userId="
                        << logtext::OutsideId(user) << ", channelId=" << channel
                        << ", roomId=" << logtext::Outside(roomId()));
      return;
    }
    streamStopPreview(stream, channel);
    STROVA_LOG_AS(kLogInfo, "MediaEngine::StopRemotePreview::task",
                  "StopRemotePreview, userId=" << logtext::OutsideId(user) << ", channelId=" << channel
                                               << ", roomId=" << logtext::Outside(roomId()));
  });
}

// Needs no ids: it detaches the channels of every remote stream or, in p2p mode, those of the
// local stream on the calling thread.
void MediaEngine::StopAllRemotePreview() {
  if (m_config.p2p) {
    if (m_localStream) detachChannels(m_localStream);
    return;
  }
  if (!canPost()) return;
  m_runLoop->enqueue([this] {
    STROVA_LOG_AS(kLogInfo, "MediaEngine::StopAllRemotePreview::task",
                  "StopAllRemotePreview, roomId=" << logtext::Outside(roomId()));
    // Runs on the loop because lookups and changes of the stream map belong there; walking it from
    // the calling thread could collide with them.
    for (auto& [user, stream] : m_remoteStreams) detachChannels(stream);
  });
}

// The render settings are captured by value for the task, so the caller's object need not outlive
// the call.
void MediaEngine::SetRemoteRenderParam(const char* userId, const char* channelId, const RenderParam& param) {
  if (isEmpty(userId) || isEmpty(channelId)) {
    LOG_ERROR("SetRemoteRenderParam failed, param error, channelId empty"
              << ", roomId=" << logtext::Outside(roomId()));
    return;
  }
  const std::string user(userId), channel(channelId);
  // The engine's own id is also sent to the local stream here, which the preview methods do
  // outside p2p mode for no id. Any other id goes through the remote lookup on the loop.
  if (m_config.p2p || user == this->userId()) {
    if (m_localStream) streamSetRenderParam(m_localStream, channel, param);
    LOG_INFO("p2p mode, setlocal render param");
    return;
  }
  if (!canPost()) return;
  m_runLoop->postTask([this, user, channel, param] {
    auto stream = remoteStream(user);
    if (!stream) {
      STROVA_LOG_AS(kLogError, "MediaEngine::SetRemoteRenderParam::task",
                    "SetRemoteRenderParam failed, can't find stream, userId="
                        << logtext::OutsideId(user) << ", channelId=" << channel
                        << ", roomId=" << logtext::Outside(roomId()));
      return;
    }
    streamSetRenderParam(stream, channel, param);
    STROVA_LOG_AS(kLogInfo, "MediaEngine::SetRemoteRenderParam::task",
                  "SetRemoteRenderParam, userId=" << logtext::OutsideId(user) << ", channelId=" << channel
                                                  << ", roomId=" << logtext::Outside(roomId()));
  });
}

// Has no separate path for p2p mode or for the engine's own id: the user is always looked up among
// the remote streams on the loop, and a miss is only logged.
void MediaEngine::MuteRemoteMedia(const char* userId, const char* channelId, bool mute) {
  if (isEmpty(userId) || isEmpty(channelId)) {
    LOG_ERROR("MuteRemoteMedia, param error channelId empty"
              << ", roomId=" << logtext::Outside(roomId()));
    return;
  }
  // Written before anything is posted, so it records the request; whether a stream was found shows
  // only in the task's error line.
  LOG_INFO("MuteRemoteMedia, channelId=" << logtext::OutsideId(channelId, 2) << ", mute=" << (mute ? 1 : 0)
                                         << ", roomId=" << logtext::OutsideShare(roomId(), 2));
  if (!canPost()) return;
  const std::string user(userId), channel(channelId);
  m_runLoop->postTask([this, user, channel, mute] {
    auto stream = remoteStream(user);
    if (!stream) {
      STROVA_LOG_AS(kLogError, "MediaEngine::MuteRemoteMedia::task",
                    "MuteRemoteMedia can't find stream, userId=" << logtext::OutsideId(user)
                                                                 << ", channelId=" << channel << ", roomId="
                                                                 << logtext::Outside(roomId()));
      return;
    }
    streamMuteMedia(stream, channel, mute);
  });
}

// Applies one mute state to a single kind of media, chosen by the video flag, on the remote
// streams present when the task runs. It stores nothing, so a stream added afterwards is not
// covered by this call.
void MediaEngine::MuteAllRemoteMedia(bool video, bool mute) {
  LOG_INFO("MuteAllRemoteMedia isvideo=" << (video ? 1 : 0) << ", mute=" << (mute ? 1 : 0)
                                         << ", roomId=" << logtext::Outside(roomId()));
  if (!canPost()) return;
  m_runLoop->enqueue([this, video, mute] {
    for (auto& [user, stream] : m_remoteStreams) {
      // A second owner for the length of the call: the stream stays alive even if its map entry is
      // dropped while it is being muted.
      std::shared_ptr<BaseStream> held = stream;
      streamMuteAllMedia(held, video, mute);
    }
  });
}

// Picks the stream by the same rule as SetRemoteRenderParam: the local one in p2p mode or for the
// engine's own id, otherwise a remote one found on the loop.
void MediaEngine::SetReceiveMode(const char* userId, const int& mode) {
  if (isEmpty(userId)) {
    LOG_ERROR("param error userId empty");
    return;
  }
  const std::string user(userId);
  // The mode arrives by reference, and the caller's variable may be gone when the task runs, so
  // the task captures this copy.
  const int value = mode;
  if (m_config.p2p || user == this->userId()) {
    if (m_localStream) streamSetReceiveMode(m_localStream, value);
    LOG_INFO("p2p mode, set local recv mode:" << value << " ,userId:" << logtext::OutsideId(user));
    return;
  }
  if (!canPost()) return;
  m_runLoop->postTask([this, user, value] {
    auto stream = remoteStream(user);
    if (!stream) {
      STROVA_LOG_AS(kLogError, "MediaEngine::SetReceiveMode::task",
                    "SetReceiveMode failed, can't find stream, userId=" << logtext::OutsideId(user)
                                                                        << ", mode=" << value << ", roomId="
                                                                        << logtext::Outside(roomId()));
      return;
    }
    streamSetReceiveMode(stream, value);
    STROVA_LOG_AS(kLogInfo, "MediaEngine::SetReceiveMode::task",
                  "SetReceiveMode, userId=" << logtext::OutsideId(user) << ", mode=" << value
                                            << ", roomId=" << logtext::Outside(roomId()));
  });
}

void MediaEngine::UseExternalDecoder(bool use) {
  LOG_INFO("use external decode:" << (use ? 1 : 0));
  // Stored before the loop is tried, so the choice is kept even if no task can be posted.
  m_useExternalDecoder = use;
  if (!canPost()) return;
  m_runLoop->post([this, use] {
    // Brings the remote streams that already exist into line with the new choice.
    for (auto& [user, stream] : m_remoteStreams) streamUseExternalDecoder(stream, use);
  });
}

int MediaEngine::GetDeviceStreams() {
  LOG_ERROR("GetDeviceStreams error");
  return -1;
}

}  // namespace strova
