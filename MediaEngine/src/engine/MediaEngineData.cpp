// Custom data over data channels or the room signalling, and stream-wide data-channel settings.
#include "base/RunLoop.h"
#include "base/log_preview.h"
#include "engine/MediaEngine.h"
#include "log/engine_log.h"
#include "outside_text.h"

namespace strova {

// Sends application bytes over a stream's data channel or through the room signalling, and applies
// data-channel settings to the engine's streams. Both senders check their arguments on the calling
// thread, copy the bytes and the user id, and post a task that finds the stream or signalling
// client on the run loop. A success return therefore means the request was accepted, not
// delivered, and it is also returned when canPost() refuses the work. Settings reach the local
// stream on the calling thread, but the remote streams only in a loop task.
int MediaEngine::SendCustomDataViaDataChannel(const char* userId, const uint8_t* data, int length,
                                              const DataChannelParam* param) {
  if (data == nullptr || length < 1 || userId == nullptr || userId[0] == '\0') {
    LOG_ERROR("param error len:" << length);
    return -1;
  }
  // Taken by value because the task can run after the caller's param is gone; a null param selects
  // the default-constructed settings.
  const DataChannelParam chosen = param != nullptr ? *param : DataChannelParam{};
  if (!canPost()) return 0;
  const std::string target(userId);
  const std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  m_runLoop->postTask([this, target, bytes, chosen] {
    const char* kTask = "MediaEngine::SendCustomDataViaDataChannel::task";
    STROVA_LOG_OWN_AS(kLogInfo, kTask,
                      "sendMessageViaDataChannel, stream Id="
                          << target << ", roomId=" << logtext::Outside(roomId())
                          << ", msg:" << logPreview(bytes.data(), bytes.size()) << " len:" << bytes.size());
    std::shared_ptr<BaseStream> stream;
    // In p2p mode every target maps to the local stream, so the id is not looked up at all.
    // Outside p2p only the engine's own user id does so, and any other id must be found among the
    // remote streams.
    if (m_config.p2p || target == this->userId()) {
      stream = m_localStream;
    } else {
      stream = remoteStream(target);
      if (!stream) {
        STROVA_LOG_OWN_AS(kLogError, kTask,
                          "sendMessageViaDataChannel failed, can't find streamId="
                              << target << ", roomId=" << logtext::Outside(roomId()));
        return;
      }
    }
    // Reached with null only on the local branch; the task then ends without a log line, and the
    // caller has already been given 0.
    if (!stream) return;
    const int result = streamSendMessage(stream, bytes, chosen);
    if (result != 0) {
      STROVA_LOG_OWN_AS(
          kLogError, kTask,
          "sendMessageViaDataChannel error:" << result << ", roomId=" << logtext::Outside(roomId()));
    }
  });
  return 0;
}

// Returns false for refused arguments or absent signalling. A payload whose first byte is 0 is
// refused too, so binary data starting with a zero byte cannot take this route.
bool MediaEngine::SendCustomDataViaSignal(const uint8_t* data, int length, const char* userId) {
  if (!m_hasSignalling) {
    LOG_ERROR("SendCustomDataViaSignal, m_sigalling is null"
              << ", roomId=" << logtext::Outside(roomId()));
    return false;
  }
  // A negative length is refused like 0.
  if (data == nullptr || data[0] == 0 || length <= 0 || userId == nullptr || userId[0] == '\0') {
    LOG_ERROR("SendCustomDataViaSignal failed, param error"
              << ", roomId=" << logtext::Outside(roomId()));
    return false;
  }
  if (!canPost()) return true;
  const std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  const std::string target(userId);
  m_runLoop->postTask([this, bytes, target] {
    // Checked again on the loop because the kick and reload tasks delete the signalling there,
    // possibly after this task was posted.
    if (!m_sigalling) {
      STROVA_LOG_OWN_AS(kLogError, "MediaEngine::SendCustomDataViaSignal::task",
                        "SendCustomDataViaSignal failed, sigalling is null"
                            << ", roomId=" << logtext::Outside(roomId()));
      return;
    }
    signallingSendCustomMsg(bytes, target);
  });
  return true;
}

void MediaEngine::SetDataChannelParam(const DataChannelParam& param) {
  {
    // The lock covers just the stored copy and is released before any stream is called.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_dataChannelParam = param;
  }
  LOG_INFO("reliable:" << (param.reliable ? 1 : 0) << " max_retrans_times:" << param.max_retrans_times
                       << " max_expired_ms:" << param.max_expired_ms);
  if (m_localStream) streamSetDataChannelParam(m_localStream, param);
  if (!canPost()) return;
  m_runLoop->post([this, param] {
    // The remote stream map belongs to the loop, so it is walked there with a captured copy of the
    // settings.
    for (auto& [user, stream] : m_remoteStreams) streamSetDataChannelParam(stream, param);
  });
}

// The type is not stored here: without a local stream the call only writes its log line.
void MediaEngine::SetSendSideBitrateEstimateType(int type) {
  if (m_localStream) streamSetBitrateEstimateType(type);
  LOG_INFO("set send side bitrate type:" << type << " ,m_localStream:"
                                         << static_cast<const void*>(m_localStream.get()));
}

}  // namespace strova
