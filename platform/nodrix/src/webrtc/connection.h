#pragma once
// The working part of a peer connection: one GStreamer pipeline around a webrtcbin (standard
// SDP offers and answers, ICE through libnice with STUN and TURN, DTLS-SRTP, SCTP data channels,
// RTP/RTCP with retransmissions and key-frame requests), fed and drained by our own codecs.
//
// Sent media: encoded frames go appsrc -> RTP payloader -> webrtcbin, one send chain per local
// track (its mid is the track id). Received media: each RTP stream webrtcbin hands out goes
// depayloader -> appsink and from there into the media session (receiver and decoder). The capture
// time of a frame travels in the RFC 6051 NTP-64 header extension.
//
// Threads: GStreamer's threads (webrtcbin's, libnice's, streaming threads) only record and queue;
// every report to the owner runs on the connection's own callback thread, never inside a call the
// owner made and never after Close has returned. No lock of ours is held while GStreamer is asked
// to do anything, nor while the owner is called.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media_session.h"
#include "rtc/peer_connection_interface.h"
#include "webrtc/callback_thread.h"
#include "webrtc/loss_window.h"
#include "webrtc/remb_feedback.h"
#include "webrtc/repair_wait.h"
#include "webrtc/retransmission_budget.h"
#include "webrtc/rtp_admission.h"
#include "webrtc/rtp_stamps.h"
#include "webrtc/send_feedback.h"
#include "webrtc/sdp_text.h"
#include "webrtc/srtp_auth_check.h"
#include "webrtc/ssrc_gate.h"

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstPadProbeInfo GstPadProbeInfo;
typedef struct _GstWebRTCRTPTransceiver GstWebRTCRTPTransceiver;
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;
typedef struct _GstWebRTCSessionDescription GstWebRTCSessionDescription;
typedef struct _GstStructure GstStructure;
typedef struct _GstCaps GstCaps;
typedef struct _GstBuffer GstBuffer;
typedef struct _GstEvent GstEvent;
typedef struct _GSource GSource;

namespace nodrix {

int64_t NowMs();

class Connection : public std::enable_shared_from_this<Connection>, public MediaTransport {
 public:
  // The records of connection_parts.h; GStreamer's callbacks reach them.
  struct SendTrack;
  struct RecvTrack;
  struct ExpectedTrack;
  struct Channel;
  struct NetStats;

  Connection(const rtc::Configuration& config, rtc::PeerConnectionObserver* observer,
             rtc::Receiver* receiver);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Builds the pipeline and starts the callback thread; false (with a log line) when that fails.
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
  void SetTrackBitrate(uint32_t ssrc, int kbps);
  // rtc::BitrateEstimateType of the estimate for what this side sends.
  void SetBitrateEstimateType(int type);

  // Runs fn on the callback thread (unless the connection closes first).
  void Post(std::function<void()> fn);
  int severity() const { return config_.log_severity; }
  MediaSession& media() { return *media_; }
  // The local candidates gathered so far, as the candidate callback gets them.
  std::vector<std::string> LocalCandidates() const;
  // The data channels as the SCTP transport has them, for this library's tools and tests.
  struct ChannelView {
    std::string label;
    bool ours = false;  // opened by this side
    bool open = false;
    bool ordered = true;
    int max_retransmits = -1;      // -1: no limit
    int max_packet_lifetime = -1;  // ms; -1: no limit
  };
  std::vector<ChannelView> DescribeChannels() const;

  // MediaTransport
  int CheckSendable(uint32_t ssrc, int* kind) override;
  int SendMediaFrame(MediaHeader header, const uint8_t* data, size_t size) override;
  void SendKeyFrameRequest(uint32_t ssrc) override;
  std::vector<uint32_t> SendableAudioSsrcs() override;
  int VideoSendCodec() override;
  void PostCallback(std::function<void()> fn) override { Post(std::move(fn)); }

  // --- called from GStreamer's threads through the handlers in connection_signals.cpp ---
  void OnWebrtcStateChanged(GstElement* webrtc);
  void OnGatheringChanged(GstElement* webrtc);
  void OnLocalCandidate(unsigned mline, const std::string& candidate);
  void OnPadAdded(GstPad* pad);
  void OnRemoteDataChannel(GstWebRTCDataChannel* channel);
  // The SCTP decoder has `streams` source pads; true once, when they are more than the connection
  // would ever take from a far end: the decoder's input is then stopped.
  bool SctpStreamsPastBound(unsigned streams);
  void OnElementAdded(GstElement* element);
  void OnChannelMessage(GstWebRTCDataChannel* channel, const uint8_t* data, size_t size);
  void OnChannelOpen(GstWebRTCDataChannel* channel);
  void OnChannelBufferedLow(GstWebRTCDataChannel* channel);
  void OnPacketReceived(size_t bytes) {
    last_rx_ms_.store(NowMs(), std::memory_order_relaxed);
    rx_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void OnPacketSent(size_t bytes) {
    tx_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    tx_packets_.fetch_add(1, std::memory_order_relaxed);
  }
  void OnKeyFrameAsked(uint32_t ssrc);
  void OnRetransmissionAsked(uint32_t ssrc, uint16_t seqnum) { requested_.Add(ssrc, seqnum); }
  // Transport-cc feedback on what this side sent ("RTPTWCCPackets", up a send chain).
  void OnTransportFeedback(const GstStructure* packets) { send_feedback_->OnTransportFeedback(packets); }
  // Received RTP on its way from the SRTP decoder (out of its pad) to the RTP session: packets no
  // description announced are taken out, and those held for a new source go on once it takes over
  // (see RtpAdmission). False when nothing of it is left.
  bool AdmitReceivedRtp(GstPad* pad, GstPadProbeInfo* info);
  // Received SRTP and SRTCP on their way into the SRTP decoder (pad: one of its sink pads): packets of
  // new sources that SsrcGate does not let in (no token or slot, or a tag that does not authenticate) are
  // taken out. False when nothing of it is left.
  bool AdmitEncrypted(GstPad* pad, GstPadProbeInfo* info);
  // SCTP packets on their way out of the SCTP encoder (pad: its source pad): a heartbeat goes out beside
  // one of them once a second. An SCTP packet on its way into the SCTP decoder: true when it is the answer
  // to one of our heartbeats (its round trip is noted; the packet is for no one else).
  void OnSctpSent(GstPad* pad, GstPadProbeInfo* info);
  bool TakeHeartbeatAck(GstPadProbeInfo* info);
  // The round trip of the last heartbeat answered, in seconds (0: none yet).
  double HeartbeatRoundTripSeconds() const { return heartbeat_rtt_us_.load() / 1e6; }
  // Received RTP and RTCP on their way out of the SRTP decoder (authenticated): their sources are heard.
  void NoteDecrypted(GstPadProbeInfo* info);
  // The check of new sources' authentication tags with the keys the decoder gets: null before the keys
  // are there, and with *unchecked when they are of a kind the check does not know.
  std::shared_ptr<const SrtpAuthCheck> SrtpCheckOf(GstElement* decoder, bool* unchecked);
  void OnReceivedSample(RecvTrack* track, void* sample);
  void OnPipelineMessage(void* message);
  // receive_buffer: the receive buffer of the pair's socket in bytes (-1: no socket of its own).
  void OnSelectedPair(const std::string& local_type, const std::string& local_ip, uint16_t local_port,
                      const std::string& remote_ip, uint16_t remote_port, int receive_buffer);
  // The certificate the far end showed in the DTLS handshake (PEM), from inside the handshake.
  void OnPeerCertificate(const std::string& pem);
  // The far end's DTLS session ended (its close_notify) or failed.
  void OnDtlsEnded();
  // A packet came from the far end after the connection failed (and was dropped).
  void OnHeardAfterEnd();
  bool closed() const { return closed_.load(); }
  // Whether what the far end sends reaches the owner: its identity is verified and the connection
  // has neither failed nor closed.
  bool delivering() const {
    return identity_.load() == kIdentityVerified && !ended_.load() && !closed_.load();
  }
  // Whether our media and data may leave: the same condition.
  bool sending() const { return delivering(); }
  // Whether anything more may come in from the far end: not once the connection failed or closed.
  bool receiving() const { return !ended_.load() && !closed_.load(); }

 private:
  struct CandidateInfo {
    std::string address;
    uint16_t port = 0;
    std::string type;
  };

  // --- negotiation (connection_negotiation.cpp) ---
  bool InTurn(GstElement* webrtc, bool local, bool offer);
  int MakeDescription(bool offer, rtc::SessionDescription& description);
  bool PrepareOfferTracks(std::string* error);
  void MatchOfferedTracks(const SdpView& offer);
  void ApplyNegotiatedLocked(const SdpView& view, bool local);  // mu_ held
  void ApplyDirections();
  // connection_directions.cpp: our description as the far end gets it, and the far end's as webrtcbin
  // gets it (see held_inactive_).
  std::string WireDescription(const std::string& made, bool offer);                              // mu_ held
  std::string DescriptionForWebrtc(const SdpView& remote, const std::string& text, bool offer);  // mu_ held
  std::string RemoteTrackIdOf(const std::string& mid) const;
  void AnnounceRemoteTracks(const SdpView& remote);           // mu_ held
  std::string MidFor(const std::string& track_id);            // mu_ held
  std::string KnownMidOf(const std::string& track_id) const;  // mu_ held
  bool AddReceiveTransceiver(const std::shared_ptr<ExpectedTrack>& expected);
  bool AnswerToReceive(const SdpMedia& offered);
  // A new reference to webrtcbin, or null once the connection closed.
  GstElement* RefWebrtc();
  // A receive-only transceiver with these codec preferences (the caps are taken); null on failure.
  GstWebRTCRTPTransceiver* AddReceiver(GstCaps* caps, bool video);
  void SetRepairOptions(GstWebRTCRTPTransceiver* transceiver, bool video);
  std::string WithConfiguredProfiles(const std::string& offer) const;
  GstWebRTCSessionDescription* WithRetransmissionForEachCodec(GstWebRTCSessionDescription* made);
  bool WaitForIceServers(int64_t timeout_ms);
  void WaitForGathering();
  std::string WithExternalCandidate(const std::string& sdp);
  void AddResolvedServer(const rtc::IceServerInfo& server, const std::string& ip);

  // --- media (connection_media.cpp) ---
  // abs_send_time_id, transport_cc_id: the ids of the send-time and transport-wide sequence number
  // extensions the section negotiates (0: none); a video track writes send times and asks for REMB.
  std::shared_ptr<SendTrack> BuildSendTrack(const rtc::TrackInfo& info, int payload_type, int ntp_id,
                                            const std::string& mid, int codec, std::string* error,
                                            int abs_send_time_id = 0, int transport_cc_id = 0);
  void BuildReceiveChain(GstPad* pad, const std::string& mid, uint32_t ssrc, const GstStructure* caps);
  void AdmitFrom(const SdpView& remote);  // the sources and payload types the far end announced
  // Whether the packet goes on; held packets that go on ahead of it are added to *release (referenced).
  bool AdmitPacket(GstBuffer* buffer, int64_t now_ms, std::vector<GstBuffer*>* release);
  void RequestKeyFrameOfNewSource(uint32_t ssrc, int payload_type);  // on the callback thread
  void ScheduleDelivery();
  bool RemoteTrackOff(const std::string& mid) const;  // mu_ held

  // --- state (connection.cpp) ---
  void SetState(int state);  // mu_ held
  void Tick();
  // Each tick: the send-side estimate to the video encoders, and to the owner when it moved.
  void ApplySendEstimate();
  void UpdateState();                       // mu_ held
  bool QuietFarEnd(int64_t now);            // mu_ held
  bool ChannelsOpening(int64_t now) const;  // mu_ held
  bool TransportUp() const;                 // mu_ held
  uint64_t MaxMessageBytes();               // the largest data-channel message the far end takes
  static constexpr int64_t kChannelOpenWaitMs = 3000;
  void ReportSelectedPair();
  void Emit(std::function<void()> fn);  // queues a report for the callback thread; mu_ held or not
  void UnblockSctp();
  void QuietSctp();  // UnblockSctp, then no more input to the SCTP decoder
  void OpenKeepaliveChannel();
  void SendKeepalive();

  // --- identity and end (connection_end.cpp) ---
  static constexpr int kIdentityUnknown = 0, kIdentityVerified = 1, kIdentityRefused = 2;
  void CheckIdentityNow();  // the far end's certificate as the DTLS decoders hold it
  void EndLocked();         // mu_ held: the connection failed; its transport ends apart
  void StartEndLocked();    // mu_ held: EndTransport on end_thread_
  void EndTransport();      // the far end told, the TURN allocations given back (once)
  void SendCloseNotify(GstElement* pipeline);
  void ReleaseIceServers(GstElement* webrtc);

  // --- repair of lost packets (connection_repair.cpp) ---
  struct JitterBufferWatch {
    GstElement* element = nullptr;  // referenced; released at Close
    std::mutex mu;                  // the policy: the streaming thread's packets, the callback thread's ticks
    RepairWaitPolicy policy;
    RetransmissionBudget budget;     // under mu too
    std::atomic<uint32_t> ssrc{0};   // of the packets it takes (0: none came yet)
    std::atomic<int> clock_khz{0};   // its stream's RTP clock rate (0: not known yet)
    RepairWait applied;              // the callback thread's
    unsigned logged_latency_ms = 0;  // the wait last logged (0: the loss was not, or is over)
    uint64_t logged_refused = 0;     // the requests held back when last logged
    int64_t refused_logged_ms = 0;
  };
  void WatchJitterBuffer(GstElement* element);
  // Each packet on its way into a jitter buffer (the streaming thread): to its watch's policy.
  static void NoteJitterBufferPackets(GstPadProbeInfo* info, JitterBufferWatch* watch);
  // Each retransmission request a jitter buffer sends (the streaming thread): whether its budget lets
  // it go.
  static bool AllowRetransmissionRequest(GstEvent* event, JitterBufferWatch* watch);
  // Each tick: every jitter buffer's wait, and its stream's pictures' delay, from its packets.
  void AdaptRepairWait();
  void ReleaseJitterBuffers();
  // --- statistics (connection_stats.cpp) ---
  void RequestStats(std::function<void(const NetStats&)> done);
  double AskedAgainLocked(const NetStats& net, LossWindow* window);  // mu_ held

  const rtc::Configuration config_;
  rtc::PeerConnectionObserver* const observer_;
  rtc::Receiver* const receiver_;
  std::shared_ptr<MediaSession> media_;
  CallbackThread callbacks_;

  std::atomic<bool> closed_{false};
  std::atomic<bool> ended_{false};             // failed: nothing more in or out
  std::atomic<bool> transport_ended_{false};   // EndTransport ran or runs
  std::atomic<bool> farewell_pending_{false};  // EndTransport waits for the far end to be heard
  std::atomic<int> identity_{kIdentityUnknown};
  std::atomic<uint64_t> tx_packets_{0};
  std::thread end_thread_;  // ends the transport of a failed connection; joined by Close
  std::atomic<int64_t> last_rx_ms_{0};
  std::atomic<uint64_t> rx_bytes_{0}, tx_bytes_{0};  // everything the ICE transport carried
  std::atomic<bool> delivery_pending_{false};
  std::atomic<uint64_t> max_message_bytes_{0};
  RtpAdmission admission_;
  SsrcGate ssrc_gate_;
  std::atomic<int64_t> last_heartbeat_ms_{0};
  std::atomic<int64_t> heartbeat_rtt_us_{0};
  std::atomic<bool> sending_heartbeat_{false};  // while a heartbeat is pushed past the SCTP probe
  std::mutex srtp_check_mu_;
  std::map<GstElement*, std::shared_ptr<const SrtpAuthCheck>>
      srtp_checks_;  // by SRTP decoder (not referenced)
  // REMB from this side's estimate, for a far end that asks for it (its own lock).
  const std::shared_ptr<RembFeedback> remb_ = std::make_shared<RembFeedback>();
  // The estimate for what this side sends, from what the far end reports (its own lock).
  const std::shared_ptr<SendFeedback> send_feedback_ = std::make_shared<SendFeedback>();

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* sctpenc_ = nullptr;  // referenced; webrtcbin's SCTP encoder, flushed on close
  GstElement* sctpdec_ = nullptr;  // referenced; webrtcbin's SCTP decoder, its input stopped on close
  GSource* bus_source_ = nullptr;

  std::mutex ops_mu_;  // one negotiation step at a time
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SendTrack>> send_tracks_;  // by track id
  std::map<std::string, rtc::TrackInfo> local_tracks_;             // as the owner registered them
  std::map<std::string, int> local_direction_;
  std::set<std::string> muted_;
  std::map<std::string, std::shared_ptr<ExpectedTrack>> expected_;  // remote tracks to offer to receive
  std::set<std::string> remote_off_;                                // remote track ids switched off here
  std::vector<std::shared_ptr<RecvTrack>> recv_tracks_;
  std::vector<GstWebRTCRTPTransceiver*> answer_receivers_;  // referenced; receive-only sections we answered
  GstWebRTCDataChannel* keepalive_channel_ = nullptr;       // referenced; see OpenKeepaliveChannel
  int64_t last_keepalive_ms_ = 0;
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  uint64_t refused_channels_ = 0;                  // far-end channels beyond the limit, closed again
  std::atomic<bool> channel_flood_{false};         // the far end went on opening channels: taken as hostile
  std::atomic<bool> sctp_streams_stopped_{false};  // the SCTP decoder's input stopped at its stream bound
  uint64_t remote_candidates_ = 0;   // the far end's candidates given one at a time, this ICE session
  uint64_t refused_candidates_ = 0;  // of them beyond the limit
  std::string candidates_ufrag_;     // the far end's ICE session they were counted for
  std::optional<SdpView> remote_view_;
  std::optional<SdpView> local_view_;
  // The fingerprints of each transport-carrying section of the far end's description, set before
  // webrtcbin takes the description: the handshake may complete before SetRemoteDescription returns.
  std::vector<std::vector<SdpFingerprint>> remote_fingerprints_;
  std::string peer_pem_;     // the far end's certificate, once it matched
  std::string pending_pem_;  // the far end's certificate, come before its description
  bool negotiated_once_ = false;
  std::vector<std::string> early_candidates_;
  std::vector<std::string> local_candidates_;
  std::vector<CandidateInfo> local_candidate_info_;
  std::vector<rtc::IceServerInfo> ice_servers_;
  int pending_lookups_ = 0;
  std::condition_variable lookups_cv_;
  std::set<uint32_t> announced_ssrcs_;
  std::map<std::string, std::string> mids_;  // track id -> mid of the section this side offered
  // A section switched off (inactive) goes inactive on the wire only: webrtcbin keeps its transceiver
  // at the last direction it had, since it refuses to take a negotiated section from inactive back to
  // an active direction. What it is handed of the far end's descriptions follows that direction, and
  // this side sends and delivers nothing on such a section (connection_directions.cpp).
  std::set<std::string> held_inactive_;     // mids this side switched off
  std::set<std::string> offered_inactive_;  // mids the far end's last offer made inactive
  std::map<std::string, std::string>
      webrtc_directions_;  // mid -> direction in webrtcbin's last local description
  unsigned next_mid_ = 0;
  rtc::PeerConnectionInterface::IceTypeCallback on_ice_type_;
  rtc::PeerConnectionInterface::CandidateCallback on_candidate_;
  std::optional<rtc::ExtCandidateAddr> external_;
  bool relay_only_ = false;

  int state_ = rtc::kConnectionNew;  // as last reported
  int webrtc_state_ = 0;             // webrtcbin's peer-connection state
  int gathering_state_ = 0;
  int64_t connecting_since_ms_ = 0;
  int64_t connected_at_ms_ = 0;
  int64_t webrtc_connected_ms_ = 0;  // when webrtcbin last reported connected
  // the liveness watch: the longest quiet spells of the far end in this and the last window
  int64_t gap_this_window_ms_ = 0, gap_prev_window_ms_ = 0, window_start_ms_ = 0;
  int64_t quiet_seen_rx_ms_ = 0, quiet_at_tick_ms_ = 0;
  bool silence_failed_ = false;
  bool dtls_ended_ = false;  // the far end's close_notify came
  bool timed_out_ = false;
  int64_t last_candidate_ms_ = 0;
  struct SelectedPair {
    std::string local_type, local_ip, remote_ip;
    uint16_t local_port = 0, remote_port = 0;
    int receive_buffer = -1;
  };
  std::optional<SelectedPair> selected_;  // the ICE agent's choice

  struct Totals {
    uint64_t send_messages = 0, send_bytes = 0, recv_messages = 0, recv_bytes = 0, send_blocked = 0;
    uint64_t last_send_messages = 0, last_send_bytes = 0, last_recv_messages = 0, last_recv_bytes = 0;
    int64_t last_ms = 0;
  };
  Totals totals_;
  // The loss of each received stream since the last GetStats and GetTransportStats (by ssrc).
  std::map<uint32_t, LossWindow> track_loss_, transport_loss_;
  LossWindow track_sent_loss_, transport_sent_loss_;  // what the far end asked to have sent again
  RequestedPackets requested_;
  std::vector<std::shared_ptr<JitterBufferWatch>> jitter_buffers_;
  bool above_threshold_ = false;
};

}  // namespace nodrix
