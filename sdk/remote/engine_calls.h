#pragma once
// The media operations both adapters make on an engine once each has looked up the engine that
// carries them (the gateway's one engine in server mode, the stream's, data, audio-down or
// audio-up engine in Lumo mode). The caller holds its adapter lock; a null engine is the
// gateway's missing engine.
#include <cstdint>
#include <string>

#include "IMediaEngine.h"

namespace engine_calls {

// Subscribes or unsubscribes the stream's video channel; -1 without an engine.
int32_t SubscribeVideo(quvix::IMediaEngine* engine, const std::string& gwid, int32_t stream_id);
int32_t UnsubscribeVideo(quvix::IMediaEngine* engine, const std::string& gwid, int32_t stream_id);
// The same for the gateway's audio channel.
int32_t SubscribeAudio(quvix::IMediaEngine* engine, const std::string& gwid);
int32_t UnSubscribeAudio(quvix::IMediaEngine* engine, const std::string& gwid);
// Stops publishing the operator's audio; -1 without an engine.
int32_t UnpublishAudio(quvix::IMediaEngine* engine, const std::string& gwid);
// Renders the stream into a window / sets its render parameters; nothing without an engine (or
// without parameters).
void StartRemotePreview(quvix::IMediaEngine* engine, const std::string& gwid, int32_t stream_id,
                        void* window);
void SetRemoteRenderParam(quvix::IMediaEngine* engine, const std::string& gwid, int32_t stream_id,
                          const RenderParam* param);
// Custom data to the gateway over the room signalling: 1 when sent, KELO_ERR_SIGNAL_DATA_REFUSED
// when the engine refused it. The adapters answer a missing engine differently (server mode 0,
// Lumo mode KELO_ERR_NO_CARRIER), so each passes its own no_engine result.
int32_t SendCustomDataViaSignal(quvix::IMediaEngine* engine, const std::string& gwid, const uint8_t* data,
                                int32_t length, int32_t no_engine);
// Custom data to the gateway over the data channel: the engine's result. As above, a missing
// engine answers no_engine (server mode -1, Lumo mode KELO_ERR_NO_CARRIER).
int32_t SendCustomDataViaDataChannel(quvix::IMediaEngine* engine, const std::string& gwid,
                                     const uint8_t* data, int32_t length, bool reliable, bool framed,
                                     int32_t no_engine);

}  // namespace engine_calls
