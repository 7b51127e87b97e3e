// The media operations both adapters make on a looked-up engine.
#include "remote/engine_calls.h"

#include "common/sdk_logger.h"
#include "kelo_remote.h"
#include "remote/kelo_remote_interface.h"

namespace engine_calls {

// VideoChannelId turns stream_id into the channel id here and in UnsubscribeVideo, so both name
// the same channel of the gateway. The engine's result goes back unchanged.
int32_t SubscribeVideo(quvix::IMediaEngine* engine, const std::string& gwid, int32_t stream_id) {
  if (!engine) return -1;
  const int32_t result = engine->Subscribe(gwid.c_str(), VideoChannelId(stream_id).c_str());
  KELO_LOG(kLogInfo, "rtcSubscribeVideo, gwid=" << gwid << ",stream_id=" << stream_id << ", ret=" << result);
  return result;
}

int32_t UnsubscribeVideo(quvix::IMediaEngine* engine, const std::string& gwid, int32_t stream_id) {
  if (!engine) return -1;
  const int32_t result = engine->Unsubscribe(gwid.c_str(), VideoChannelId(stream_id).c_str());
  KELO_LOG(kLogInfo,
           "rtcUnsubscribeVideo, gwid=" << gwid << ",stream_id=" << stream_id << ", ret=" << result);
  return result;
}

// Audio has one fixed channel id, so gwid alone tells the engine whose audio is meant.
int32_t SubscribeAudio(quvix::IMediaEngine* engine, const std::string& gwid) {
  if (!engine) return -1;
  const int32_t result = engine->Subscribe(gwid.c_str(), kLocalAudioChannelId);
  KELO_LOG(kLogInfo, "rtcSubscribeAudio, gwid=" << gwid << ", ret=" << result);
  return result;
}

int32_t UnSubscribeAudio(quvix::IMediaEngine* engine, const std::string& gwid) {
  if (!engine) return -1;
  const int32_t result = engine->Unsubscribe(gwid.c_str(), kLocalAudioChannelId);
  KELO_LOG(kLogInfo, "rtcUnSubscribeAudio, gwid=" << gwid << ", ret=" << result);
  return result;
}

// Unpublish names the local channel and no gateway; gwid serves just the log line. On an engine
// shared by several gateways this ends the audio for all of them, so the caller must first make
// sure that none still needs it.
int32_t UnpublishAudio(quvix::IMediaEngine* engine, const std::string& gwid) {
  if (!engine) return -1;
  const int32_t result = engine->Unpublish(kLocalAudioChannelId);
  KELO_LOG(kLogInfo, "rtcUnpublishAudio, gwid=" << gwid << ", ret=" << result);
  return result;
}

void StartRemotePreview(quvix::IMediaEngine* engine, const std::string& gwid, int32_t stream_id,
                        void* window) {
  if (!engine) return;
  engine->StartRemotePreview(gwid.c_str(), VideoChannelId(stream_id).c_str(), window);
  KELO_LOG(kLogInfo, "rtcStartRemotePreview, gwid=" << gwid << ", stream_id=" << stream_id);
}

void SetRemoteRenderParam(quvix::IMediaEngine* engine, const std::string& gwid, int32_t stream_id,
                          const RenderParam* param) {
  // param is dereferenced below, so null is turned away here and the engine keeps the parameters
  // it has.
  if (!engine || !param) return;
  engine->SetRemoteRenderParam(gwid.c_str(), VideoChannelId(stream_id).c_str(), *param);
  KELO_LOG(kLogInfo, "rtcSetRemoteRenderParam, gwid=" << gwid << ", stream_id=" << stream_id);
}

int32_t SendCustomDataViaSignal(quvix::IMediaEngine* engine, const std::string& gwid, const uint8_t* data,
                                int32_t length, int32_t no_engine) {
  if (!engine) return no_engine;
  // The engine's bool becomes 1 or an error code, so callers must test for 1 and not for 0.
  return engine->SendCustomDataViaSignal(data, length, gwid.c_str()) ? 1 : KELO_ERR_SIGNAL_DATA_REFUSED;
}

int32_t SendCustomDataViaDataChannel(quvix::IMediaEngine* engine, const std::string& gwid,
                                     const uint8_t* data, int32_t length, bool reliable, bool framed,
                                     int32_t no_engine) {
  if (!engine) return no_engine;
  DataChannelParam options;
  options.reliable = reliable;
  // Both limits are 0 for reliable and unreliable sends alike; the caller's choice travels in
  // reliable, and framed travels in allow_double_trans.
  options.max_retrans_times = 0;
  options.max_expired_ms = 0;
  options.allow_double_trans = framed;
  return engine->SendCustomDataViaDataChannel(gwid.c_str(), data, length, &options);
}

}  // namespace engine_calls
