#pragma once
// What the engine adapters report to the server-mode manager, in gateway terms (gateway id,
// stream id), and the four questions they ask it while they join rooms.
#include <cstdint>
#include <string>
#include <vector>

#include "base/frame_route.h"
#include "base/media_report.h"
#include "base/report_types.h"
#include "base/room_config.h"
#include "IMediaObserver.h"
#include "strova_types.h"

// The room configuration a public-cloud join uses: its signalling addresses and the opaque data
// the Lumo engines send with the join.
using RoomRtcConfig = RtcRoomConfig;

// One entry of an engine's network statistics, named by gateway and stream.
struct NetworkStatInfo {
  std::string gwid;
  int32_t stream_key = -1;
  bool audio_room = false;
  std::string local_ip;
  uint16_t local_port = 0;
  std::string remote_ip;
  uint16_t remote_port = 0;
  int64_t received = 0;
  int64_t sent = 0;
  float rtt = 0.f;
  float loss = 0.f;
};

class KeloRemoteObserver : public IMediaObserver {
 public:
  virtual void rtcOnMediaEngineState(const std::string& gwid, int32_t stream_id, int32_t state) = 0;
  virtual void rtcOnStatistics(const std::string& gwid, int32_t stream_id, const RTCTrackStats& entry) = 0;
  virtual void rtcOnNetworkStat(std::vector<NetworkStatInfo> stats) = 0;
  virtual void rtcOnPeerConnectionState(const std::string& gwid, int32_t stream_id, int32_t state) = 0;
  virtual void rtcOnRemoteEncodedVideo(const std::string& gwid, int32_t stream_id,
                                       const MediaPacket& packet) = 0;
  virtual void rtcOnRemoteEncodedAudio(const std::string& gwid, const MediaPacket& packet) = 0;
  virtual int32_t rtcOnCustomDataFromSignal(const std::string& gwid, const char* data, int32_t length) = 0;
  virtual int32_t rtcOnCustomDataFromDataChannel(const std::string& gwid, const char* data, int32_t length,
                                                 bool reliable) = 0;
  virtual int32_t rtcOnRemoteAudioFrame(const std::string& gwid, const AudioFrame& frame) = 0;
  virtual void rtcOnRemoteVideoFrame(const std::string& gwid, int32_t stream_id, const VideoFrame& frame) = 0;
  // A decoded frame and an encoded video packet of a stream with a window, along the route its
  // window's subscription fixed (KeloRemoteInterface::AttachFrameRoutes): nothing is looked up per
  // frame. Without an override they go on by ids.
  virtual void rtcOnRouteVideoFrame(const FrameRoutePtr& route, const VideoFrame& frame) {
    rtcOnRemoteVideoFrame(route->gwid, route->stream_id, frame);
  }
  virtual void rtcOnRouteEncodedVideo(const FrameRoutePtr& route, const MediaPacket& packet) {
    rtcOnRemoteEncodedVideo(route->gwid, route->stream_id, packet);
  }
  virtual void rtcOnRemoteVideoAdded(const std::string& gwid, int32_t stream_id) = 0;
  virtual void rtcOnRemoteAudioAdded(const std::string& gwid) = 0;
  virtual void rtcOnRemoveVideoRemoved(const std::string& gwid, int32_t stream_id) = 0;
  virtual void rtcOnRemoveAudioRemoved(const std::string& gwid) = 0;
  virtual void rtcOnSignalJoin(const std::string& gwid) = 0;
  virtual void rtcOnUserLeaved(const std::string& gwid, int32_t stream_id) = 0;
  virtual void rtcOnDataChannelSendThreshold(const std::string& gwid, uint32_t size) = 0;
  virtual void rtcOnEvent(EventInfo event) = 0;
  virtual void rtcOnAudioReport(const std::string& gwid, const MediaReport& report) = 0;
  // The scheduling address text (several separated by ";").
  virtual std::string rtcGetServerUrl() = 0;
  // The user signature of joins; never empty ("NONE_SIG" when there is none).
  virtual std::string rtcGetSignal() = 0;
  // Forgets fetched room configurations and returns the fetch status to kDefault.
  virtual void rtcResetConfigStatus(const std::string& gwid, const std::vector<int32_t>& stream_ids) = 0;
  // The room's configuration; status 1 when it is there, 0 or 2 when none came, 3 when interrupted.
  // May wait for the service.
  virtual RoomRtcConfig rtcFetchRoomConfig(const std::string& room_id, int32_t* status) = 0;
  // Runs the adapter's internalJoin(key, stream) again later on the manager's own thread, when key
  // names a gateway the manager serves.
  virtual void ReJoin(const std::string& key, int32_t stream, int32_t delay_ms) = 0;
};
