// Server-mode manager: media push of a window and the hand-over of received packets to the
// window's recording and push storagers.
#include "common/text_helpers.h"
#include "manager/server/kelo_manager_server.h"

int32_t KeloManagerServer::StartMediaPush(int32_t conn_fd, const std::string& path) {
  if (conn_fd >= max_streams_ || conn_fd < 0) {
    KELO_LOG(kLogError, "StartMediaPush param error conn_fd: " << conn_fd);
    return KELO_ERR_INVALID_ARGS;
  }
  std::lock_guard<std::mutex> lock(media_lock_);
  auto it = pushers_.find(conn_fd);
  if (it != pushers_.end()) {
    if (it->second) it->second->Close();  // the receiver sees the end of the earlier push
    pushers_.erase(it);
  }
  auto& storager = pushers_[conn_fd];
  storager = std::make_unique<MediaStorager>();
  const std::vector<std::string> pieces = SplitString(path, ":");
  const std::string type = pieces.empty() ? std::string() : pieces.front();
  KELO_LOG(kLogInfo, "StartMediaPush conn_fd: " << conn_fd << " init type: " << type);
  // FLV carries no Opus: an RTMP push is video only.
  storager->Setup(path, type, type == "rtmp" ? 0 : 2, 0);
  return KELO_OK;
}

int32_t KeloManagerServer::StopMediaPush(int32_t conn_fd) {
  std::lock_guard<std::mutex> lock(media_lock_);
  auto it = pushers_.find(conn_fd);
  if (it == pushers_.end()) {
    KELO_LOG(kLogError, "StopMediaPush param error conn_fd: " << conn_fd);
    return KELO_ERR_INVALID_ARGS;
  }
  if (it->second) it->second->Close();
  pushers_.erase(it);
  KELO_LOG(kLogInfo, "StopMediaPush conn_fd: " << conn_fd);
  return KELO_OK;
}

void KeloManagerServer::StoreWindowPacket(int32_t conn_fd, const uint8_t* data, int32_t size,
                                          int64_t timestamp_ms, bool is_audio, bool key_frame) {
  std::lock_guard<std::mutex> lock(media_lock_);
  StoreWindowPacketLocked(conn_fd, data, size, timestamp_ms, is_audio, key_frame);
}

void KeloManagerServer::StoreWindowPacketLocked(int32_t conn_fd, const uint8_t* data, int32_t size,
                                                int64_t timestamp_ms, bool is_audio, bool key_frame) {
  auto recorder = recorders_.find(conn_fd);
  if (recorder != recorders_.end() && recorder->second) {
    recorder->second->Write(data, size, timestamp_ms, is_audio, key_frame);
  }
  auto pusher = pushers_.find(conn_fd);
  if (pusher != pushers_.end() && pusher->second)
    pusher->second->Write(data, size, timestamp_ms, is_audio, key_frame);
}
