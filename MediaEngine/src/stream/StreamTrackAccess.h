#pragma once
// What the streams use of their channels' tracks.
#include <cstdint>
#include <memory>
#include <string>

#include "IMediaEngine.h"

namespace strova {

class MediaTrack;
class SendStream;

// The send track of a local channel: types 1, 2 and 4, fed by the application (external) or by
// a device; null for other types.
std::shared_ptr<MediaTrack> makeSendTrack(int type, bool external, const std::string& userId,
                                          const std::string& channelId, SendStream* stream);
uint32_t trackSsrc(const MediaTrack& track);
int trackMediaType(MediaTrack& track);
void trackSetSsrc(MediaTrack& track, uint32_t ssrc);
void trackCountKeyFrameRequest(MediaTrack& track);
void trackClearAdded(MediaTrack& track);
void trackSetPushParam(MediaTrack& track, const PushParam& param);
void trackSetUserId(MediaTrack& track, const std::string& userId);
void trackSendAudio(MediaTrack& track, const AudioFrame& frame);
void trackSendVideo(MediaTrack& track, const VideoFrame& frame);
void trackSendPacket(MediaTrack& track, const MediaPacket& packet);

}  // namespace strova
