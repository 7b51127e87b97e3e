#pragma once
// What the room signalling client reports to its engine. The engine implements it; the client calls
// it on the thread that detected the event (the socket.io network thread, or the engine's task thread
// for reports made inside the engine's own calls into the client).
#include <string>
#include <vector>

#include "engine/EngineEvent.h"
#include "engine/IceServerInfo.h"
#include "sio/message.h"

namespace sio {
class client;
}

namespace strova {

class SignallingClientMsgObserver {
 public:
  virtual void onCustomMessage(const std::string& srcUserId, const char* data, int length) = 0;
  virtual void onUserJoined(const std::string& userId, bool success) = 0;
  virtual void onUserLeaved(const std::string& userId) = 0;
  virtual void onTrackPublish(const std::string& srcUserId, const std::string& mediaType,
                              const std::string& trackId, const std::string& sessionId) = 0;
  // fromSync: the track vanished from a fresh user list rather than by the room's unpublish message.
  virtual void onTrackUnpublish(const std::string& srcUserId, const std::string& mediaType,
                                const std::string& trackId, bool fromSync) = 0;
  virtual void onTrackMute(const std::string& srcUserId, const std::string& mediaType,
                           const std::string& trackId, bool mute) = 0;
  // 0 accepted, 1 refused, any other value an error.
  virtual int onInvite(const std::string& srcUserId) = 0;
  virtual void onOffer(const std::string& srcUserId, const std::string& sdp) = 0;
  virtual void onAnswer(const std::string& srcUserId, const std::string& sdp) = 0;
  virtual void onCandidate(const std::string& srcUserId, const std::string& candidate) = 0;
  virtual void onDisconnect(const std::string& srcUserId) = 0;
  // MediaEngineState: 1 connecting, 2 connected, 3 disconnected, 4 reconnecting, 5 failed.
  virtual void onSignalingState(int state) = 0;
  // PeerState of the publishing stream.
  virtual int getLocalStreamState() = 0;
  // Appends {"trackId", "mediaType"} per published channel to the array message; returns when done.
  virtual void getTrackInfo(sio::message_ptr tracks) = 0;
  virtual void onLocalStreamAnswer(const std::string& sdp) = 0;
  virtual void onRemoteStreamAnswer(const std::string& userId, const std::string& sdp) = 0;
  virtual void onIceServer(std::vector<IceServerInfo> servers) = 0;
  virtual void onKick(int code, const std::string& reason) = 0;
  // Moves the latest statistics object into stats (left empty when there is none).
  virtual void getStats(sio::message_ptr& stats) = 0;
  virtual void onReload(bool checkMedia) = 0;
  // Hands over a socket.io client to delete later (owned by the receiver from then on).
  virtual void onDeleteSocketIo(sio::client* client) = 0;
  virtual bool isLeaved() = 0;
  virtual void onEvent(const EngineEvent& event) = 0;
  virtual ~SignallingClientMsgObserver() = default;
};

}  // namespace strova
