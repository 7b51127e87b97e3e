// A connection's life: its pipeline and webrtcbin, its callback thread, its state (from
// webrtcbin's peer-connection state, the connect timeout and the liveness watch) and its close.
#include "webrtc/connection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "log.h"
#include "net_util.h"
#include "webrtc/connection_feedback.h"
#include "webrtc/connection_parts.h"
#include "webrtc/gst_runtime.h"
#include "webrtc/gst_signals.h"
#include "webrtc/joined_task_pool.h"

#define CLOG(level, stream_expr) NLOG_AT(level, config_.log_severity, this, stream_expr)

namespace nodrix {
namespace {

constexpr int kTickMs = 200;
// Jitter-buffer latency of received RTP, in ms: in-order packets pass at once; a missing one is
// waited for (its retransmission) at most this long before the frame goes on without it. The last
// packet of a frame is missed only when the next frame's first packet comes, a frame interval
// (33 to 50 ms) later; the wait covers that, the NACK, the retransmission behind the sender's
// pacing and a retry on a short path, so that a lost packet seldom costs a key frame. Once packets
// are lost, each jitter buffer's wait follows the repair time it measures (connection_repair.cpp).
constexpr unsigned kJitterLatencyMs = RepairWaitPolicy::kBaseLatencyMs;
// The liveness watch: a connected far end sends RTCP at least every second or so (we ask our own
// RTP sessions for one report a second). Quiet for longer than a few of its usual gaps means it
// is gone; quiet for kFailAfterQuietMs more means the connection failed.
constexpr int64_t kMinQuietMs = 3000;
constexpr int64_t kMaxQuietMs = 8000;
constexpr int64_t kFailAfterQuietMs = 3000;
constexpr int64_t kQuietWindowMs = 20000;
constexpr uint64_t kRtcpIntervalNs = 1000000000ull;
// The RTCP bandwidth the RTP session schedules with, in bytes per second. Feedback (NACK, PLI) goes
// out at once unless an early packet went out less than one scheduling interval (about the mean
// RTCP packet size * 2 / this) before; it then waits for the next regular packet, which regular
// reports once a second make up to a second away. At the default 5 % of a 1 Mbit/s stream the
// interval is some 50 ms, so that a second loss within it was asked for too late for the jitter
// buffer and key-frame requests waited; at this rate it is a few ms. Regular reports stay at one a
// second (rtcp-min-interval): only feedback goes out more often, and only when there is some.
constexpr double kRtcpBytesPerSecond = 50000.0;
constexpr int kKeepaliveStream = 1023;
constexpr int64_t kKeepaliveMs = 1000;

const char* StateName(int s) {
  switch (s) {
    case rtc::kConnectionNew:
      return "new";
    case rtc::kConnectionConnecting:
      return "connecting";
    case rtc::kConnectionConnected:
      return "connected";
    case rtc::kConnectionDisconnected:
      return "disconnected";
    case rtc::kConnectionFailed:
      return "failed";
  }
  return "?";
}

}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

GstCaps* NtpCaps() {
  static GstStaticCaps caps = GST_STATIC_CAPS("timestamp/x-ntp");
  return gst_static_caps_get(&caps);
}

Connection::Connection(const rtc::Configuration& config, rtc::PeerConnectionObserver* observer,
                       rtc::Receiver* receiver)
    : config_(config),
      observer_(observer),
      receiver_(receiver),
      media_(std::make_shared<MediaSession>(this, observer, receiver, config.log_severity)) {
  for (const auto& option : config.options) {
    if (option == "ice-transport-policy=relay") relay_only_ = true;
  }
}

Connection::~Connection() { Close(); }

bool Connection::Start() {
  std::string error;
  if (!gst::Ensure(&error)) {
    CLOG(kError, "connection not created: " << error);
    return false;
  }
  if (config_.max_port != 0 && config_.min_port > config_.max_port) {
    CLOG(kError, "port range refused, min_port:" << config_.min_port << " max_port:" << config_.max_port);
    return false;
  }
  std::vector<std::string> addresses;
  for (const auto& a : config_.transport_addresses) {
    in_addr tmp{};
    if (inet_pton(AF_INET, a.ip.c_str(), &tmp) != 1) continue;
    // The wildcard address stands for every address of the machine.
    for (const auto& ip : tmp.s_addr == INADDR_ANY ? LocalIpv4Addresses() : std::vector<std::string>{a.ip}) {
      if (std::find(addresses.begin(), addresses.end(), ip) == addresses.end()) addresses.push_back(ip);
    }
  }
  if (addresses.empty()) addresses = LocalIpv4Addresses();
  if (config_.max_port != 0 &&
      !UdpPortFree(addresses.front(), config_.min_port ? config_.min_port : 1, config_.max_port)) {
    CLOG(kError, "connection not created: no free port in range "
                     << config_.min_port << "-" << config_.max_port << " on " << addresses.front());
    return false;
  }

  pipeline_ = gst_pipeline_new(nullptr);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline_ || !webrtc_) {
    CLOG(kError, "connection not created: no webrtcbin");
    if (webrtc_) gst_object_unref(webrtc_);
    webrtc_ = nullptr;
    return false;
  }
  gst_object_ref(webrtc_);
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", kJitterLatencyMs,
               "ice-transport-policy",
               relay_only_ ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (ice) {
    // Host candidates on UDP only, inside the port range.
    // A range from 0 starts at 1: libnice takes a minimum of 0 as no range at all.
    const guint min_port = config_.max_port ? std::max<guint>(1, config_.min_port) : 0;
    const guint max_port = config_.max_port ? config_.max_port : 65535;
    g_object_set(ice, "min-rtp-port", min_port, "max-rtp-port", max_port, "ice-tcp", FALSE, nullptr);
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      // Keep-alives are checks that must be answered. (Consent freshness is fixed when webrtcbin
      // makes the agent, and it makes it without; the liveness watch covers a silent far end.)
      g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, "keepalive-conncheck", TRUE, nullptr);
      g_object_unref(agent);
    }
    for (const auto& ip : addresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", ip.c_str(), &added);
    }
  }
  auto self = shared_from_this();
  if (ice) {
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      WatchSelectedPair(agent, self);
      g_object_unref(agent);
    }
    gst_object_unref(ice);
  }
  ConnectWebrtcSignals(pipeline_, webrtc_, self);
  GstBus* bus = gst_element_get_bus(pipeline_);
  gst::JoinStreamingThreads(bus);
  bus_source_ = WatchBus(bus, self);
  gst_object_unref(bus);
  callbacks_.Start(kTickMs, [this] { Tick(); });
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    CLOG(kError, "connection not created: the pipeline did not start");
    Close();
    return false;
  }
  OpenKeepaliveChannel();
  std::string ips;
  for (const auto& ip : addresses) ips += ip + " ";
  CLOG(kInfo, "connection created, name:"
                  << config_.name << " addresses: " << ips << "ports:" << config_.min_port << "-"
                  << config_.max_port << " codecs:" << config_.codecs.size() << " setup kind:"
                  << config_.setup_kind << " turn:" << static_cast<int>(config_.turn_enabled)
                  << (relay_only_ ? " relay only" : "") << " nack:" << static_cast<int>(config_.enable_nack)
                  << "/" << config_.nack_history << " jitter buffer:" << kJitterLatencyMs << " ms");
  return true;
}

void Connection::Close() {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::thread end_thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_.exchange(true)) return;
    ended_ = true;
    CLOG(kInfo, "close, state:" << state_ << " refused from the far end: candidates " << refused_candidates_
                                << ", data channels " << refused_channels_);
    end_thread.swap(end_thread_);
  }
  lookups_cv_.notify_all();
  callbacks_.Stop();
  media_->Stop();
  if (end_thread.joinable()) end_thread.join();
  EndTransport();
  {
    std::lock_guard<std::mutex> lock(mu_);
    pipeline = pipeline_;
    webrtc = webrtc_;
    pipeline_ = nullptr;
    webrtc_ = nullptr;
  }
  QuietSctp();
  if (bus_source_) {
    g_source_destroy(bus_source_);
    g_source_unref(bus_source_);
    bus_source_ = nullptr;
  }
  if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
  // Nothing of GStreamer's runs for this connection any more: release what we referenced.
  ReleaseJitterBuffers();
  std::map<std::string, std::shared_ptr<SendTrack>> sends;
  std::vector<std::shared_ptr<RecvTrack>> recvs;
  std::map<std::string, std::shared_ptr<ExpectedTrack>> expected;
  std::map<std::string, std::shared_ptr<Channel>> channels;
  std::vector<GstWebRTCRTPTransceiver*> receivers;
  GstWebRTCDataChannel* keepalive = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    receivers.swap(answer_receivers_);
    std::swap(keepalive, keepalive_channel_);
    sends.swap(send_tracks_);
    recvs.swap(recv_tracks_);
    expected.swap(expected_);
    channels.swap(channels_);
  }
  for (auto& kv : sends) {
    SendTrack& t = *kv.second;
    if (t.appsrc) gst_object_unref(t.appsrc);
    if (t.payloader) gst_object_unref(t.payloader);
    if (t.webrtc_pad) gst_object_unref(t.webrtc_pad);
    if (t.transceiver) gst_object_unref(t.transceiver);
    t.appsrc = t.payloader = nullptr;
    t.webrtc_pad = nullptr;
    t.transceiver = nullptr;
  }
  for (auto& r : recvs) {
    if (r->appsink) gst_object_unref(r->appsink);
    if (r->depay_sink) gst_object_unref(r->depay_sink);
    r->appsink = nullptr;
    r->depay_sink = nullptr;
  }
  for (auto* t : receivers) gst_object_unref(t);
  if (keepalive) gst_object_unref(keepalive);
  for (auto& kv : expected) {
    if (kv.second->transceiver) gst_object_unref(kv.second->transceiver);
    kv.second->transceiver = nullptr;
  }
  for (auto& kv : channels) {
    Channel& ch = *kv.second;
    if (ch.local) gst_object_unref(ch.local);
    for (auto* r : ch.remote) gst_object_unref(r);
    ch.local = nullptr;
    ch.remote.clear();
  }
  if (webrtc) gst_object_unref(webrtc);
  if (pipeline) gst_object_unref(pipeline);
}

// GStreamer 1.22's SCTP encoder waits, for as long as the association lives, while a message
// does not fit the send buffer (a far end that stopped reading) and lets other channels' messages
// wait their turn behind it; going to NULL does not wake either. A flush does.
void Connection::UnblockSctp() {
  GstElement* sctpenc = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::swap(sctpenc, sctpenc_);
  }
  if (!sctpenc) return;
  GstIterator* it = gst_element_iterate_sink_pads(sctpenc);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    gst_pad_send_event(GST_PAD(g_value_get_object(&item)), gst_event_new_flush_start());
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  gst_object_unref(sctpenc);
}

// Before the pipeline goes down, the SCTP decoder gets no more packets: a packet on a stream it
// has no source pad for makes one and starts its thread, and one made while the decoder is going
// from PAUSED to READY (after it stopped its pads' threads, while webrtcbin links the new pad) is
// left running without its element, which crashes it or makes it use freed memory.
void Connection::QuietSctp() {
  UnblockSctp();
  GstElement* sctpdec = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::swap(sctpdec, sctpdec_);
  }
  if (!sctpdec) return;
  StopSctpInput(sctpdec);
  gst_object_unref(sctpdec);
}

void Connection::Emit(std::function<void()> fn) {
  if (closed_.load()) return;
  callbacks_.Post(std::move(fn));
}

void Connection::Post(std::function<void()> fn) { Emit(std::move(fn)); }

void Connection::SetState(int state) {
  if (state == state_) return;
  CLOG(kInfo, "connection state " << StateName(state_) << " -> " << StateName(state));
  state_ = state;
  if (state == rtc::kConnectionConnected && connected_at_ms_ == 0) connected_at_ms_ = NowMs();
  if (state == rtc::kConnectionFailed) EndLocked();
  Emit([this, state] { observer_->OnConnectionStateChange(state); });
}

void Connection::OnWebrtcStateChanged(GstElement* webrtc) {
  GstWebRTCPeerConnectionState pc_state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  GstWebRTCICEConnectionState ice_state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &pc_state, "ice-connection-state", &ice_state, nullptr);
  bool report_pair = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    CLOG(kInfo, "webrtc state " << static_cast<int>(pc_state) << " ice " << static_cast<int>(ice_state));
    const int before = webrtc_state_;
    webrtc_state_ = static_cast<int>(pc_state);
    if (webrtc_state_ == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && before != webrtc_state_) {
      report_pair = true;
      const int64_t now = NowMs();
      last_rx_ms_.store(now);
      quiet_seen_rx_ms_ = now;
      window_start_ms_ = now;
      webrtc_connected_ms_ = now;
    }
    UpdateState();
  }
  if (report_pair) {
    CheckIdentityNow();
    ReportSelectedPair();
  }
}

void Connection::OnGatheringChanged(GstElement* webrtc) {
  GstWebRTCICEGatheringState g = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &g, nullptr);
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || static_cast<int>(g) == gathering_state_) return;
  gathering_state_ = static_cast<int>(g);
  const int value = gathering_state_;
  Emit([this, value] { observer_->OnIceGatheringChange(value); });
}

void Connection::OnLocalCandidate(unsigned, const std::string& candidate) {
  CandidateView view;
  std::string normalized, error;
  if (!ParseCandidate(candidate, &view, &normalized, &error)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  local_candidates_.push_back(normalized);
  local_candidate_info_.push_back({view.address, view.port, view.type});
  last_candidate_ms_ = NowMs();
  CLOG(kInfo, "local candidate " << view.type << " " << view.address << ":" << view.port);
  if (auto cb = on_candidate_) Emit([cb, normalized] { cb(normalized); });
}

std::vector<std::string> Connection::LocalCandidates() const {
  std::lock_guard<std::mutex> lock(mu_);
  return local_candidates_;
}

void Connection::OnElementAdded(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  const std::string name = GST_OBJECT_NAME(factory);
  NLOG_AT(kDebug, config_.log_severity, this, "element " << name << " " << GST_OBJECT_NAME(element));
  if (name == "nicesrc") {
    WatchReceivedPackets(element, shared_from_this());
  } else if (name == "nicesink") {
    WatchSentPackets(element, shared_from_this());
  } else if (name == "dtlsdec") {
    WatchPeerCertificate(element, shared_from_this());
  } else if (name == "dtlsenc") {
    WatchDtlsEnd(element, shared_from_this());
  } else if (name == "srtpenc") {
    HoldOutgoing(element, true, shared_from_this());  // RTP and RTCP, encrypted
  } else if (name == "sctpenc") {
    CarryEmptyMessages(element);
    HoldOutgoing(element, false, shared_from_this());  // data channel messages
    MeasureSctpRoundTrip(element, true, shared_from_this());
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_ && !sctpenc_) sctpenc_ = GST_ELEMENT(gst_object_ref(element));
  } else if (name == "sctpdec") {
    BoundSctpStreams(element, shared_from_this());
    MeasureSctpRoundTrip(element, false, shared_from_this());
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_ && !sctpdec_) sctpdec_ = GST_ELEMENT(gst_object_ref(element));
  } else if (name == "rtpsession") {
    // One report a second (the far end's liveness watch counts on it); packets are timed by
    // their buffer time, so the first ones do not wait for the pipeline's latency; a new sender's
    // first packet goes on at once (the streams come from a negotiated, encrypted transport).
    g_object_set(element, "rtcp-min-interval", static_cast<guint64>(kRtcpIntervalNs), "rtcp-fraction",
                 kRtcpBytesPerSecond, "rtcp-sync-send-time", FALSE, "probation", 0u, nullptr);
    RembFeedback::WatchSession(element, remb_);
    SendFeedback::WatchSession(element, send_feedback_);
    ScheduleTransportCc(element);
  } else if (name == "srtpdec") {
    WatchEncryptedPackets(element, shared_from_this());
    WatchReceivedRtp(element, shared_from_this());
    RembFeedback::WatchDecoder(element, remb_);
  } else if (name == "rtpjitterbuffer") {
    // Retransmissions are asked for gaps only: a sender that pauses (an application that pushes
    // frames when it has them) must not have its next packet written off as lost. A new source's
    // packets go on once two of them came in order, not after a whole latency (a sender that
    // restarts on a new ssrc would have its first picture held that long).
    g_object_set(element, "rtx-next-seqnum", FALSE, "faststart-min-packets", 2u, nullptr);
    WatchJitterBuffer(element);
  } else if (name == "rtprtxsend") {
    // The retransmission history: nack_history seconds of sent packets.
    const int seconds = std::clamp(config_.nack_history, 1, 10);
    g_object_set(element, "max-size-time", static_cast<guint>(seconds * 1000), "max-size-packets", 0u,
                 nullptr);
    WatchRetransmissionRequests(element, shared_from_this());
  }
}

void Connection::OnPipelineMessage(void* data) {
  auto* message = static_cast<GstMessage*>(data);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
    // Chains added while playing (webrtcbin's transports, our send chains) change the pipeline's
    // latency; until it is distributed again the RTP session cannot time what it sends.
    GstElement* pipeline = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || !pipeline_) return;
      pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
    }
    gst_bin_recalculate_latency(GST_BIN(pipeline));
    gst_object_unref(pipeline);
    return;
  }
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR && GST_MESSAGE_TYPE(message) != GST_MESSAGE_WARNING)
    return;
  GError* error = nullptr;
  gchar* debug = nullptr;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    gst_message_parse_error(message, &error, &debug);
    const std::string source = GST_OBJECT_NAME(GST_MESSAGE_SRC(message));
    if (source.rfind("sctpenc", 0) == 0 && debug && strstr(debug, "association went into error state")) {
      // The far end aborted the association (as it does when it closes) or stopped answering: the
      // connection's state tells which; the data channels end either way.
      CLOG(kWarning, "data channels ended: the far end ended the SCTP association or stopped answering");
    } else if (ended_) {
      CLOG(kInfo, "pipeline error from " << source
                                         << " after the connection ended: " << (error ? error->message : ""));
    } else {
      CLOG(kError, "pipeline error from " << source << ": " << (error ? error->message : "") << " ("
                                          << (debug ? debug : "") << ")");
    }
  } else {
    gst_message_parse_warning(message, &error, &debug);
    CLOG(kWarning, "pipeline warning from " << GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) << ": "
                                            << (error ? error->message : ""));
  }
  g_clear_error(&error);
  g_free(debug);
}

void Connection::Tick() {
  SendKeepalive();
  AdaptRepairWait();
  ApplySendEstimate();
  std::lock_guard<std::mutex> lock(mu_);
  UpdateState();
}

// A data channel at a stream id no in-band channel takes (ids are handed out from 0 up), made
// "negotiated" so that nothing is announced to the far end. Every offer then has a data section
// (so that even an offer without tracks or channels sets up a transport), and once a second a
// byte goes out on it: the far end's SCTP acknowledges it whatever it makes of the stream, so a
// connection without RTP hears from a living far end at least as often (the liveness watch).
void Connection::OpenKeepaliveChannel() {
  GstStructure* options =
      gst_structure_new("options", "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, kKeepaliveStream,
                        "ordered", G_TYPE_BOOLEAN, FALSE, "max-retransmits", G_TYPE_INT, 0, nullptr);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", "nodrix-keepalive", options, &channel);
  gst_structure_free(options);
  std::lock_guard<std::mutex> lock(mu_);
  if (!channel)
    CLOG(kWarning, "no keep-alive channel: a silent far end of a connection without RTP goes unnoticed");
  keepalive_channel_ = channel;
}

void Connection::SendKeepalive() {
  GstWebRTCDataChannel* channel = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t now = NowMs();
    if (closed_ || !keepalive_channel_ || webrtc_state_ != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED ||
        now - last_keepalive_ms_ < kKeepaliveMs) {
      return;
    }
    last_keepalive_ms_ = now;
    channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(keepalive_channel_));
  }
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    static const uint8_t kByte = 0;
    GBytes* bytes = g_bytes_new_static(&kByte, 1);
    gst_webrtc_data_channel_send_data_full(channel, bytes, nullptr);
    g_bytes_unref(bytes);
  }
  gst_object_unref(channel);
}

// mu_ held. Runs on every tick and whenever webrtcbin's state changes.
void Connection::UpdateState() {
  if (closed_) return;
  const int64_t now = NowMs();
  int want = state_;
  switch (webrtc_state_) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      want = connecting_since_ms_ ? rtc::kConnectionConnecting : rtc::kConnectionNew;
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      want = rtc::kConnectionConnecting;
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      if (identity_ != kIdentityVerified) {
        want = rtc::kConnectionConnecting;  // connected once the far end's certificate is checked
      } else if (state_ != rtc::kConnectionConnected && state_ != rtc::kConnectionDisconnected &&
                 ChannelsOpening(now)) {
        want = rtc::kConnectionConnecting;  // connected once our data channels carry messages
      } else {
        want = QuietFarEnd(now) ? rtc::kConnectionDisconnected : rtc::kConnectionConnected;
      }
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      want = rtc::kConnectionDisconnected;
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      want = rtc::kConnectionFailed;
      break;
    default:
      break;  // closed: nothing more to report
  }
  if (!connected_at_ms_ && connecting_since_ms_ && want != rtc::kConnectionConnected &&
      state_ != rtc::kConnectionFailed && now - connecting_since_ms_ > config_.connect_timeout_ms &&
      !timed_out_) {
    CLOG(kWarning, "not connected within " << config_.connect_timeout_ms << " ms");
    timed_out_ = true;
  }
  if ((timed_out_ && !connected_at_ms_) || silence_failed_ || dtls_ended_ || identity_ == kIdentityRefused ||
      channel_flood_) {
    want = rtc::kConnectionFailed;
  }
  // A failed connection stays failed: its owner builds a new one.
  if (state_ == rtc::kConnectionFailed) want = rtc::kConnectionFailed;
  SetState(want);
}

// mu_ held. Whether the far end of a connected connection has been quiet for too long; sets
// silence_failed_ when it has been quiet for longer still.
bool Connection::QuietFarEnd(int64_t now) {
  // The far end is heard regularly on connections that carry RTP (its RTCP) or data (the SCTP
  // acknowledgements of our keep-alive).
  bool regular = false;
  if (remote_view_) {
    for (const auto& m : remote_view_->media) regular = regular || !m.rejected;
  }
  if (!regular) return false;
  const int64_t last = last_rx_ms_.load();
  if (last != quiet_seen_rx_ms_) {
    // A quiet spell ended: it lasted at least as long as the last tick saw.
    gap_this_window_ms_ = std::max(gap_this_window_ms_, quiet_at_tick_ms_);
    quiet_seen_rx_ms_ = last;
  }
  if (now - window_start_ms_ > kQuietWindowMs) {
    gap_prev_window_ms_ = gap_this_window_ms_;
    gap_this_window_ms_ = 0;
    window_start_ms_ = now;
  }
  const int64_t quiet = now - last;
  quiet_at_tick_ms_ = quiet;
  const int64_t usual = std::max<int64_t>({1000, gap_prev_window_ms_, gap_this_window_ms_});
  const int64_t limit = std::clamp<int64_t>(usual * 5 / 2, kMinQuietMs, kMaxQuietMs);
  if (quiet <= limit) return false;
  if (state_ == rtc::kConnectionConnected)
    CLOG(kWarning, "nothing heard from the far end for " << quiet << " ms");
  if (quiet > limit + kFailAfterQuietMs && !silence_failed_) {
    CLOG(kWarning, "far end silent for " << quiet << " ms: connection failed");
    silence_failed_ = true;
  }
  return true;
}

void Connection::OnSelectedPair(const std::string& local_type, const std::string& local_ip,
                                uint16_t local_port, const std::string& remote_ip, uint16_t remote_port,
                                int receive_buffer) {
  bool connected = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    selected_ = SelectedPair{local_type, local_ip, remote_ip, local_port, remote_port, receive_buffer};
    connected = webrtc_state_ == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
  }
  if (connected) ReportSelectedPair();  // a new choice on a working connection
}

void Connection::ReportSelectedPair() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || !selected_) return;
  const SelectedPair pair = *selected_;
  rtc::IceType type = rtc::IceType::kHost;
  if (pair.local_type == "srflx") type = rtc::IceType::kServerReflexive;
  if (pair.local_type == "prflx") type = rtc::IceType::kPeerReflexive;
  if (pair.local_type == "relay") type = rtc::IceType::kRelay;
  rtc::LocalAddress address;
  address.type = 1;
  address.ip = pair.local_ip;
  address.port = pair.local_port;
  CLOG(kInfo,
       "selected pair " << pair.local_type << " " << pair.local_ip << ":" << pair.local_port << " -> "
                        << pair.remote_ip << ":" << pair.remote_port
                        << (pair.receive_buffer > 0
                                ? ", receive buffer " + std::to_string(pair.receive_buffer / 1024) + " KiB"
                                : std::string()));
  auto on_type = on_ice_type_;
  Emit([this, on_type, type, address] {
    observer_->OnLocalAddressChanged(address);
    if (on_type) on_type(type);
  });
}

}  // namespace nodrix
