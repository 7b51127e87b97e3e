// Interim: this build has no track classes yet, so no channel can be made and nothing below is
// ever reached with a track.
#include "stream/StreamTrackAccess.h"

namespace strova {

std::shared_ptr<MediaTrack> makeSendTrack(int, bool, const std::string&, const std::string&, SendStream*) {
  return nullptr;
}
uint32_t trackSsrc(const MediaTrack&) { return 0; }
int trackMediaType(MediaTrack&) { return 0; }
void trackSetSsrc(MediaTrack&, uint32_t) {}
void trackCountKeyFrameRequest(MediaTrack&) {}
void trackClearAdded(MediaTrack&) {}
void trackSetPushParam(MediaTrack&, const PushParam&) {}
void trackSetUserId(MediaTrack&, const std::string&) {}
void trackSendAudio(MediaTrack&, const AudioFrame&) {}
void trackSendVideo(MediaTrack&, const VideoFrame&) {}
void trackSendPacket(MediaTrack&, const MediaPacket&) {}

}  // namespace strova
