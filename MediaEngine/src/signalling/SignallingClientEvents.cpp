// The room's server events. Each one that asks for an acknowledgement gets {"code": 0, "message": "ok"}.
#include "log/engine_log.h"
#include "signalling/SignalMessage.h"
#include "signalling/SignallingClient.h"

namespace strova {
namespace {

void acknowledge(bool needAck, sio::message_list& ack) {
  if (needAck) ack.push_back(ackObject(0, "ok"));
}

}  // namespace

#define STROVA_ACK_ONLY_HANDLER(method)                                                                    \
  void SignallingClient::method(const std::string& name, const sio::message_ptr&, bool needAck,          \
                                sio::message_list& ack) {                                                \
    LOG_INFO("socketio " << name);                                                                       \
    acknowledge(needAck, ack);                                                                           \
  }

STROVA_ACK_ONLY_HANDLER(onInvite)
STROVA_ACK_ONLY_HANDLER(onOffer)
STROVA_ACK_ONLY_HANDLER(onAnswer)
STROVA_ACK_ONLY_HANDLER(onDisconnect)
STROVA_ACK_ONLY_HANDLER(onCandidate)
STROVA_ACK_ONLY_HANDLER(onUserjoin)
STROVA_ACK_ONLY_HANDLER(onUserleave)
STROVA_ACK_ONLY_HANDLER(onTrackPublish)
STROVA_ACK_ONLY_HANDLER(onTrackUnpublish)
STROVA_ACK_ONLY_HANDLER(onTrackMute)
STROVA_ACK_ONLY_HANDLER(onTrackUnmute)
STROVA_ACK_ONLY_HANDLER(onGetStats)
STROVA_ACK_ONLY_HANDLER(onCustomData)
STROVA_ACK_ONLY_HANDLER(onKick)

#undef STROVA_ACK_ONLY_HANDLER

}  // namespace strova
