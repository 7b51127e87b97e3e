// Peer negotiation messages: "invite", "offer", "answer", "candidate" and "disconnect", both ways.
// Every message is handed on; which peer is expected is the stream's concern.
#include "log/engine_log.h"
#include "signalling/SignalMessage.h"
#include "signalling/SignallingClient.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {
namespace {

sio::message_ptr peerPayload(const std::string& peerId) {
  auto payload = sio::message::create_object();
  payload->set("srcUserId", sio::message::create_string(peerId));
  return payload;
}

}  // namespace

bool SignallingClient::guardJoined(const char* function) const {
  if (m_joined.load()) return true;
  STROVA_LOG_AS(
      kLogError, std::string("SignallingClient::") + function,
      "not joined! roomid:" << logtext::Outside(m_roomId) << " userid:" << logtext::OutsideId(m_userId));
  return false;
}

bool SignallingClient::invite(const std::string& peerId) {
  if (!guardJoined("invite")) return false;
  return sendLoggedRequest("invite", "invite", peerPayload(peerId), peerId, kLogInfo);
}

void SignallingClient::offer(const std::string& peerId, const std::string& sdp) {
  if (!guardJoined("offer")) return;
  auto payload = peerPayload(peerId);
  payload->set("sdp", sio::message::create_string(sdp));
  sendLoggedRequest("offer", "offer", payload, peerId, kLogInfo);
}

void SignallingClient::answer(const std::string& peerId, const std::string& sdp) {
  if (!guardJoined("answer")) return;
  auto payload = peerPayload(peerId);
  payload->set("sdp", sio::message::create_string(sdp));
  sendLoggedRequest("answer", "answer", payload, peerId, kLogInfo);
}

void SignallingClient::candidate(const std::string& peerId, const std::string& candidateLine) {
  if (!guardJoined("candidate")) return;
  auto payload = peerPayload(peerId);
  payload->set("sdpMid", sio::message::create_string("0"));
  payload->set("sdpMlineIndex", sio::message::create_int(0));
  payload->set("candidate", sio::message::create_string(candidateLine));
  sendLoggedRequest("candidate", "candidate", payload, peerId, kLogInfo);
}

void SignallingClient::disconnect(const std::string& peerId) {
  if (!guardJoined("disconnect")) return;
  sendLoggedRequest("disconnect", "disconnect", peerPayload(peerId), peerId, kLogInfo);
}

void SignallingClient::handlePeerEvent(const std::string& name, const sio::message_ptr& data, bool needAck,
                                       sio::message_list& ack) {
  std::string userId;
  const bool usable =
      data && data->is_object() && data->has("srcUserId") && messageId(data, "srcUserId", name, &userId);
  if (name == "invite") {
    LOG_INFO("socketio onInvite");
    int result = 0;
    if (!usable) {
      LOG_WARN("invite without srcUserId, dropped");
    } else if (m_observer) {
      result = observer()->onInvite(userId);
    }
    if (needAck) {
      ack.push_back(result == 0   ? ackObject(0, "ok")
                    : result == 1 ? ackObject(-1, "reject")
                                  : ackObject(-2, "unkown error"));
    }
    return;
  }
  if (name == "offer") LOG_INFO("socketio onOffer");
  if (name == "answer") LOG_INFO("socketio onAnswer");
  if (name == "candidate") LOG_INFO("socketio onCandidate");
  if (name == "disconnect") LOG_INFO("socketio onDisconnect");
  if (needAck) ack.push_back(ackObject(0, "ok"));
  if (!usable) {
    LOG_WARN(name << " without srcUserId, dropped");
    return;
  }
  if (!m_observer) return;
  if (name == "offer") observer()->onOffer(userId, messageText(data, "sdp"));
  if (name == "answer") observer()->onAnswer(userId, messageText(data, "sdp"));
  if (name == "candidate") observer()->onCandidate(userId, messageText(data, "candidate"));
  if (name == "disconnect") observer()->onDisconnect(userId);
}

void SignallingClient::onInvite(const std::string& name, const sio::message_ptr& data, bool needAck,
                                sio::message_list& ack) {
  handlePeerEvent(name, data, needAck, ack);
}

void SignallingClient::onOffer(const std::string& name, const sio::message_ptr& data, bool needAck,
                               sio::message_list& ack) {
  handlePeerEvent(name, data, needAck, ack);
}

void SignallingClient::onAnswer(const std::string& name, const sio::message_ptr& data, bool needAck,
                                sio::message_list& ack) {
  handlePeerEvent(name, data, needAck, ack);
}

void SignallingClient::onCandidate(const std::string& name, const sio::message_ptr& data, bool needAck,
                                   sio::message_list& ack) {
  handlePeerEvent(name, data, needAck, ack);
}

void SignallingClient::onDisconnect(const std::string& name, const sio::message_ptr& data, bool needAck,
                                    sio::message_list& ack) {
  handlePeerEvent(name, data, needAck, ack);
}

}  // namespace strova
