#include "peer_connection.h"

#include "log.h"

namespace nodrix {

using rtc::kRtcErrorNotAvailable;

std::unique_ptr<rtc::PeerConnectionInterface> PeerConnection::Create(
    const rtc::Configuration& config, rtc::PeerConnectionObserver* observer,
    rtc::Receiver* receiver) {
  return std::make_unique<PeerConnection>(config, observer, receiver);
}

PeerConnection::PeerConnection(const rtc::Configuration& config,
                               rtc::PeerConnectionObserver* observer, rtc::Receiver* receiver)
    : config_(config), observer_(observer), receiver_(receiver) {}

PeerConnection::~PeerConnection() { Close(); }

int PeerConnection::SetRemoteDescription(const rtc::SessionDescription&) { return kRtcErrorNotAvailable; }
int PeerConnection::CreateSdp(rtc::SessionDescription&) { return kRtcErrorNotAvailable; }
int PeerConnection::CreateOffer(rtc::SessionDescription&) { return kRtcErrorNotAvailable; }
int PeerConnection::CreateDataChannel(const std::string&, const rtc::DataChannelInit&) { return kRtcErrorNotAvailable; }
int PeerConnection::SendData(const std::string&, const void*, uint32_t, const rtc::SendDataOptions&) { return kRtcErrorNotAvailable; }
void PeerConnection::SetReceiveMode(uint8_t) {}
void PeerConnection::SetTrackBitrate(uint32_t, int) {}
void PeerConnection::SetBitrateEstimateType(int) {}
int PeerConnection::GetStats(TrackStatsCallback) { return kRtcErrorNotAvailable; }
int PeerConnection::GetTransportStats(TransportStatsCallback) { return kRtcErrorNotAvailable; }
int PeerConnection::GetDataChannelStats(rtc::DataChannelStatsRecord*) { return kRtcErrorNotAvailable; }
int PeerConnection::GetDataChannelStats(const std::string&, rtc::DataChannelStatsRecord*) { return kRtcErrorNotAvailable; }
int PeerConnection::SendAudioFrame(const rtc::PcmFrame&, uint32_t, int) { return kRtcErrorNotAvailable; }
int PeerConnection::SendVideoFrame(const rtc::VideoFrame&, uint32_t) { return kRtcErrorNotAvailable; }
int PeerConnection::SendEncodedPacket(uint32_t, const rtc::EncodedFrame&) { return kRtcErrorNotAvailable; }
void PeerConnection::SetMultiTransMode(uint8_t) {}
void PeerConnection::SetDoubleTransMode(uint8_t) {}
int PeerConnection::StartPlayoutByIndex(int, rtc::DeviceOpenCallback) { return kRtcErrorNotAvailable; }
int PeerConnection::StartPlayoutByName(const std::string&, rtc::DeviceOpenCallback) { return kRtcErrorNotAvailable; }
int PeerConnection::StartAudioRecordingByIndex(uint64_t, rtc::DeviceOpenCallback) { return kRtcErrorNotAvailable; }
int PeerConnection::StartAudioRecordingByName(const std::string&, rtc::DeviceOpenCallback) { return kRtcErrorNotAvailable; }
int PeerConnection::StartAudioPlayoutByIndex(uint64_t, rtc::DeviceOpenCallback) { return kRtcErrorNotAvailable; }
int PeerConnection::StartAudioPlayoutByName(const std::string&, rtc::DeviceOpenCallback) { return kRtcErrorNotAvailable; }
int PeerConnection::SetIceServers(std::vector<rtc::IceServerInfo>, IceTypeCallback, CandidateCallback, const rtc::ExtCandidateAddr*) { return kRtcErrorNotAvailable; }
int PeerConnection::AddIceCandidate(const std::string&) { return kRtcErrorNotAvailable; }
void PeerConnection::AddLocalTracks(const std::vector<rtc::TrackInfo>&) {}
void PeerConnection::RemoveLocalTrack(const std::string&) {}
void PeerConnection::AddRemoteTrack(const rtc::TrackInfo&) {}
void PeerConnection::RemoveRemoteTrack(const std::string&) {}
void PeerConnection::SetTrackDirection(const std::string&, int) {}
int PeerConnection::MuteTrack(const std::string&) { return kRtcErrorNotAvailable; }
int PeerConnection::UnmuteTrack(const std::string&) { return kRtcErrorNotAvailable; }
int PeerConnection::SetVideoEncodeConfig(uint32_t, const rtc::VideoEncodeConfig&) { return kRtcErrorNotAvailable; }
int PeerConnection::SetVideoRenderWindow(uint32_t, void*) { return kRtcErrorNotAvailable; }
int PeerConnection::SetRemoteRenderWindow(uint32_t, void*) { return kRtcErrorNotAvailable; }
int PeerConnection::SetRemoteRenderParam(uint32_t, const rtc::RemoteRenderParam&) { return kRtcErrorNotAvailable; }
int PeerConnection::StartCamera(uint32_t, const std::string&, rtc::CameraOpenCallback) { return kRtcErrorNotAvailable; }
int PeerConnection::StartDesktopCapture(uint32_t, uint64_t) { return kRtcErrorNotAvailable; }
void PeerConnection::Close() {}

}  // namespace nodrix
