// Media channel requests: the four SDP requests that wait for the server's answer, and mute/unmute.
// Each waiting request has a sequence number that its acknowledgement carries back, so an answer that
// comes too late for its own request is dropped instead of being taken by a later one.
#include <chrono>

#include "log/engine_log.h"
#include "outside_ids.h"
#include "outside_text.h"
#include "signalling/SignalMessage.h"
#include "signalling/SignallingClient.h"

namespace strova {
namespace {

const char* const kAnswerEvents[] = {"publish", "unpublish", "subscribe", "unsubscribe"};

sio::message_ptr text(const std::string& value) { return sio::message::create_string(value); }

}  // namespace

bool SignallingClient::guardJoinedAndOpen(const char* function) const {
  if (m_joined.load() && m_socketOpen.load()) return true;
  STROVA_LOG_AS(
      kLogError, std::string("SignallingClient::") + function,
      "not joined! roomid:" << logtext::Outside(m_roomId) << " userid:" << logtext::OutsideId(m_userId));
  return false;
}

void SignallingClient::abortWaitingRequests() {
  {
    std::lock_guard<std::mutex> lock(m_ackMutex);
    ++m_abortGeneration;
  }
  m_ackCond.notify_all();
}

std::string SignallingClient::waitForAnswer(AnswerKind kind, const std::string& event,
                                            const sio::message_ptr& payload) {
  uint64_t seq = 0;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(m_ackMutex);
    seq = ++m_requestSeq;
    generation = m_abortGeneration;
    m_answers[kind] = AnswerSlot{seq, false, std::string()};
  }
  // The handler may run at once on this thread (socket closed), so the mutex is not held across the send.
  sendRequest(event, {payload},
              [this, kind, seq](const sio::message_list& ack) { onAnswerAck(kind, seq, ack); });
  std::unique_lock<std::mutex> lock(m_ackMutex);
  m_ackCond.wait_for(lock, std::chrono::milliseconds(3000),
                     [&] { return m_answers[kind].answered || m_abortGeneration != generation; });
  std::string result = m_answers[kind].answered ? m_answers[kind].sdp : std::string();
  m_answers[kind] = AnswerSlot{};
  return result;
}

void SignallingClient::onAnswerAck(AnswerKind kind, uint64_t seq, const sio::message_list& ack) {
  const std::string event = kAnswerEvents[kind];
  const std::string function = "SignallingClient::" + event + "::ack";
  STROVA_LOG_AS(kLogInfo, function, event << " size:" << ack.size());
  {
    std::lock_guard<std::mutex> lock(m_ackMutex);
    if (m_answers[kind].waiting != seq) {
      STROVA_LOG_AS(kLogWarn, function, event << " answer came too late for its request, dropped");
      return;
    }
  }
  std::string sdp;
  for (const auto& element : ack) {
    if (!element || !element->is_object()) {
      STROVA_LOG_AS(kLogWarn, function, event << " answer element is not an object, skipped");
      continue;
    }
    const int code = messageInt(element, "code");
    if (code != 0) {
      STROVA_LOG_AS(
          kLogError, function,
          event << " error msg:" << logtext::Outside(messageText(element, "msg")) << " code:" << code);
      continue;
    }
    sio::message_ptr data = messageObject(element, "data");
    if (!data) continue;
    sdp = messageText(data, "sdp");
    if ((kind == kPublish || kind == kSubscribe) && data->has("mediaServer")) {
      setMediaServer(messageText(data, "mediaServer"));
      STROVA_LOG_AS(kLogInfo, function,
                    "userId:" << logtext::OutsideId(m_userId) << " roomId:" << logtext::Outside(m_roomId)
                              << " mediaServer:" << mediaServer());
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_ackMutex);
    if (m_answers[kind].waiting == seq) {
      m_answers[kind].answered = true;
      m_answers[kind].sdp = sdp;
    }
  }
  m_ackCond.notify_all();
}

std::string SignallingClient::publishMediaChannel(const std::string& sdp, const std::string& trackId,
                                                  const std::string& mediaType, const std::string& sessionId,
                                                  const std::string& preferCodec) {
  if (!guardJoinedAndOpen("publishMediaChannel")) return std::string();
  m_pubSessionId = sessionId;
  auto track = sio::message::create_object();
  track->set("trackId", text(trackId));
  track->set("mediaType", text(mediaType));
  track->set("streamId", text(trackId));
  auto payload = sio::message::create_object();
  payload->set("sdp", text(sdp));
  payload->set("tracks", sio::message::create_array({track}));
  payload->set("sessionId", text(m_pubSessionId));
  payload->set("preferCodec", text(preferCodec));
  return waitForAnswer(kPublish, "publish", payload);
}

std::string SignallingClient::unpublishMediaChannel(const std::string& sdp, const std::string& trackId,
                                                    const std::string& mediaType) {
  if (!guardJoinedAndOpen("unpublishMediaChannel")) return std::string();
  auto track = sio::message::create_object();
  track->set("trackId", text(trackId));
  track->set("mediaType", text(mediaType));
  auto payload = sio::message::create_object();
  payload->set("sdp", text(sdp));
  payload->set("tracks", sio::message::create_array({track}));
  return waitForAnswer(kUnpublish, "unpublish", payload);
}

namespace {

sio::message_ptr subscribePayload(const std::string& sdp, const std::string& remoteUserId,
                                  const std::string& remoteTrackId, const std::string& localTrackId) {
  auto track = sio::message::create_object();
  track->set("trackId", text(localTrackId));
  track->set("srcTrackId", text(remoteTrackId));
  track->set("srcUserId", text(remoteUserId));
  auto payload = sio::message::create_object();
  payload->set("sdp", text(sdp));
  payload->set("track", track);
  return payload;
}

}  // namespace

std::string SignallingClient::subcribeMediaChannel(const std::string& sdp, const std::string& remoteUserId,
                                                   const std::string& remoteTrackId,
                                                   const std::string& localTrackId) {
  if (!guardJoinedAndOpen("subcribeMediaChannel")) return std::string();
  return waitForAnswer(kSubscribe, "subscribe",
                       subscribePayload(sdp, remoteUserId, remoteTrackId, localTrackId));
}

std::string SignallingClient::unsubcribeMediaChannel(const std::string& sdp, const std::string& remoteUserId,
                                                     const std::string& remoteTrackId,
                                                     const std::string& localTrackId) {
  if (!guardJoinedAndOpen("unsubcribeMediaChannel")) return std::string();
  return waitForAnswer(kUnsubscribe, "unsubscribe",
                       subscribePayload(sdp, remoteUserId, remoteTrackId, localTrackId));
}

namespace {

sio::message_ptr mutePayload(const std::string& userId, const std::string& trackId,
                             const std::string& mediaType) {
  auto payload = sio::message::create_object();
  payload->set("srcUserId", text(userId));
  payload->set("trackId", text(trackId));
  payload->set("mediaType", text(mediaType));
  return payload;
}

}  // namespace

bool SignallingClient::muteMediaChannel(const std::string& userId, const std::string& trackId,
                                        const std::string& mediaType) {
  if (!guardJoinedAndOpen("muteMediaChannel")) return false;
  sendLoggedRequest("mute", "mute", mutePayload(userId, trackId, mediaType), userId, kLogError);
  return true;
}

bool SignallingClient::unMuteMediaChannel(const std::string& userId, const std::string& trackId,
                                          const std::string& mediaType) {
  if (!guardJoinedAndOpen("unMuteMediaChannel")) return false;
  sendLoggedRequest("unmute", "unmute", mutePayload(userId, trackId, mediaType), userId, kLogInfo);
  return true;
}

bool SignallingClient::sendLoggedRequest(const std::string& event, const std::string& name,
                                         const sio::message_ptr& payload, const std::string& peerId,
                                         int successLevel) {
  return sendRequest(event, {payload}, [name, peerId, successLevel](const sio::message_list& ack) {
    const std::string function = "SignallingClient::" + name + "::ack";
    STROVA_LOG_AS(kLogInfo, function, name << " size:" << ack.size());
    for (const auto& element : ack) {
      if (!element || !element->is_object()) {
        STROVA_LOG_AS(kLogWarn, function, name << " answer element is not an object, skipped");
        continue;
      }
      if (messageInt(element, "code") != 0) {
        STROVA_LOG_AS(kLogError, function,
                      name << " error msg:" << logtext::Outside(messageText(element, "msg"))
                           << " srcUserId:" << logtext::OutsideId(peerId));
      } else {
        STROVA_LOG_AS(successLevel, function, name << " success srcUserId:" << logtext::OutsideId(peerId));
      }
    }
  });
}

}  // namespace strova
