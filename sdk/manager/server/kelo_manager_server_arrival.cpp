// Server-mode manager: what the gateway does in its room. Its join (the operator's audio goes to
// it, the streams are announced again), its published and withdrawn streams and audio. The
// callbacks keep books and post the engine work to "control_task".
#include "manager/server/kelo_manager_server.h"
#include "manager/shared/window_figures.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace {
// The render parameters of a window the application gave none.
constexpr RenderParam kDefaultRenderParam = {0, 2, 2, 0, 0};
}  // namespace

void KeloManagerServer::rtcOnSignalJoin(const std::string& gwid) {
  KELO_LOG_TAG(kLogKey, LogTag::kConnect, "rtcOnSignalJoin, gwid= " << gwid);
  control_thread_.ASync(
      [this, gwid] {
        const int32_t r = registry_.RtcPublishAudio(gwid);
        KELO_LOG_TAG(kLogKey, LogTag::kConnect,
                     "rtcOnSignalJoin, local publish audio, gwid=" << gwid << ", ret=" << r);
      },
      "KeloManagerServer::rtcOnSignalJoin:1070");
  SendPubStream(gwid, 0);
}

void KeloManagerServer::rtcOnRemoteVideoAdded(const std::string& gwid, int32_t stream_id) {
  // The id is a room member's, as the engine heard it: quoted cut, and counted when it comes again.
  KELO_LOG(kLogInfo,
           "rtcOnRemoteVideoAdded, gwid=" << logtext::OutsideId(gwid) << ", stream_id=" << stream_id);
  if (registry_.SetStreamPublished(gwid, stream_id, 1) != 0) {
    KELO_LOG(kLogWarning, "onRemoteVideoFrame, gwid not found, gwid=" << logtext::OutsideId(gwid)
                                                                      << ", stream_id=" << stream_id);
    return;
  }
  const int32_t w = registry_.GetConnFd(gwid, stream_id);
  if (w < 0 || w >= max_streams_ || static_cast<size_t>(w) >= window_states_.size()) {
    // Kept as published: a later connect of the stream subscribes it at once.
    KELO_LOG(kLogWarning,
             "onRemoteVideoFrame, conn_fd not found, gwid=" << gwid << ", stream_id=" << stream_id);
    return;
  }
  // A published stream is not yet a connected window: the window connects with its first frame
  // (OnVideoFrameTigger), so the application hears "connected" only once media flows.
  control_thread_.ASync([this, gwid, stream_id, w] { StartWindowVideo(gwid, stream_id, w); },
                        "KeloManagerServer::rtcOnRemoteVideoAdded:1021");
}

void KeloManagerServer::StartWindowVideo(const std::string& gwid, int32_t s, int32_t w) {
  const int32_t r = registry_.RtcSubscribeVideo(gwid, s);
  KELO_LOG_TAG(kLogKey, LogTag::kConnect,
               "rtcOnRemoteVideoAdded subscribe video, gwid=" << gwid << ", stream_id= " << s
                                                              << ", conn_fd=" << w << ", ret=" << r);
  if (static_cast<size_t>(w) >= window_handles_.size()) {
    KELO_LOG(kLogError, "rtcOnRemoteVideoAdded, conn_fd not found, gwid=" << gwid << ", stream_id=" << s);
    return;
  }
  KELO_LOG_TAG(kLogKey, LogTag::kInit,
               "rtcStartRemotePreview, gwid=" << gwid << ", stream_id=" << s << ", conn_fd=" << w);
  {
    std::lock_guard<std::mutex> lock(render_config_mutex_);
    void* handle = window_handles_[static_cast<size_t>(w)];
    if (handle) {
      registry_.RtcStartRemotePreview(gwid, s, handle);
    } else {
      KELO_LOG(kLogWarning, "rtcStartRemotePreview, window not set, gwid=" << gwid << ", stream_id=" << s
                                                                           << ", conn_fd=" << w);
    }
  }
  RenderParam param = kDefaultRenderParam;
  {
    std::lock_guard<std::mutex> lock(render_config_mutex_);
    auto it = render_configs_.find(w);
    if (it != render_configs_.end()) {
      const RenderSettings& kept = it->second;
      param = {kept.rotation, kept.scale, kept.config, kept.reserved1, kept.reserved2};
      KELO_LOG_TAG(kLogKey, LogTag::kInit,
                   "server mode SetRemoteRenderParam, rotation:" << param.rotation
                                                                 << " fillMode:" << param.fillMode
                                                                 << " mirrorType:" << param.mirrorType);
    } else {
      KELO_LOG_TAG(kLogKey, LogTag::kInit, "server mode SetRemoteRenderParam, use default");
    }
  }
  registry_.RtcSetRemoteRenderParam(gwid, s, &param);
}

void KeloManagerServer::rtcOnRemoteAudioAdded(const std::string& gwid) {
  KELO_LOG(kLogInfo, "rtcOnRemoteAudioAdded, gwid=" << gwid);
  control_thread_.ASync(
      [this, gwid] {
        if (!audio_receive_) return;
        if (registry_.SetRemoteAudio(gwid, 1) != 0) {
          KELO_LOG(kLogError, "rtcOnRemoteAudioAdded, gwid not found, gwid=" << gwid);
          return;
        }
        registry_.RtcSubscribeAudio(gwid);
        KELO_LOG_TAG(kLogKey, LogTag::kConnect, "rtcOnRemoteAudioAdded subscribe audio, gwid=" << gwid);
      },
      "KeloManagerServer::rtcOnRemoteAudioAdded:1038");
}

void KeloManagerServer::rtcOnRemoveVideoRemoved(const std::string& gwid, int32_t stream_id) {
  KELO_LOG(kLogInfo,
           "rtcOnRemoveVideoRemoved, gwid=" << logtext::OutsideId(gwid) << ", stream_id=" << stream_id);
  if (registry_.SetStreamPublished(gwid, stream_id, 0) != 0) {
    KELO_LOG(kLogWarning, "onRemoteVideoFrame, gwid not found, gwid=" << logtext::OutsideId(gwid)
                                                                      << ", stream_id=" << stream_id);
  }
}

void KeloManagerServer::rtcOnRemoveAudioRemoved(const std::string& gwid) {
  KELO_LOG(kLogInfo, "rtcOnRemoveAudioRemoved, gwid=" << gwid);
  if (registry_.SetRemoteAudio(gwid, 0) != 0) {
    KELO_LOG(kLogWarning, "rtcOnRemoveAudioRemoved, gwid not found, gwid=" << gwid);
  }
}

// The adapters report the leave as an event of their own; the window states follow the peer
// connections.
void KeloManagerServer::rtcOnUserLeaved(const std::string&, int32_t) {}
