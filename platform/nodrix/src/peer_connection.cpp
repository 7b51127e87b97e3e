#include "peer_connection.h"

#include "log.h"

#define PLOG(level, stream_expr) NLOG_AT(level, conn_->severity(), this, stream_expr)

namespace nodrix {

using rtc::kRtcErrorNotAvailable;

std::unique_ptr<rtc::PeerConnectionInterface> PeerConnection::Create(
    const rtc::Configuration& config, rtc::PeerConnectionObserver* observer,
    rtc::Receiver* receiver) {
  if (!observer) {
    NLOG(kError, nullptr, "CreatePeerConnection refused: no observer");
    return nullptr;
  }
  auto pc = std::make_unique<PeerConnection>(config, observer, receiver);
  if (!pc->conn_->Start()) return nullptr;
  return pc;
}

PeerConnection::PeerConnection(const rtc::Configuration& config,
                               rtc::PeerConnectionObserver* observer, rtc::Receiver* receiver)
    : conn_(std::make_shared<Connection>(config, observer, receiver)) {}

PeerConnection::~PeerConnection() { conn_->Close(); }

int PeerConnection::NotAvailable(const char* what) {
  PLOG(kWarning, what << " not available yet");
  return kRtcErrorNotAvailable;
}

int PeerConnection::NotAvailable(const char* what, const std::string& device,
                                 rtc::DeviceOpenCallback done) {
  PLOG(kWarning, what << " not available yet, device:" << device);
  if (done) conn_->Post([done, device] { done(kRtcErrorNotAvailable, device, 0, 0); });
  return kRtcErrorNotAvailable;
}

int PeerConnection::SetRemoteDescription(const rtc::SessionDescription& d) {
  return conn_->SetRemoteDescription(d);
}
int PeerConnection::CreateSdp(rtc::SessionDescription& d) { return conn_->CreateAnswer(d); }
int PeerConnection::CreateOffer(rtc::SessionDescription& d) { return conn_->CreateOffer(d); }
int PeerConnection::CreateDataChannel(const std::string& label, const rtc::DataChannelInit& init) {
  return conn_->CreateDataChannel(label, init);
}
int PeerConnection::SendData(const std::string& label, const void* data, uint32_t length,
                             const rtc::SendDataOptions& options) {
  return conn_->SendData(label, data, length, options);
}

void PeerConnection::SetReceiveMode(uint8_t mode) { PLOG(kInfo, "receive mode " << int{mode}); }
void PeerConnection::SetTrackBitrate(uint32_t ssrc, int bitrate) {
  PLOG(kInfo, "track bitrate ssrc:" << ssrc << " bitrate:" << bitrate);
}
void PeerConnection::SetBitrateEstimateType(int type) { PLOG(kInfo, "bitrate estimate type " << type); }
void PeerConnection::SetMultiTransMode(uint8_t mode) { PLOG(kInfo, "multi-transmission mode " << int{mode}); }
void PeerConnection::SetDoubleTransMode(uint8_t mode) { PLOG(kInfo, "double-transmission mode " << int{mode}); }

int PeerConnection::GetStats(TrackStatsCallback done) { return conn_->GetStats(std::move(done)); }
int PeerConnection::GetTransportStats(TransportStatsCallback done) {
  return conn_->GetTransportStats(std::move(done));
}
int PeerConnection::GetDataChannelStats(rtc::DataChannelStatsRecord* out) {
  return conn_->GetDataChannelStats(nullptr, out);
}
int PeerConnection::GetDataChannelStats(const std::string& label, rtc::DataChannelStatsRecord* out) {
  return conn_->GetDataChannelStats(&label, out);
}

int PeerConnection::SendAudioFrame(const rtc::PcmFrame&, uint32_t, int) { return NotAvailable("SendAudioFrame"); }
int PeerConnection::SendVideoFrame(const rtc::VideoFrame&, uint32_t) { return NotAvailable("SendVideoFrame"); }
int PeerConnection::SendEncodedPacket(uint32_t, const rtc::EncodedFrame&) { return NotAvailable("SendEncodedPacket"); }

int PeerConnection::StartPlayoutByIndex(int index, rtc::DeviceOpenCallback done) {
  return NotAvailable("StartPlayoutByIndex", std::to_string(index), std::move(done));
}
int PeerConnection::StartPlayoutByName(const std::string& name, rtc::DeviceOpenCallback done) {
  return NotAvailable("StartPlayoutByName", name, std::move(done));
}
int PeerConnection::StartAudioRecordingByIndex(uint64_t index, rtc::DeviceOpenCallback done) {
  return NotAvailable("StartAudioRecordingByIndex", std::to_string(index), std::move(done));
}
int PeerConnection::StartAudioRecordingByName(const std::string& name, rtc::DeviceOpenCallback done) {
  return NotAvailable("StartAudioRecordingByName", name, std::move(done));
}
int PeerConnection::StartAudioPlayoutByIndex(uint64_t index, rtc::DeviceOpenCallback done) {
  return NotAvailable("StartAudioPlayoutByIndex", std::to_string(index), std::move(done));
}
int PeerConnection::StartAudioPlayoutByName(const std::string& name, rtc::DeviceOpenCallback done) {
  return NotAvailable("StartAudioPlayoutByName", name, std::move(done));
}

int PeerConnection::SetIceServers(std::vector<rtc::IceServerInfo> servers, IceTypeCallback on_type,
                                  CandidateCallback on_candidate,
                                  const rtc::ExtCandidateAddr* external) {
  return conn_->SetIceServers(std::move(servers), std::move(on_type), std::move(on_candidate),
                              external);
}
int PeerConnection::AddIceCandidate(const std::string& candidate) {
  return conn_->AddIceCandidate(candidate);
}

void PeerConnection::AddLocalTracks(const std::vector<rtc::TrackInfo>& tracks) { conn_->AddLocalTracks(tracks); }
void PeerConnection::RemoveLocalTrack(const std::string& id) { conn_->RemoveLocalTrack(id); }
void PeerConnection::AddRemoteTrack(const rtc::TrackInfo& track) { conn_->AddRemoteTrack(track); }
void PeerConnection::RemoveRemoteTrack(const std::string& id) { conn_->RemoveRemoteTrack(id); }
void PeerConnection::SetTrackDirection(const std::string& id, int direction) {
  conn_->SetTrackDirection(id, direction);
}
int PeerConnection::MuteTrack(const std::string& id) { return conn_->SetTrackMuted(id, true); }
int PeerConnection::UnmuteTrack(const std::string& id) { return conn_->SetTrackMuted(id, false); }

int PeerConnection::SetVideoEncodeConfig(uint32_t, const rtc::VideoEncodeConfig&) { return NotAvailable("SetVideoEncodeConfig"); }
int PeerConnection::SetVideoRenderWindow(uint32_t, void*) { return NotAvailable("SetVideoRenderWindow"); }
int PeerConnection::SetRemoteRenderWindow(uint32_t, void*) { return NotAvailable("SetRemoteRenderWindow"); }
int PeerConnection::SetRemoteRenderParam(uint32_t, const rtc::RemoteRenderParam&) { return NotAvailable("SetRemoteRenderParam"); }

int PeerConnection::StartCamera(uint32_t ssrc, const std::string& device_id,
                                rtc::CameraOpenCallback done) {
  PLOG(kWarning, "StartCamera not available yet, ssrc:" << ssrc << " device:" << device_id);
  if (done) conn_->Post([done, device_id] { done(kRtcErrorNotAvailable, device_id, rtc::VideoResolution{}); });
  return kRtcErrorNotAvailable;
}
int PeerConnection::StartDesktopCapture(uint32_t, uint64_t) { return NotAvailable("StartDesktopCapture"); }

void PeerConnection::Close() { conn_->Close(); }

}  // namespace nodrix
