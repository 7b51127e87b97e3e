// Server-mode manager: the adapters' media and connection reports. Here they keep the registry's
// books (which streams the gateway publishes) and hand received packets to the window's recording
// and push; the window states, subscriptions, frames and statistics build on these.
#include "manager/kelo_manager_server.h"

void KeloManagerServer::rtcOnStatistics(const std::string&, int32_t, const RTCTrackStats&) {}

void KeloManagerServer::rtcOnNetworkStat(std::vector<NetworkStatInfo>) {}

void KeloManagerServer::rtcOnRemoteEncodedVideo(const std::string& gwid, int32_t stream_id,
                                                const MediaPacket& packet) {
  const int32_t conn_fd = registry_.GetConnFd(gwid, stream_id);
  if (conn_fd < 0) return;
  StoreWindowPacket(conn_fd, packet.data, static_cast<int32_t>(packet.size), packet.timestamp, false,
                    packet.keyFrame);
}

void KeloManagerServer::rtcOnRemoteEncodedAudio(const std::string& gwid, const MediaPacket& packet) {
  for (int32_t conn_fd : registry_.GetWindowFds(gwid)) {
    StoreWindowPacket(conn_fd, packet.data, static_cast<int32_t>(packet.size), packet.timestamp, true, false);
  }
}

int32_t KeloManagerServer::rtcOnCustomDataFromSignal(const std::string&, const char*, int32_t) { return 0; }

int32_t KeloManagerServer::rtcOnCustomDataFromDataChannel(const std::string&, const char*, int32_t, bool) {
  return 0;
}

int32_t KeloManagerServer::rtcOnRemoteAudioFrame(const std::string&, const AudioFrame&) { return 0; }

void KeloManagerServer::rtcOnRemoteVideoFrame(const std::string&, int32_t, const VideoFrame&) {}

void KeloManagerServer::rtcOnDataChannelSendThreshold(const std::string& gwid, uint32_t size) {
  KELO_LOG(kLogInfo, "rtcOnDataChannelSendThreshold, gwid=" << gwid << ", size=" << size);
}
