// The adapters' shared state, the channel-id rules and the scheduling address of a join.
#include "remote/kelo_remote_interface.h"

#include <cstring>
#include <utility>

#include "base/service_defaults.h"

// Turns stream ids into channel ids and back, stores the observer, user id, audio flags and
// configuration the adapters share, and extends a join's scheduling address with the backup
// server.
std::string VideoChannelId(int32_t stream_id) { return kVideoChannelPrefix + std::to_string(stream_id); }

int32_t StreamIdOfChannel(const char* channel_id) {
  if (!channel_id || channel_id[0] == '\0') return -1;
  const char last = channel_id[std::strlen(channel_id) - 1];
  // "track_video3" gives 3, while an id such as "track_main" gives 0 and still counts as a stream.
  return last >= '0' && last <= '9' ? last - '0' : 0;
}

void KeloRemoteInterface::SetObserver(std::weak_ptr<KeloRemoteObserver> observer) {
  observer_ = std::move(observer);
}

void KeloRemoteInterface::SetUserId(const std::string& user_id) { user_id_ = user_id; }

void KeloRemoteInterface::SetAudioEnable(bool audio_up, bool audio_down) {
  audio_up_ = audio_up;
  audio_down_ = audio_down;
}

void KeloRemoteInterface::SetConfig(const InitConfig& config) { config_ = config; }

std::string KeloRemoteInterface::WithBackupScheduling(const std::string& address, bool* appended) {
  // find("") matches at position 0 of any address, so an empty host is ruled out before the
  // search.
  const std::string host = DefaultSchedulingServerHost();
  *appended = !host.empty() && address.find(host) != std::string::npos;
  return *appended ? address + ";" + BackupSchedulingServerUrl() : address;
}
