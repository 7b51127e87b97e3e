// Server-mode manager: the adapters' connection and media-arrival reports. Here they keep the
// registry's books (which streams the gateway publishes); received frames, packets and statistics
// are in kelo_manager_server_frames.cpp.
#include "manager/kelo_manager_server.h"

void KeloManagerServer::rtcOnMediaEngineState(const std::string&, int32_t, int32_t) {}

void KeloManagerServer::rtcOnPeerConnectionState(const std::string&, int32_t, int32_t) {}

void KeloManagerServer::rtcOnRemoteVideoAdded(const std::string& gwid, int32_t stream_id) {
  registry_.SetStreamPublished(gwid, stream_id, 1);
}

void KeloManagerServer::rtcOnRemoteAudioAdded(const std::string&) {}

void KeloManagerServer::rtcOnRemoveVideoRemoved(const std::string& gwid, int32_t stream_id) {
  registry_.SetStreamPublished(gwid, stream_id, 0);
}

void KeloManagerServer::rtcOnRemoveAudioRemoved(const std::string&) {}

void KeloManagerServer::rtcOnSignalJoin(const std::string&) {}

void KeloManagerServer::rtcOnUserLeaved(const std::string&, int32_t) {}
