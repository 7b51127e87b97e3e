/*
 * Declares a class that implements the public interface with two things: the Connection that does
 * the work, and a record of what the owner has asked for. Calls go through to the Connection, and
 * some of them leave a note in the record. GetConnectionSettings reads that record for a caller
 * who knows only the interface. Objects should come from Create, since the constructor alone does
 * not start the Connection.
 */
#pragma once
// The connection object behind rtc::PeerConnectionInterface. The working part lives in a
// shared Connection so that the connection may be destroyed from inside one of its callbacks.
#include <memory>
#include <mutex>

#include "webrtc/connection.h"

#include "rtc/connection_settings.h"
#include "rtc/peer_connection_interface.h"

namespace nodrix {

// conn_ is set in the constructor and never replaced or reset, so the methods use it without a
// null check. A change that resets it would have to add those checks everywhere.
class PeerConnection : public rtc::PeerConnectionInterface {
 public:
  // Null when there is no observer or when the Connection does not start. This class itself
  // neither stores nor frees the observer and the receiver.
  static std::unique_ptr<rtc::PeerConnectionInterface> Create(const rtc::Configuration& config,
                                                              rtc::PeerConnectionObserver* observer,
                                                              rtc::Receiver* receiver);
  // Public because std::make_unique, which Create uses, cannot reach a private constructor.
  PeerConnection(const rtc::Configuration& config, rtc::PeerConnectionObserver* observer,
                 rtc::Receiver* receiver);
  ~PeerConnection() override;

  int SetRemoteDescription(const rtc::SessionDescription& description) override;
  // Produces the answer, as against CreateOffer, although the name does not say so.
  int CreateSdp(rtc::SessionDescription& description) override;
  int CreateOffer(rtc::SessionDescription& description) override;
  int CreateDataChannel(const std::string& label, const rtc::DataChannelInit& init) override;
  int SendData(const std::string& label, const void* data, uint32_t length,
               const rtc::SendDataOptions& options) override;
  void SetReceiveMode(uint8_t mode) override;
  void SetTrackBitrate(uint32_t ssrc, int bitrate) override;
  void SetBitrateEstimateType(int type) override;
  int GetStats(TrackStatsCallback done) override;
  int GetTransportStats(TransportStatsCallback done) override;
  int GetDataChannelStats(rtc::DataChannelStatsRecord* out) override;
  int GetDataChannelStats(const std::string& label, rtc::DataChannelStatsRecord* out) override;
  // This and the next two calls report a thrown exception as kRtcErrorInvalidState.
  int SendAudioFrame(const rtc::PcmFrame& frame, uint32_t ssrc, int duration_ms) override;
  int SendVideoFrame(const rtc::VideoFrame& frame, uint32_t ssrc) override;
  int SendEncodedPacket(uint32_t ssrc, const rtc::EncodedFrame& frame) override;
  void SetMultiTransMode(uint8_t mode) override;
  void SetDoubleTransMode(uint8_t mode) override;
  int StartPlayoutByIndex(int index, rtc::DeviceOpenCallback done) override;
  int StartPlayoutByName(const std::string& name, rtc::DeviceOpenCallback done) override;
  int StartAudioRecordingByIndex(uint64_t index, rtc::DeviceOpenCallback done) override;
  int StartAudioRecordingByName(const std::string& name, rtc::DeviceOpenCallback done) override;
  // Ends in the same media call as StartPlayoutByIndex; only the type of the index differs.
  int StartAudioPlayoutByIndex(uint64_t index, rtc::DeviceOpenCallback done) override;
  int StartAudioPlayoutByName(const std::string& name, rtc::DeviceOpenCallback done) override;
  int SetIceServers(std::vector<rtc::IceServerInfo> servers, IceTypeCallback on_type,
                    CandidateCallback on_candidate, const rtc::ExtCandidateAddr* external) override;
  int AddIceCandidate(const std::string& candidate) override;
  void AddLocalTracks(const std::vector<rtc::TrackInfo>& tracks) override;
  void RemoveLocalTrack(const std::string& track_id) override;
  void AddRemoteTrack(const rtc::TrackInfo& track) override;
  void RemoveRemoteTrack(const std::string& track_id) override;
  void SetTrackDirection(const std::string& track_id, int direction) override;
  int MuteTrack(const std::string& track_id) override;
  int UnmuteTrack(const std::string& track_id) override;
  int SetVideoEncodeConfig(uint32_t ssrc, const rtc::VideoEncodeConfig& config) override;
  int SetVideoRenderWindow(uint32_t ssrc, void* window) override;
  int SetRemoteRenderWindow(uint32_t ssrc, void* window) override;
  int SetRemoteRenderParam(uint32_t ssrc, const rtc::RemoteRenderParam& param) override;
  int StartCamera(uint32_t ssrc, const std::string& device_id, rtc::CameraOpenCallback done) override;
  int StartDesktopCapture(uint32_t ssrc, uint64_t screen_index) override;
  void Close() override;

  // The working part, for this library's own tools and tests.
  Connection& connection() { return *conn_; }
  // What the owner has handed this connection so far.
  rtc::ConnectionSettings settings() const;

 private:
  // Defined in the .cpp file, so it can be used only there.
  template <typename Fn>
  int Guard(const char* what, Fn&& fn);

  std::shared_ptr<Connection> conn_;
  // Guards settings_ once the object is built. It is mutable so that the const settings() can lock
  // it.
  mutable std::mutex settings_mu_;
  // Holds requests, not outcomes: a value stays here even if the Connection refused it.
  rtc::ConnectionSettings settings_;
};

}  // namespace nodrix
