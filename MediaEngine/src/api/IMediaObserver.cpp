// The default bodies of the observer: empty, and invitations are accepted.
#include "IMediaObserver.h"

IMediaObserver::IMediaObserver() = default;
// Copies nothing from the source, so an observer with its own members has to copy them itself.
IMediaObserver::IMediaObserver(const IMediaObserver&) {}
// Leaves this object unchanged and returns it, which also makes self-assignment harmless.
IMediaObserver& IMediaObserver::operator=(const IMediaObserver&) { return *this; }
IMediaObserver::~IMediaObserver() = default;

// The parameters stay unnamed because the empty bodies read none of them, so null pointers do no
// harm here.
void IMediaObserver::onPeerConnectionState(const char*, PeerState, void*) {}
void IMediaObserver::onMediaEngineState(MediaEngineState, void*) {}
// The default neither copies the frame nor keeps a reference to it, so a frame that reaches only
// this body is dropped.
void IMediaObserver::onCaptureVideoFrame(const char*, const VideoFrame&, const char*, void*) {}
void IMediaObserver::onRemoteVideoFrame(const char*, const VideoFrame&, const char*, void*) {}
void IMediaObserver::onRemoteAudioFrame(const char*, const AudioFrame&, const char*, void*) {}
void IMediaObserver::onRemoteEncodedVideo(const char*, const MediaPacket&, const char*, MediaChannelType,
                                          void*) {}
void IMediaObserver::onRemoteEncodedAudio(const char*, const MediaPacket&, const char*, MediaChannelType,
                                          void*) {}
void IMediaObserver::onRemoteMediaChannelAdded(const char*, const char*, MediaChannelType, void*) {}
void IMediaObserver::onRemoteMediaChannelRemoved(const char*, const char*, MediaChannelType, void*) {}
void IMediaObserver::onRemoteMediaChannelFirstPacket(const char*, const char*, MediaChannelType, void*) {}
void IMediaObserver::onCustomDataFromDataChannel(const char*, const char*, int, bool, void*) {}
void IMediaObserver::onDataChannelSendThreshold(const char*, unsigned int, void*) {}
void IMediaObserver::onCustomDataFromSignal(const char*, const char*, int, void*) {}
void IMediaObserver::onRemoteMediaChannelMute(const char*, const char*, MediaChannelType, bool, void*) {}
// Nothing is logged here: an error that reaches this default leaves no trace from it.
void IMediaObserver::onError(const char*, int, const char*, void*) {}
void IMediaObserver::onJoined(const char*, bool, void*) {}
void IMediaObserver::onUserLeaved(const char*, void*) {}
// The untyped pointer comes first here, while in the other callbacks that take one it is the last
// parameter.
void IMediaObserver::onBitrateEstimateChanged(void*, int) {}
// This callback and the next two take no untyped pointer, so an implementation gets no such
// context through their arguments.
void IMediaObserver::onRequestKeyFrame(const char*) {}
void IMediaObserver::onRTCStatistics(RTCStatistics*) {}
void IMediaObserver::onDataChannelStat(const DataChannelStats&) {}
void IMediaObserver::onNetworkStat(NetworkStatsArray*, void*) {}
// The device pointer is neither read nor freed by the default body, and the same holds for the
// microphone and playout variants below.
void IMediaObserver::onInitCamera(const char*, int, DeviceInfo*, void*) {}
void IMediaObserver::onInitMic(const char*, int, DeviceInfo*, void*) {}
void IMediaObserver::onInitPlayOut(const char*, int, DeviceInfo*, void*) {}
void IMediaObserver::onSchedueInfo(const char*, SchedueInfo*, void*) {}
void IMediaObserver::onP2PSessionEvent(const char*, int, P2PSessionEvent, void*) {}
void IMediaObserver::onPublish(const char*, const char*, MediaChannelType, int, void*) {}
void IMediaObserver::onSubscribe(const char*, const char*, MediaChannelType, int, void*) {}
void IMediaObserver::onUnsubscribe(const char*, const char*, MediaChannelType, int, void*) {}
void IMediaObserver::onUnpublish(const char*, const char*, MediaChannelType, int, void*) {}
void IMediaObserver::onIceCandidate(const char*, const char*, bool, void*) {}
void IMediaObserver::onUserKicked(const char*, void*) {}
void IMediaObserver::onUsedVideoCodec(const char*, CodecType, int, void*) {}
void IMediaObserver::onUsedAudioCodec(const char*, CodecType, void*) {}
// The one callback with a result. The default answers true whatever the arguments are, so refusing
// an invitation takes an implementation that returns false.
bool IMediaObserver::onInvite(const char*, void*) { return true; }
void IMediaObserver::onEvent(const char*, int, int, int64_t, const char*, void*) {}
