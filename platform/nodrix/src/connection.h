#pragma once
// The working part of a peer connection: its sockets, its network thread, negotiation,
// the connection check, data channels, state and statistics.
//
// One stream connection (TCP) carries control, reliable data and media; one datagram socket
// (UDP) carries data of channels that are not reliable. The side that made the offer listens;
// the side that answered connects to the offer's candidates. Both prove that they have seen the
// other's description by its token, and nothing is sent to an address that the far end's
// description or candidates did not name.
//
// All callbacks run on the network thread with no lock held, and none after Close. Media of the
// tracks lives in a MediaSession (media_session.h) that sends through this connection.
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datagram_channel.h"
#include "media_session.h"
#include "rtc/peer_connection_interface.h"
#include "session_description.h"
#include "wire.h"

namespace nodrix {

int64_t NowMs();

class Connection : public std::enable_shared_from_this<Connection>, public MediaTransport {
 public:
  Connection(const rtc::Configuration& config, rtc::PeerConnectionObserver* observer,
             rtc::Receiver* receiver);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Binds the sockets and starts the network thread; false when that fails.
  bool Start();
  void Close();

  int SetRemoteDescription(const rtc::SessionDescription& description);
  int CreateAnswer(rtc::SessionDescription& description);
  int CreateOffer(rtc::SessionDescription& description);
  int CreateDataChannel(const std::string& label, const rtc::DataChannelInit& init);
  int SendData(const std::string& label, const void* data, uint32_t length,
               const rtc::SendDataOptions& options);
  int SetIceServers(std::vector<rtc::IceServerInfo> servers,
                    rtc::PeerConnectionInterface::IceTypeCallback on_type,
                    rtc::PeerConnectionInterface::CandidateCallback on_candidate,
                    const rtc::ExtCandidateAddr* external);
  int AddIceCandidate(const std::string& candidate);

  int GetStats(rtc::PeerConnectionInterface::TrackStatsCallback done);
  int GetTransportStats(rtc::PeerConnectionInterface::TransportStatsCallback done);
  int GetDataChannelStats(const std::string* label, rtc::DataChannelStatsRecord* out);

  void AddLocalTracks(const std::vector<rtc::TrackInfo>& tracks);
  void RemoveLocalTrack(const std::string& track_id);
  void AddRemoteTrack(const rtc::TrackInfo& track);
  void RemoveRemoteTrack(const std::string& track_id);
  void SetTrackDirection(const std::string& track_id, int direction);
  int SetTrackMuted(const std::string& track_id, bool muted);

  // Runs fn on the network thread (unless the connection closes first).
  void Post(std::function<void()> fn);
  int severity() const { return config_.log_severity; }
  MediaSession& media() { return *media_; }

  // MediaTransport
  int CheckSendable(uint32_t ssrc, int* kind) override;
  int SendMediaFrame(MediaHeader header, const uint8_t* data, size_t size) override;
  void SendKeyFrameRequest(uint32_t ssrc) override;
  std::vector<uint32_t> SendableAudioSsrcs() override;
  int VideoSendCodec() override;
  void PostCallback(std::function<void()> fn) override { Post(std::move(fn)); }

 private:
  enum class Role { kNone, kOfferer, kAnswerer };
  enum class LinkState { kNone, kConnecting, kHelloSent, kEstablished };

  struct ChannelCounters {
    uint64_t send_messages = 0, send_bytes = 0, recv_messages = 0, recv_bytes = 0;
    uint64_t send_blocked = 0;
    // values at the previous statistics call, for rates
    uint64_t last_send_messages = 0, last_send_bytes = 0, last_recv_messages = 0,
             last_recv_bytes = 0;
    int64_t last_ms = 0;
  };
  struct Channel {
    rtc::DataChannelInit init;
    ChannelCounters counters;
  };
  struct LocalTrack {
    rtc::TrackInfo info;
    int direction = rtc::kTrackSend;
    bool muted = false;
  };
  struct Incoming {
    int fd = -1;
    sockaddr_in from{};
    FrameReader reader;
    int64_t accepted_ms = 0;
    bool hello = false;
    std::string sender_token;
  };

  // --- network thread ---
  void Run();
  void Loop();
  void RunEvents();
  void Wake();
  void Emit(std::function<void()> fn);  // queue a callback; mu_ held
  void SetState(int state);             // mu_ held
  void OnTimers(int64_t now);           // mu_ held
  void StartNextConnect(int64_t now);   // mu_ held
  void OnConnectWritable(int64_t now);  // mu_ held
  void OnListenReadable(int64_t now);   // mu_ held
  void OnIncomingReadable(Incoming& in, int64_t now);  // mu_ held
  bool TryAdoptIncoming(Incoming& in, int64_t now);    // mu_ held
  void OnLinkReadable(int64_t now);     // mu_ held
  void OnUdpReadable(int64_t now);      // mu_ held
  void HandleFrame(FrameType type, std::string& payload, int64_t now);  // mu_ held
  void HandleMedia(std::string& payload, int64_t now);                // mu_ held
  bool RemoteSsrcAccepted(uint32_t ssrc) const;                       // mu_ held
  void Established(int64_t now);        // mu_ held
  void LinkLost(const char* why, int64_t now);  // mu_ held
  void CloseSockets();                  // mu_ held

  // --- sending; mu_ held ---
  bool QueueFrame(FrameType type, const std::string& payload);
  bool QueueFrame(FrameType type, const std::string& head, const void* body, size_t body_size);
  void FlushLink();
  void SendDatagram(const std::string& datagram, const sockaddr_in& to);
  void CheckThreshold();
  int64_t RetransmitTimeoutMs() const;  // mu_ held

  // --- negotiation; mu_ held ---
  Description BuildDescription(const char* type) const;
  std::vector<Candidate> LocalCandidates() const;
  bool AddRemoteCandidate(const Candidate& candidate);
  bool IsNamedTcpSource(const sockaddr_in& from) const;
  bool IsNamedUdp(const sockaddr_in& from) const;
  void AnnounceRemoteTracks();
  void RememberLocalAddress(int fd);

  const rtc::Configuration config_;
  rtc::PeerConnectionObserver* const observer_;
  rtc::Receiver* const receiver_;

  mutable std::mutex mu_;
  std::atomic<bool> closed_{false};
  std::thread thread_;
  std::thread::id thread_id_;
  int wake_fd_ = -1;
  std::deque<std::function<void()>> events_;

  std::string local_token_;
  std::string bind_ip_;
  std::vector<std::string> local_ips_;
  int udp_fd_ = -1;
  uint16_t udp_port_ = 0;
  int listen_fd_ = -1;
  uint16_t tcp_port_ = 0;
  bool listening_ = false;
  std::optional<rtc::ExtCandidateAddr> external_;

  Role role_ = Role::kNone;
  std::optional<Description> local_desc_;
  std::optional<Description> remote_desc_;
  std::vector<Candidate> remote_candidates_;
  std::vector<Candidate> early_candidates_;  // arrived before the remote description
  std::map<std::string, Channel> channels_;
  std::map<std::string, LocalTrack> local_tracks_;
  std::map<std::string, rtc::TrackInfo> remote_tracks_;
  std::set<std::string> remote_off_;  // remote track ids removed or set inactive
  std::map<uint32_t, uint32_t> send_sequence_;
  std::string media_head_;  // reused header bytes of sent media frames
  std::map<uint32_t, int64_t> unknown_ssrc_logged_;
  std::shared_ptr<MediaSession> media_;
  std::vector<rtc::IceServerInfo> ice_servers_;
  rtc::PeerConnectionInterface::IceTypeCallback on_ice_type_;
  rtc::PeerConnectionInterface::CandidateCallback on_candidate_;

  int state_ = rtc::kConnectionNew;
  int64_t connecting_since_ms_ = 0;
  int64_t lost_since_ms_ = 0;

  // stream connection
  LinkState link_ = LinkState::kNone;
  int link_fd_ = -1;
  sockaddr_in link_peer_{};
  size_t next_candidate_ = 0;
  int64_t attempt_started_ms_ = 0;
  FrameReader link_reader_;
  std::string out_;
  size_t out_offset_ = 0;
  bool above_threshold_ = false;
  std::vector<Incoming> incoming_;
  int64_t last_recv_ms_ = 0;
  int64_t last_ping_ms_ = 0;
  double srtt_ms_ = 0;
  uint64_t link_sent_bytes_ = 0, link_recv_bytes_ = 0;

  // datagrams
  std::optional<sockaddr_in> udp_peer_;
  int64_t last_check_ms_ = 0;
  int64_t udp_checks_started_ms_ = 0;
  std::deque<std::pair<uint64_t, bool>> udp_checks_;  // sent clock, answered
  double udp_rtt_ms_ = 0;
  uint64_t udp_sent_bytes_ = 0, udp_recv_bytes_ = 0;
  std::unique_ptr<DatagramSender> dg_sender_;
  DatagramReassembler dg_reassembler_;
  int64_t last_expire_ms_ = 0;

  ChannelCounters total_;
};

}  // namespace nodrix
