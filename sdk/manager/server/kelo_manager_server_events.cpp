// Server-mode manager: the adapters' events and audio reports, gateways' session ids, and the
// adapters' room questions and re-joins.
#include "manager/server/kelo_manager_server.h"

void KeloManagerServer::rtcOnEvent(EventInfo event) { UpdateEventInfo(std::move(event)); }

void KeloManagerServer::rtcOnAudioReport(const std::string& gwid, const MediaReport& report) {
  OnAudioReport(gwid, report);
}

void KeloManagerServer::OnSessionUpdate(const std::string& session_id, const std::string& gwid,
                                        int32_t stream_id) {
  control_thread_.ASync(
      [this, session_id, gwid, stream_id] {
        const int32_t conn_fd = registry_.GetConnFd(gwid, stream_id);
        if (conn_fd < 0) return;
        SetSessionId(conn_fd, session_id);
      },
      "KeloManagerServer::OnSessionUpdate:2150");
}

void KeloManagerServer::rtcResetConfigStatus(const std::string&, const std::vector<int32_t>&) {
  SetRtcConfigDefault();
}

RoomRtcConfig KeloManagerServer::rtcFetchRoomConfig(const std::string& room_id, int32_t* status) {
  RtcConfigStatus fetched = kDefault;
  RoomRtcConfig config = GetRtcConfig(room_id, &fetched);
  if (status) *status = static_cast<int32_t>(fetched);
  return config;
}

void KeloManagerServer::ReJoin(const std::string& key, int32_t stream, int32_t delay_ms) {
  auto join = [this, key, stream] { registry_.InternalJoin(key, stream); };
  if (delay_ms > 0) {
    control_thread_.ASync(join, 3000, "KeloManagerServer::ReJoin:183");
  } else {
    control_thread_.ASync(join, 0, "KeloManagerServer::ReJoin:179");
  }
}
