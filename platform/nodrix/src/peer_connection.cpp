/*
 * Forwards the interface's calls to conn_ or to its media part and hands back their answers.
 * Settings that must be readable later are noted in settings_ under settings_mu_. Where conn_ is
 * told as well, the lock is dropped first, so slow work there holds up no reader of settings().
 * Frames given for sending pass through Guard, which turns exceptions into an error code.
 */
#include "peer_connection.h"

#include "log.h"

// Uses conn_ and this, so it works only inside members. The stream expression is pasted as text,
// which is why callers can write several parts joined by <<.
#define PLOG(level, stream_expr) NLOG_AT(level, conn_->severity(), this, stream_expr)

namespace nodrix {

std::unique_ptr<rtc::PeerConnectionInterface> PeerConnection::Create(const rtc::Configuration& config,
                                                                     rtc::PeerConnectionObserver* observer,
                                                                     rtc::Receiver* receiver) {
  if (!observer) {
    NLOG(kError, nullptr, "CreatePeerConnection refused: no observer");
    return nullptr;
  }
  auto pc = std::make_unique<PeerConnection>(config, observer, receiver);
  // When Start fails, pc goes out of scope here and its destructor closes the connection that was
  // only partly brought up.
  if (!pc->conn_->Start()) return nullptr;
  return pc;
}

PeerConnection::PeerConnection(const rtc::Configuration& config, rtc::PeerConnectionObserver* observer,
                               rtc::Receiver* receiver)
    : conn_(std::make_shared<Connection>(config, observer, receiver)) {
  // No lock is needed: no other thread can know the object while it is being built.
  settings_.configuration = config;
}

// Returns a copy made under the lock, so the caller can read it at leisure while other threads go
// on changing settings.
rtc::ConnectionSettings PeerConnection::settings() const {
  std::lock_guard<std::mutex> lock(settings_mu_);
  return settings_;
}

// Runs after an explicit Close too, so Connection::Close must bear being called twice. Afterwards
// only this object's share of conn_ is given up; another holder keeps the Connection alive.
PeerConnection::~PeerConnection() { conn_->Close(); }

// Runs fn at once on the calling thread and returns its result. That is why the callers' lambdas
// may capture their arguments by reference. what is only the name shown in the log.
template <typename Fn>
int PeerConnection::Guard(const char* what, Fn&& fn) {
  // Media calls run encoders on the caller's thread; nothing they throw leaves the library.
  try {
    return fn();
  } catch (const std::exception& e) {
    PLOG(kError, what << " failed: " << e.what());
  } catch (...) {
    PLOG(kError, what << " failed");
  }
  // Reached only from the two catch blocks.
  return rtc::kRtcErrorInvalidState;
}

int PeerConnection::SetRemoteDescription(const rtc::SessionDescription& d) {
  return conn_->SetRemoteDescription(d);
}
int PeerConnection::CreateSdp(rtc::SessionDescription& d) { return conn_->CreateAnswer(d); }
int PeerConnection::CreateOffer(rtc::SessionDescription& d) { return conn_->CreateOffer(d); }
int PeerConnection::CreateDataChannel(const std::string& label, const rtc::DataChannelInit& init) {
  {
    // The request is noted before the connection has answered, so a refused channel is listed as
    // well, and the same label asked for twice appears twice.
    std::lock_guard<std::mutex> lock(settings_mu_);
    settings_.data_channels.emplace_back(label, init);
  }
  return conn_->CreateDataChannel(label, init);
}
int PeerConnection::SendData(const std::string& label, const void* data, uint32_t length,
                             const rtc::SendDataOptions& options) {
  return conn_->SendData(label, data, length, options);
}

void PeerConnection::SetReceiveMode(uint8_t mode) {
  // A uint8_t would be streamed as a character; int{mode} makes the log show a number.
  PLOG(kInfo, "receive mode " << int{mode});
  std::lock_guard<std::mutex> lock(settings_mu_);
  // Only noted for settings(); conn_ is not called. The two transmission modes below work the same
  // way.
  settings_.receive_mode = mode;
}
void PeerConnection::SetTrackBitrate(uint32_t ssrc, int bitrate) {
  {
    std::lock_guard<std::mutex> lock(settings_mu_);
    // Keyed by ssrc, so a later call replaces the earlier value: 500 and then 800 for one track
    // leaves 800.
    settings_.track_bitrates[ssrc] = bitrate;
  }
  conn_->SetTrackBitrate(ssrc, bitrate);
}
void PeerConnection::SetBitrateEstimateType(int type) {
  PLOG(kInfo, "bitrate estimate type " << type);
  {
    std::lock_guard<std::mutex> lock(settings_mu_);
    settings_.bitrate_estimate_type = type;
  }
  conn_->SetBitrateEstimateType(type);
}
void PeerConnection::SetMultiTransMode(uint8_t mode) {
  PLOG(kInfo, "multi-transmission mode " << int{mode});
  std::lock_guard<std::mutex> lock(settings_mu_);
  settings_.multi_trans_mode = mode;
}
void PeerConnection::SetDoubleTransMode(uint8_t mode) {
  PLOG(kInfo, "double-transmission mode " << int{mode});
  std::lock_guard<std::mutex> lock(settings_mu_);
  settings_.double_trans_mode = mode;
}

int PeerConnection::GetStats(TrackStatsCallback done) { return conn_->GetStats(std::move(done)); }
int PeerConnection::GetTransportStats(TransportStatsCallback done) {
  return conn_->GetTransportStats(std::move(done));
}
int PeerConnection::GetDataChannelStats(rtc::DataChannelStatsRecord* out) {
  // A null label stands for a call that names no channel; the overload below passes the address of
  // its label, which the connection can rely on only while the call runs.
  return conn_->GetDataChannelStats(nullptr, out);
}
int PeerConnection::GetDataChannelStats(const std::string& label, rtc::DataChannelStatsRecord* out) {
  return conn_->GetDataChannelStats(&label, out);
}

// The unnamed last argument, the duration, is not used; only the frame and the ssrc go on.
int PeerConnection::SendAudioFrame(const rtc::PcmFrame& frame, uint32_t ssrc, int) {
  return Guard("SendAudioFrame", [&] { return conn_->media().SendAudioFrame(frame, ssrc); });
}
int PeerConnection::SendVideoFrame(const rtc::VideoFrame& frame, uint32_t ssrc) {
  return Guard("SendVideoFrame", [&] { return conn_->media().SendVideoFrame(frame, ssrc); });
}
int PeerConnection::SendEncodedPacket(uint32_t ssrc, const rtc::EncodedFrame& frame) {
  return Guard("SendEncodedPacket", [&] { return conn_->media().SendEncodedPacket(ssrc, frame); });
}

int PeerConnection::StartPlayoutByIndex(int index, rtc::DeviceOpenCallback done) {
  // Devices are chosen by a string either way: an index is passed as its decimal text, so index 2
  // and the name "2" make the same request. Recording does likewise.
  return conn_->media().StartPlayout(std::to_string(index), std::move(done));
}
int PeerConnection::StartPlayoutByName(const std::string& name, rtc::DeviceOpenCallback done) {
  return conn_->media().StartPlayout(name, std::move(done));
}
int PeerConnection::StartAudioRecordingByIndex(uint64_t index, rtc::DeviceOpenCallback done) {
  return conn_->media().StartRecording(std::to_string(index), std::move(done));
}
int PeerConnection::StartAudioRecordingByName(const std::string& name, rtc::DeviceOpenCallback done) {
  return conn_->media().StartRecording(name, std::move(done));
}
int PeerConnection::StartAudioPlayoutByIndex(uint64_t index, rtc::DeviceOpenCallback done) {
  return conn_->media().StartPlayout(std::to_string(index), std::move(done));
}
int PeerConnection::StartAudioPlayoutByName(const std::string& name, rtc::DeviceOpenCallback done) {
  return conn_->media().StartPlayout(name, std::move(done));
}

int PeerConnection::SetIceServers(std::vector<rtc::IceServerInfo> servers, IceTypeCallback on_type,
                                  CandidateCallback on_candidate, const rtc::ExtCandidateAddr* external) {
  {
    std::lock_guard<std::mutex> lock(settings_mu_);
    ++settings_.ice_server_calls;
    // This must stay a copy, made before servers is moved from below; the other way round the note
    // could hold an empty list. The counter goes up on each call, while the list is just the
    // latest one.
    settings_.ice_servers = servers;
  }
  return conn_->SetIceServers(std::move(servers), std::move(on_type), std::move(on_candidate), external);
}
int PeerConnection::AddIceCandidate(const std::string& candidate) {
  return conn_->AddIceCandidate(candidate);
}

void PeerConnection::AddLocalTracks(const std::vector<rtc::TrackInfo>& tracks) {
  conn_->AddLocalTracks(tracks);
}
void PeerConnection::RemoveLocalTrack(const std::string& id) { conn_->RemoveLocalTrack(id); }
void PeerConnection::AddRemoteTrack(const rtc::TrackInfo& track) { conn_->AddRemoteTrack(track); }
void PeerConnection::RemoveRemoteTrack(const std::string& id) { conn_->RemoveRemoteTrack(id); }
void PeerConnection::SetTrackDirection(const std::string& id, int direction) {
  conn_->SetTrackDirection(id, direction);
}
// Muting and unmuting are one connection call with a flag, so the track stays in place and keeps
// its id.
int PeerConnection::MuteTrack(const std::string& id) { return conn_->SetTrackMuted(id, true); }
int PeerConnection::UnmuteTrack(const std::string& id) { return conn_->SetTrackMuted(id, false); }

int PeerConnection::SetVideoEncodeConfig(uint32_t ssrc, const rtc::VideoEncodeConfig& config) {
  return conn_->media().SetVideoEncodeConfig(ssrc, config);
}
int PeerConnection::SetVideoRenderWindow(uint32_t ssrc, void* window) {
  // The last argument is all that tells this call from SetRemoteRenderWindow, which passes false.
  return conn_->media().SetRenderWindow(ssrc, window, true);
}
int PeerConnection::SetRemoteRenderWindow(uint32_t ssrc, void* window) {
  return conn_->media().SetRenderWindow(ssrc, window, false);
}
int PeerConnection::SetRemoteRenderParam(uint32_t ssrc, const rtc::RemoteRenderParam& param) {
  return conn_->media().SetRenderParam(ssrc, param);
}

int PeerConnection::StartCamera(uint32_t ssrc, const std::string& device_id, rtc::CameraOpenCallback done) {
  return conn_->media().StartCamera(ssrc, device_id, std::move(done));
}
int PeerConnection::StartDesktopCapture(uint32_t ssrc, uint64_t screen_index) {
  return conn_->media().StartDesktopCapture(ssrc, screen_index);
}

// conn_ stays set after closing, so later calls on this object reach a closed Connection and not a
// null pointer.
void PeerConnection::Close() { conn_->Close(); }

}  // namespace nodrix
