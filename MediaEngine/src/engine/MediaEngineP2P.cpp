// Peer-to-peer operations and the settings that shape every peer connection of an engine.
#include <cstdlib>

#include "base/RunLoop.h"
#include "engine/MediaEngine.h"
#include "log/engine_log.h"
#include "outside_text.h"

namespace strova {

// Handles direct peer connections and stores the settings they use: ICE servers, external
// candidate address, transport addresses and remote audio playout. Connecting and disconnecting
// run on the calling thread and need p2p mode plus a local stream of the p2p kind. ICE server URLs
// are parsed on the calling thread, then onIceServer installs the list in a loop task. The stored
// settings are shared between threads under m_stateMutex, which is released before a stream is
// called.
int MediaEngine::Connect2Peer(const char* peerUserId) {
  if (!m_config.p2p) return -1;
  if (!m_localStream) return -3;
  if (!localStreamIsP2P()) return -2;
  // A null peer id is outside the contract; it is passed on as the empty id.
  return streamConnect2Peer(peerUserId != nullptr ? peerUserId : "");
}

// The codes do not line up with Connect2Peer: here a missing stream is -4 and a stream of the
// wrong kind -3, where connecting uses -3 and -2.
int MediaEngine::DisconnectPeer() {
  if (!m_config.p2p) return -1;
  if (!m_localStream) return -4;
  if (!localStreamIsP2P()) return -3;
  return streamDisconnectPeer();
}

void MediaEngine::SetRemoteAudioPlayout(bool play) {
  LOG_INFO("SetRemoteAudioPlayout, play=" << (play ? 1 : 0) << ", roomId=" << logtext::Outside(roomId()));
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_playRemoteAudio = play;
  }
  // The flag is already stored at this point. Only switching playout on in p2p mode needs a task;
  // switching it off posts nothing and leaves playsRemoteAudio() to report the new value.
  if (!play || !m_config.p2p || !canPost()) return;
  m_runLoop->post([this] { streamPlayPeerAudio(); });
}

bool MediaEngine::playsRemoteAudio() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_playRemoteAudio;
}

// Accepts the whole list or none of it: one bad entry returns -1 before onIceServer is called,
// dropping the entries parsed so far. Success is 1, not 0. For "turn:relay:3480?transport=tcp" the
// first colon is at 4 and the question mark at 15, so the ten characters between them give host
// "relay" and port 3480, with protocol "tcp".
int MediaEngine::SetIceServers(const IceServerConfig* servers, int count) {
  LOG_INFO("MediaEngine::SetIceServers len=" << count);
  std::vector<IceServerInfo> list;
  if (count > 0 && servers == nullptr) {
    LOG_ERROR("MediaEngine::SetIceServers error, server list is null, len=" << count);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    const IceServerConfig& entry = servers[i];
    const std::string url = entry.url != nullptr ? entry.url : "";
    IceServerInfo info;
    // Stands unless the query names tcp; an unknown or missing transport leaves udp.
    info.protocol = "udp";
    const size_t colon = url.find(':');
    if (colon == std::string::npos) {
      LOG_ERROR("MediaEngine::SetIceServers error, schema not found, index=" << i << ", url=" << url);
      return -1;
    }
    info.scheme = url.substr(0, colon);
    const bool turn = info.scheme == "turn" || info.scheme == "turns";
    if (info.scheme == "turn" || info.scheme == "stun") {
      // The scheme's default port, replaced further down when the address carries its own.
      info.port = 3478;
    } else if (info.scheme == "turns" || info.scheme == "stuns") {
      info.port = 5349;
    } else {
      LOG_ERROR("MediaEngine::SetIceServers error, schema invalid, index=" << i << ", url=" << url);
      return -1;
    }
    // Credentials are kept for the relay schemes only; those given with a stun or stuns entry are
    // ignored.
    if (turn) {
      info.username = entry.username != nullptr ? entry.username : "";
      info.credential = entry.credential != nullptr ? entry.credential : "";
    }
    std::string address;
    const size_t question = url.find('?');
    if (question != std::string::npos) {
      address = question > colon ? url.substr(colon + 1, question - colon - 1) : std::string();
      const std::string query = url.substr(question + 1);
      if (query.find("transport=udp") != std::string::npos) {
        info.protocol = "udp";
      } else if (query.find("transport=tcp") != std::string::npos) {
        info.protocol = "tcp";
      }
    } else {
      address = url.substr(colon + 1);
    }
    const size_t portColon = address.find(':');
    if (portColon != std::string::npos) {
      info.host = address.substr(0, portColon);
      info.port = static_cast<uint16_t>(std::atoi(address.substr(portColon + 1).c_str()));
    } else {
      info.host = address;
    }
    LOG_INFO("MediaEngine::SetIceServers, parse ice server, index="
             << i << ", url=" << url << ", schema=" << info.scheme << ", host=" << info.host
             << ", port=" << info.port << ", protocol=" << info.protocol);
    list.push_back(std::move(info));
  }
  // A count of 0 or less gets here with an empty list and still returns 1.
  onIceServer(list);
  return 1;
}

// The first non-empty list wins and later ones are skipped. An empty list does not block a later
// one, because the test is whether the stored list is empty.
void MediaEngine::onIceServer(std::vector<IceServerInfo> servers) {
  if (!canPost()) return;
  m_runLoop->post([this, servers] {
    {
      std::lock_guard<std::mutex> lock(m_stateMutex);
      if (!m_iceServers.empty()) {
        STROVA_LOG_AS(
            kLogInfo, "MediaEngine::onIceServer",
            "MediaEngine::onIceServer, ice server already set, skip, iceServers len=" << servers.size());
        return;
      }
      // Leaves before the list is stored, so without a local stream it is lost and the servers
      // must be set again later.
      if (!m_localStream) return;
      m_iceServers = servers;
    }
    streamSetIceServers(servers);
  });
}

// Updates the two halves separately: a null ip or a port of 0 keeps the earlier value. Setting
// ("host", 0) and then (null, 5000) ends with "host" and 5000.
void MediaEngine::SetExternalCandidateAddr(const char* ip, uint16_t port) {
  LOG_INFO("MediaEngine::SetExternalCandidateAddr, ip=" << (ip != nullptr ? ip : "") << ", port=" << port);
  ExtCandidateAddr stored;
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (ip != nullptr) m_extCandidateAddr.ip = ip;
    if (port != 0) m_extCandidateAddr.port = port;
    // Copied under the lock so that the stream gets a matching ip and port even if another thread
    // changes them meanwhile.
    stored = m_extCandidateAddr;
  }
  if (!m_localStream) return;
  LOG_INFO("MediaEngine::SetExternalCandidateAddr, set m_extCandidateIpPort, ip=" << stored.ip << ", port="
                                                                                  << stored.port);
  streamSetExternalCandidateAddr(stored);
}

void MediaEngine::AddTransAddr(uint8_t first, uint16_t second, const char* ip) {
  // A null address is outside the contract; it is ignored rather than read.
  if (ip == nullptr || !canPost()) return;
  TransAddr entry{first, second, ip};
  m_runLoop->post([this, entry] {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // Entries are appended without a duplicate check, so two equal calls leave two entries.
    m_transAddrList.push_back(entry);
  });
}

}  // namespace strova
