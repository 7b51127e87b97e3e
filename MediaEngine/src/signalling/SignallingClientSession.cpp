// The room session over socket.io: wiring of a new socket.io client, the join or rejoin when the room
// socket opens, reconnection and reload, leave, and the sending of every request.
#include "engine/EngineEventTable.h"
#include "log/engine_log.h"
#include "outside_ids.h"
#include "outside_text.h"
#include "signalling/SignalMessage.h"
#include "signalling/SignallingClient.h"

namespace strova {

// The room's server events and their handlers, in the order they are bound.
const std::vector<std::pair<std::string, SignallingClient::EventHandler>>& SignallingClient::serverEvents() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid. initSocketIo binds from this table and onServerEvent dispatches from it, so one
  // new entry here covers both.
  static const std::vector<std::pair<std::string, EventHandler>> events = {
      {"invite", &SignallingClient::onInvite},
      {"offer", &SignallingClient::onOffer},
      {"answer", &SignallingClient::onAnswer},
      {"disconnect", &SignallingClient::onDisconnect},
      {"candidate", &SignallingClient::onCandidate},
      {"userJoin", &SignallingClient::onUserjoin},
      {"userLeave", &SignallingClient::onUserleave},
      {"trackPublish", &SignallingClient::onTrackPublish},
      {"trackUnpublish", &SignallingClient::onTrackUnpublish},
      {"trackMute", &SignallingClient::onTrackMute},
      {"trackUnmute", &SignallingClient::onTrackUnmute},
      {"getstats", &SignallingClient::onGetStats},
      {"customData", &SignallingClient::onCustomData},
      {"kick", &SignallingClient::onKick},
  };
  return events;
}

// Finds the handler by a linear search for the event name and calls it through the member pointer.
// A name that is not in the table is ignored and adds nothing to ack.
void SignallingClient::onServerEvent(const std::string& name, const sio::message_ptr& data, bool needAck,
                                     sio::message_list& ack) {
  for (const auto& [event, handler] : serverEvents()) {
    if (event == name) {
      (this->*handler)(name, data, needAck, ack);
      return;
    }
  }
}

// Needs m_client to exist already; without it only the statistics time is set. The callbacks
// capture this, so the object must outlive the client, which unInitSocketIo destroys.
void SignallingClient::initSocketIo() {
  m_lastStatsTime = getSteadyTimeMs();
  if (!m_client) {
    LOG_ERROR("socketio is nullptr");
    return;
  }
  m_socket = m_client->socket(m_namespace);
  // The same callback is bound for each name and looks the handler up again in onServerEvent,
  // which is why the handler from the table is not used in this loop.
  for (const auto& [name, handler] : serverEvents()) {
    (void)handler;
    m_socket->on(name, [this](const std::string& event, const sio::message_ptr& data, bool needAck,
                              sio::message_list& ack) { onServerEvent(event, data, needAck, ack); });
  }
  m_socket->set_error_listener([this](const sio::message_ptr& message) { onError(message); });
  // The wait between reconnection attempts starts at 3000 ms and is capped at 7000 ms; -1 puts no
  // practical limit on the number of attempts.
  m_client->set_reconnect_delay(3000);
  m_client->set_reconnect_delay_max(7000);
  m_client->set_reconnect_attempts(-1);
  m_client->set_reconnect_listener(
      [this](unsigned attempts, unsigned delay) { onReconnect(attempts, delay); });
  m_client->set_reconnecting_listener([this] { onReconnecting(); });
  m_client->set_open_listener([this] { onOpen(); });
  m_client->set_fail_listener([this] { onFailed(); });
  m_client->set_close_listener([this](sio::close_reason) { onClose(); });
  m_client->set_socket_open_listener([this](const std::string& nsp) { onSocketOpen(nsp); });
  m_client->set_socket_close_listener([this](const std::string& nsp) { onSocketClose(nsp); });
}

// Must not run inside one of the socket callbacks, since destroying the client waits for the
// thread they run on.
void SignallingClient::unInitSocketIo() {
  if (m_client) {
    LOG_INFO("socketio sync close begin!"
             << " roomId:" << logtext::Outside(m_roomId));
    m_socket.reset();
    m_client.reset();  // closes and waits for the network thread; no callback follows
    LOG_INFO("socketio sync close end!"
             << " roomId:" << logtext::Outside(m_roomId));
  }
  // The flags are cleared only after the client is gone. Any earlier, a callback still running,
  // such as onJoinAck, could set m_joined again.
  m_joined = false;
  m_socketOpen = false;
  m_reconnectCount = 0;
}

void SignallingClient::onOpen() { LOG_INFO("on Open"); }

void SignallingClient::onClose() { LOG_INFO("onClose"); }

void SignallingClient::onReconnecting() { LOG_INFO("socketIo reconnecting"); }

void SignallingClient::onSocketClose(const std::string& nsp) { LOG_INFO("onSocketClose:" << nsp); }

void SignallingClient::onError(const sio::message_ptr&) { LOG_ERROR("socketio error!"); }

void SignallingClient::onFailed() {
  LOG_ERROR("onFailed");
  // From here on sendRequest refuses requests until joinOnSocketOpen sets the flag again.
  m_socketOpen = false;
  if (m_observer) observer()->onSignalingState(5);
}

void SignallingClient::onSocketOpen(const std::string& nsp) {
  LOG_INFO("onSocketOpen:" << nsp << " roomId:" << logtext::Outside(m_roomId));
  // After leave() an opening socket is not reported, so the observer gets no cue to join a room
  // that was left on purpose.
  if (m_left.load()) {
    LOG_INFO("onSocketOpen:" << nsp << " leaved, not join!");
    return;
  }
  // Sends no join itself: it only tells the observer, and only for the room's own namespace, since
  // the listener receives the name of whichever namespace opened. Requests stay refused until
  // joinOnSocketOpen runs.
  if (nsp == m_namespace && m_observer) observer()->onSignalingState(2);
}

void SignallingClient::onReconnect(unsigned attempts, unsigned delayMs) {
  LOG_INFO("socketIo reconnected count:" << attempts << " time:" << delayMs
                                         << " roomId:" << logtext::Outside(m_roomId));
  // The exchange makes state 3 appear once per lost connection, while state 4 follows on each
  // attempt. Three attempts after an open socket give 3, 4, then 4, then 4.
  if (m_socketOpen.exchange(false) && m_observer) m_observer.load()->onSignalingState(3);
  abortWaitingRequests();
  if (m_observer) observer()->onSignalingState(4);
  const int count = ++m_reconnectCount;
  // A reload is asked for on the third attempt in a row, and only with TLS or more than one local
  // address to choose from. The count then restarts at 0, so the next reload takes three more
  // attempts; a successful join also resets it.
  if ((m_tls.load() || m_localAddrs.size() > 1) && count >= 3) {
    LOG_INFO("https reconnect_count:" << count << " reload and rejoin, current url:" << m_signalUrl);
    m_reconnectCount = 0;
    if (m_observer) observer()->onReload(m_localAddrIndex.load() == 0);
  }
  m_lastReconnectTime = getSteadyTimeMs();
}

void SignallingClient::joinOnSocketOpen() {
  // Must come before the request at the end of this method, because sendRequest turns requests
  // away while the flag is false.
  m_socketOpen = true;
  auto body = sio::message::create_object();
  body->set("sdkAppId", sio::message::create_int(m_sdkAppId));
  body->set("roomId", sio::message::create_string(m_roomId));
  body->set("userId", sio::message::create_string(m_userId));
  body->set("userSig", sio::message::create_string(m_userSig));
  body->set("version", sio::message::create_string(m_version));
  body->set("lumoData", sio::message::create_string(m_lumoData));
  body->set("mode", sio::message::create_int(m_mode));
  body->set("autoRecord", sio::message::create_int(m_autoRecord));
  body->set("invisibility", sio::message::create_bool(m_invisibility));
  std::string event = "join";
  // A rejoin needs both an earlier successful join and media state 2; otherwise a plain "join"
  // goes out. It adds the current media server, the observer's tracks and the publishing session
  // id to the common fields. Without an observer the track array is sent empty.
  if (m_hasJoined.load() && m_mediaState.load() == 2) {
    event = "rejoin";
    const std::string server = mediaServer();
    body->set("mediaServer", sio::message::create_string(server));
    auto tracks = sio::message::create_array();
    if (m_observer) observer()->getTrackInfo(tracks);
    body->set("tracks", tracks);
    body->set("sessionId", sio::message::create_string(m_pubSessionId));
    LOG_INFO("rejoined userId:" << logtext::OutsideId(m_userId));
    LOG_INFO("rejoined mediaserver:" << server);
  }
  m_lastReconnectTime = getSteadyTimeMs();
  LOG_INFO("joinOnSocketOpen send:" << event << " roomId:" << logtext::Outside(m_roomId)
                                    << " has_joined_:" << (m_hasJoined.load() ? "true" : "false")
                                    << " media_state_:" << m_mediaState.load());
  sendRequest(event, {body}, [this](const sio::message_list& ack) { onJoinAck(ack); });
}

// Handles the answer to both "join" and "rejoin". An empty answer, which sendRequest delivers when
// the socket is not open, leaves the joined flags unchanged.
void SignallingClient::onJoinAck(const sio::message_list& ack) {
  LOG_INFO("join size:" << ack.size());
  for (const auto& element : ack) {
    if (!element || !element->is_object()) {
      LOG_WARN("join answer element is not an object, skipped");
      continue;
    }
    const int code = messageInt(element, "code");
    if (code != 0) {
      const std::string msg = messageText(element, "msg");
      LOG_ERROR("join failed code:" << code << " msg:" << logtext::Outside(msg));
      // Code 10003 counts as being in the room: both flags are set and no failure is reported. The
      // rest of the answer is not read, so neither ICE servers nor the user list are taken from
      // it.
      if (code == 10003) {
        m_joined = true;
        m_hasJoined = true;
      } else {
        // Clearing m_hasJoined as well makes the next attempt a plain "join" rather than a
        // "rejoin".
        m_joined = false;
        m_hasJoined = false;
        EngineEvent event(EV_SIGNAL_CONFIG_ERROR);
        event.setLevel(4);
        event.setAttr("code", code);
        event.setAttr("err_msg", msg);
        report(event);
        if (m_observer) observer()->onUserJoined(m_userId, false);
      }
      continue;
    }
    m_reconnectCount = 0;
    m_joined = true;
    m_hasJoined = true;
    sio::message_ptr data = messageObject(element, "data");
    if (!data) continue;
    if (data->has("mediaServer")) {
      setMediaServer(messageText(data, "mediaServer"));
      LOG_INFO("userId:" << logtext::OutsideId(m_userId, 2) << " roomId:"
                         << logtext::OutsideShare(m_roomId, 2) << " mediaServer:" << mediaServer());
    }
    sio::message_ptr ice = data->get("iceServers");
    // A missing list leads to no onIceServer call, whereas an empty array leads to a call with an
    // empty vector.
    if (ice && ice->is_array()) {
      std::vector<IceServerInfo> servers;
      for (const auto& entry : ice->get_array()) {
        if (!entry || !entry->is_object()) {
          LOG_WARN("ice server entry is not an object, skipped");
          continue;
        }
        IceServerInfo info;
        info.scheme = messageText(entry, "scheme");
        info.host = messageText(entry, "host");
        info.port = static_cast<uint16_t>(messageInt(entry, "port"));
        info.username = messageText(entry, "username");
        info.credential = messageText(entry, "credential");
        info.protocol = messageText(entry, "protocol");
        servers.push_back(std::move(info));
      }
      if (m_observer) observer()->onIceServer(std::move(servers));
    }
    // The order matters to the observer: ICE servers first, then the local user's join, and only
    // then the remote users and tracks that syncUserInfo reports.
    if (m_observer) observer()->onUserJoined(m_userId, true);
    LOG_INFO("syncUserInfo " << logtext::OutsideId(m_userId));
    syncUserInfo(data);
  }
}

void SignallingClient::leave() {
  // Set even when the client is not joined, so that a socket opening later is ignored by
  // onSocketOpen.
  m_left = true;
  if (!m_joined.load()) {
    LOG_ERROR("not joined! roomid:" << logtext::OutsideShare(m_roomId, 2)
                                    << " userid:" << logtext::OutsideId(m_userId, 2));
    return;
  }
  // If the socket is not open, onLeaveAck runs inside this call with an empty list: the roster is
  // cleared, but the observer is not told that the local user left. The flags are cleared below in
  // either case, without waiting for the server.
  sendRequest("leave", {}, [this](const sio::message_list& ack) { onLeaveAck(ack); });
  m_joined = false;
  m_hasJoined = false;
  EngineEvent event(EV_SIGNAL_LOCAL_LEAVE);
  event.setAttr("userId", m_userId);
  event.setAttr("roomId", m_roomId);
  report(event);
}

void SignallingClient::onLeaveAck(const sio::message_list& ack) {
  LOG_INFO("leave size:" << ack.size());
  // Done before the answer is read, so the roster is emptied on success, on error and on an empty
  // answer alike. The remote users are not reported one by one.
  clearRoster();
  for (const auto& element : ack) {
    if (!element || !element->is_object()) {
      LOG_WARN("leave answer element is not an object, skipped");
      continue;
    }
    if (messageInt(element, "code") == 0) {
      LOG_ERROR("leave success m_userId:" << logtext::OutsideId(m_userId));
      if (m_observer) observer()->onUserLeaved(m_userId);
    } else {
      LOG_ERROR("leave error msg:" << logtext::Outside(messageText(element, "msg")));
    }
  }
}

// The result tells only whether the socket was marked open, not whether the server answered; the
// outcome of the request arrives through ack.
bool SignallingClient::sendRequest(const std::string& name, const sio::message_list& payload,
                                   const AckHandler& ack) {
  if (m_socketOpen.load()) {
    if (m_socket) {
      if (ack) {
        // The lambda holds its own copy of ack, because the answer comes after this method has
        // returned and the caller's object may be gone.
        m_socket->emit(name, payload, [ack](const sio::message_list& args) { ack(args); });
      } else {
        m_socket->emit(name, payload);
      }
    }
    return true;
  }
  LOG_ERROR("socketio not connected");
  // Here the handler runs on the caller's thread before this method returns. A caller must
  // therefore not hold a lock the handler needs, such as m_rosterMutex, which onLeaveAck takes.
  if (ack) ack(sio::message_list());
  return false;
}

}  // namespace strova
