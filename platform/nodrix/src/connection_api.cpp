// The operations a connection offers its owner: negotiation, candidates, data channels,
// tracks and statistics. They run on the caller's thread and never call back into it; every
// report goes out through the network thread.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "connection.h"
#include "log.h"
#include "net_util.h"

// Turns calls from the owner's threads into changes of the shared connection state, and leaves
// socket work and callbacks to the network thread. Methods take mu_, check the request against the
// role, descriptions and link state, then change members, queue frames or queue callbacks with
// Emit. An offerer calls CreateOffer and then passes the answer to SetRemoteDescription; an
// answerer calls SetRemoteDescription with the offer before CreateAnswer. Tracks and channels
// registered beforehand enter the description through BuildDescription, and later changes wait for
// the next one. mu_ is not recursive, so the private helpers here expect it to be held and never
// lock it.
#define CLOG(level, stream_expr) NLOG_AT(level, config_.log_severity, this, stream_expr)

namespace nodrix {
namespace {

// The test against this limit comes before a message is appended, so the queue may pass it by one
// message and its framing.
constexpr size_t kHardSendLimit = 64u * 1024 * 1024;  // queued bytes beyond which sends are refused

// Zero counts as a set value and only a negative one falls back to the channel: Pick(0, 3) gives
// 0, while Pick(-1, 3) gives 3.
int32_t Pick(int32_t per_message, int32_t per_channel) {
  return per_message >= 0 ? per_message : per_channel;
}

}  // namespace

// Lists the local addresses in order and puts the external one last, with foundations counted from
// 1. With two local ips and an external address they are 1, 2 and 3. All carry local_token_, which
// the far end can match with the token of the description.
std::vector<Candidate> Connection::LocalCandidates() const {
  std::vector<Candidate> out;
  uint32_t foundation = 1;
  for (const auto& ip : local_ips_) {
    Candidate c;
    c.foundation = foundation++;
    c.ip = ip;
    c.udp_port = udp_port_;
    c.tcp_port = tcp_port_;
    c.token = local_token_;
    out.push_back(c);
  }
  // An external address is used only when it is a dotted IPv4 literal; a host name fails inet_pton
  // and is left out without an error. Its single port stands for both UDP and TCP, so a forwarding
  // rule in front of this host must cover both protocols on that port.
  if (external_ && !external_->ip.empty() && external_->port != 0) {
    in_addr tmp{};
    if (inet_pton(AF_INET, external_->ip.c_str(), &tmp) == 1) {
      Candidate c;
      c.foundation = foundation++;
      c.ip = external_->ip;
      c.udp_port = external_->port;
      c.tcp_port = external_->port;
      c.token = local_token_;
      out.push_back(c);
    }
  }
  return out;
}

// Takes a snapshot of the current tracks, channels and addresses. A later change to them does not
// alter a description already built, so the far end learns of it only from a new one.
Description Connection::BuildDescription(const char* type) const {
  Description d;
  d.type = type;
  d.token = local_token_;
  for (const auto& kv : local_tracks_) {
    // Only the direction decides whether a track is described. A muted track stays in, so muting
    // needs no new negotiation.
    if (kv.second.direction != rtc::kTrackInactive) d.tracks.push_back(kv.second.info);
  }
  d.codecs = config_.codecs;
  // Cutting the list keeps its front, so codecs placed early in the configuration survive when
  // there are more than kMaxCodecs.
  if (d.codecs.size() > kMaxCodecs) d.codecs.resize(kMaxCodecs);
  for (const auto& kv : channels_) {
    if (d.channels.size() >= kMaxChannels) break;
    d.channels.push_back(ChannelDescription{kv.first, kv.second.init});
  }
  d.candidates = LocalCandidates();
  return d;
}

// May be called again to renegotiate, because an offerer stays an offerer and an existing link is
// left alone. Once this side has accepted a remote offer it can no longer make one, which keeps it
// settled which end listens and which connects.
int Connection::CreateOffer(rtc::SessionDescription& description) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return rtc::kRtcErrorClosed;
  if (role_ == Role::kAnswerer) {
    CLOG(kError, "CreateOffer refused: this side answers the far end's offer");
    return rtc::kRtcErrorInvalidState;
  }
  role_ = Role::kOfferer;
  // Listening begins before the offer is handed out, so a far end that acts on it at once finds
  // the port open. The listening_ flag keeps a second offer from calling listen again, and no
  // listening is started while a link exists or is being set up.
  if (!listening_ && link_ == LinkState::kNone && listen_fd_ >= 0) {
    if (listen(listen_fd_, 8) != 0) {
      CLOG(kError, "listen failed: " << std::strerror(errno));
      return rtc::kRtcErrorIo;
    }
    listening_ = true;
    Wake();
  }
  // Kept as well as returned: SetRemoteDescription refuses an answer while local_desc_ is empty,
  // and the track methods use it to tell whether a change calls for renegotiation.
  local_desc_ = BuildDescription("offer");
  description.type = "offer";
  description.sdp = FormatDescription(*local_desc_);
  CLOG(kInfo, "offer created, tracks:" << local_desc_->tracks.size()
                                       << " channels:" << local_desc_->channels.size());
  return rtc::kRtcOk;
}

// Needs a remote offer accepted by SetRemoteDescription, which sets both the role and
// remote_desc_. It opens no socket and starts no state change, since accepting the offer has
// already done that.
int Connection::CreateAnswer(rtc::SessionDescription& description) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return rtc::kRtcErrorClosed;
  if (role_ != Role::kAnswerer || !remote_desc_) {
    CLOG(kError, "answer refused: no remote offer");
    return rtc::kRtcErrorInvalidState;
  }
  local_desc_ = BuildDescription("answer");
  description.type = "answer";
  description.sdp = FormatDescription(*local_desc_);
  CLOG(kInfo, "answer created, tracks:" << local_desc_->tracks.size());
  return rtc::kRtcOk;
}

// Parsing and the type check work on locals before mu_ is taken, so a malformed text costs the
// network thread no waiting. The refusals under the lock come before the role, remote_desc_ or the
// candidates are touched, so a refused description leaves the connection as it was.
int Connection::SetRemoteDescription(const rtc::SessionDescription& description) {
  Description d;
  std::string error;
  if (!ParseDescription(description.sdp, &d, &error)) {
    CLOG(kError, "remote description refused: " << error);
    return rtc::kRtcErrorParse;
  }
  // An empty type from the caller is accepted, and the type written in the text then decides.
  if (!description.type.empty() && description.type != d.type) {
    CLOG(kError, "remote description refused: type " << description.type << " but text says "
                                                      << d.type);
    return rtc::kRtcErrorInvalidArgument;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return rtc::kRtcErrorClosed;
  // The token identifies the far end's session. A repeated description with the same token is a
  // renegotiation and replaces the stored one; a different token would mix candidates of two
  // sessions.
  if (remote_desc_ && remote_desc_->token != d.token) {
    CLOG(kError, "remote description refused: it belongs to another session");
    return rtc::kRtcErrorInvalidState;
  }
  if (d.type == "offer") {
    if (role_ == Role::kOfferer) {
      CLOG(kError, "remote offer refused: this side made the offer");
      return rtc::kRtcErrorInvalidState;
    }
    role_ = Role::kAnswerer;
  } else {
    if (role_ != Role::kOfferer || !local_desc_) {
      CLOG(kError, "remote answer refused: no local offer");
      return rtc::kRtcErrorInvalidState;
    }
  }
  remote_desc_ = d;
  // The result is ignored on purpose of tolerance: candidates beyond kMaxCandidates are dropped
  // with a warning while the description itself still counts.
  for (const auto& c : d.candidates) AddRemoteCandidate(c);
  // These could not be checked when they arrived, as there was no token to compare with. Now those
  // that match join the list and the rest are dropped, and the clear below keeps them from being
  // looked at again on renegotiation.
  for (const auto& c : early_candidates_) {
    if (c.token == d.token) {
      AddRemoteCandidate(c);
    } else {
      CLOG(kWarning, "early candidate of another session dropped: " << c.ip);
    }
  }
  early_candidates_.clear();
  CLOG(kInfo, "remote " << d.type << " accepted, tracks:" << d.tracks.size()
                        << " channels:" << d.channels.size()
                        << " candidates:" << remote_candidates_.size());
  AnnounceRemoteTracks();
  // Only the first description starts the connecting clock. A renegotiation on a running
  // connection changes neither the state nor connecting_since_ms_.
  if (state_ == rtc::kConnectionNew) {
    connecting_since_ms_ = NowMs();
    SetState(rtc::kConnectionConnecting);
  }
  Wake();
  return rtc::kRtcOk;
}

// Needs remote_desc_ to be set. It reports the whole track list of the description, so after a
// renegotiation the observer hears again of tracks it already knows and must accept repeats.
void Connection::AnnounceRemoteTracks() {
  for (const auto& t : remote_desc_->tracks) {
    // If no codec entry fits, the observer still gets the track, with a CodecInfo in which only
    // the kind was filled in.
    rtc::CodecInfo codec;
    codec.kind = t.kind;
    for (const auto& c : remote_desc_->codecs) {
      // The first entry of the same kind wins, so the order in the far end's description matters.
      // A nonzero track kind is matched as 1, and entries with codec 5 or 6 are passed over.
      if (c.kind == (t.kind ? 1 : 0) && c.codec != 5 && c.codec != 6) {
        codec = c;
        break;
      }
    }
    rtc::TrackInfo track = t;
    // Track and codec are captured by value because the callback runs later, when these locals are
    // gone and remote_desc_ may have been replaced.
    Emit([this, track, codec] { observer_->OnTrack(track, codec); });
  }
}

// True means that the address is in the list afterwards. Duplicates are looked for before the
// limit is tested, so repeating a known candidate succeeds even when the list is full.
bool Connection::AddRemoteCandidate(const Candidate& candidate) {
  for (const auto& c : remote_candidates_) {
    if (c.SameAddress(candidate)) return true;
  }
  if (remote_candidates_.size() >= kMaxCandidates) {
    CLOG(kWarning, "remote candidate dropped: too many");
    return false;
  }
  remote_candidates_.push_back(candidate);
  return true;
}

// Candidates may arrive before or after the remote description. Success before it means only that
// the candidate was kept; whether it belongs to this session is decided in SetRemoteDescription.
int Connection::AddIceCandidate(const std::string& text) {
  Candidate c;
  std::string error;
  if (!ParseCandidate(text, &c, &error)) {
    CLOG(kError, "remote candidate refused: " << error);
    return rtc::kRtcErrorParse;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return rtc::kRtcErrorClosed;
  if (!remote_desc_) {
    // Duplicates are not filtered here, so repeated early candidates also use up places.
    if (early_candidates_.size() >= kMaxCandidates) return rtc::kRtcErrorInvalidState;
    early_candidates_.push_back(c);
    CLOG(kInfo, "remote candidate kept until the remote description: " << c.ip);
    return rtc::kRtcOk;
  }
  // Unlike an early candidate with a foreign token, which is dropped later with a warning, this
  // one can be refused to the caller at once.
  if (c.token != remote_desc_->token) {
    CLOG(kError, "remote candidate refused: it belongs to another session");
    return rtc::kRtcErrorInvalidArgument;
  }
  if (!AddRemoteCandidate(c)) return rtc::kRtcErrorInvalidState;
  CLOG(kInfo, "remote candidate added: " << c.ip << " udp " << c.udp_port << " tcp " << c.tcp_port);
  Wake();
  return rtc::kRtcOk;
}

bool Connection::IsNamedTcpSource(const sockaddr_in& from) const {
  // The answering side connects from a port of its own choosing, so its address is named by ip.
  std::string ip = AddressIp(from);
  for (const auto& c : remote_candidates_) {
    if (c.ip == ip) return true;
  }
  return false;
}

// Here the port must match too, since a datagram comes from the same socket whose port the
// candidate names. The ip is compared as text.
bool Connection::IsNamedUdp(const sockaddr_in& from) const {
  std::string ip = AddressIp(from);
  uint16_t port = AddressPort(from);
  for (const auto& c : remote_candidates_) {
    if (c.ip == ip && c.udp_port == port) return true;
  }
  return false;
}

// Keeps the servers and callbacks, then reports the local candidates. They are known already from
// the bound sockets, so the whole gathering sequence is queued in one go.
int Connection::SetIceServers(std::vector<rtc::IceServerInfo> servers,
                              rtc::PeerConnectionInterface::IceTypeCallback on_type,
                              rtc::PeerConnectionInterface::CandidateCallback on_candidate,
                              const rtc::ExtCandidateAddr* external) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return rtc::kRtcErrorClosed;
  for (const auto& s : servers) {
    // Credentials stay out of the log.
    CLOG(kInfo, "ice server kept (relays are not used): " << s.scheme << ":" << s.host << ":"
                                                          << s.port << " " << s.protocol
                                                          << (s.username.empty() ? "" : " with credentials"));
  }
  ice_servers_ = std::move(servers);
  on_ice_type_ = std::move(on_type);
  on_candidate_ = std::move(on_candidate);
  // This must come before LocalCandidates is called, or the new external address would be missing
  // from the report. A null or incomplete one leaves the earlier setting in place.
  if (external && !external->ip.empty() && external->port != 0) external_ = *external;
  std::vector<std::string> texts;
  for (const auto& c : LocalCandidates()) texts.push_back(FormatCandidate(c));
  auto cb = on_candidate_;
  // The queue keeps this order: first the opening state, then the candidates one by one, then the
  // closing state. An observer can thus take the second state as the end of the list.
  Emit([this] { observer_->OnIceGatheringChange(1); });
  if (cb) {
    for (const auto& t : texts) Emit([cb, t] { cb(t); });
  }
  Emit([this] { observer_->OnIceGatheringChange(2); });
  return rtc::kRtcOk;
}

// Calling it again for an existing label replaces the settings and keeps the counters, even when
// the channel table is full. The next SendData uses the new settings, while the far end is told of
// them in the next description.
int Connection::CreateDataChannel(const std::string& label, const rtc::DataChannelInit& init) {
  if (label.empty() || label.size() > 255) {
    CLOG(kError, "data channel refused: label must have 1 to 255 bytes");
    return rtc::kRtcErrorInvalidArgument;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return rtc::kRtcErrorClosed;
  auto it = channels_.find(label);
  if (it == channels_.end()) {
    if (channels_.size() >= kMaxChannels) return rtc::kRtcErrorInvalidState;
    it = channels_.emplace(label, Channel{}).first;
  }
  it->second.init = init;
  CLOG(kInfo, "data channel " << label << " ordered:" << static_cast<int>(init.ordered)
                              << " reliable:" << static_cast<int>(init.reliable)
                              << " max_retrans_times:" << init.max_retrans_times
                              << " max_expired_ms:" << init.max_expired_ms);
  return rtc::kRtcOk;
}

// Success means that the message was taken for sending, not that it arrived. The channel settings
// and the presence of a datagram path choose between UDP and the stream.
int Connection::SendData(const std::string& label, const void* data, uint32_t length,
                         const rtc::SendDataOptions& options) {
  if (length > 0 && !data) return rtc::kRtcErrorInvalidArgument;
  if (length > kMaxMessageBytes) {
    CLOG(kError, "message of " << length << " bytes refused; the limit is " << kMaxMessageBytes);
    return rtc::kRtcErrorInvalidArgument;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return rtc::kRtcErrorClosed;
  auto it = channels_.find(label);
  if (it == channels_.end() || label.size() > 255) return rtc::kRtcErrorNoChannel;
  // Both are tested because the link and the connection state are tracked separately; data is
  // taken only when the two agree that the connection is up.
  if (link_ != LinkState::kEstablished || state_ != rtc::kConnectionConnected) {
    return rtc::kRtcErrorInvalidState;
  }
  Channel& ch = it->second;
  const bool reliable = ch.init.reliable != 0;
  // The path is chosen anew per message, so an unreliable channel can begin on the stream and move
  // to datagrams once udp_peer_ is known. Messages sent around that moment may overtake each
  // other.
  if (!reliable && udp_peer_ && dg_sender_) {
    DatagramLimits limits;
    limits.max_retrans_times = Pick(options.max_retrans_times, ch.init.max_retrans_times);
    limits.max_expired_ms = Pick(options.max_expired_ms, ch.init.max_expired_ms);
    std::vector<std::string> out;
    dg_sender_->Queue(label, static_cast<const uint8_t*>(data), length, limits, NowMs(), &out);
    // What the sender hands back in out goes to the socket here on the caller's thread. If it
    // still holds something pending, the network thread is woken to carry on with it.
    for (const auto& dg : out) SendDatagram(dg, *udp_peer_);
    if (dg_sender_->pending()) Wake();
  } else {
    // Reliable messages, and unreliable ones before a datagram path exists, use the stream.
    if (out_.size() - out_offset_ > kHardSendLimit) {
      ch.counters.send_blocked++;
      total_.send_blocked++;
      return rtc::kRtcErrorBufferFull;
    }
    std::string head;
    ByteWriter(&head).ShortText(label);
    if (!QueueFrame(FrameType::kData, head, data, length)) return rtc::kRtcErrorIo;
  }
  // Reached only after the message was accepted on one of the two paths. The channel and the total
  // are raised together, and bytes are payload only, without label or framing.
  ch.counters.send_messages++;
  ch.counters.send_bytes += length;
  total_.send_messages++;
  total_.send_bytes += length;
  return rtc::kRtcOk;
}

// A null label selects the totals over all channels. Rates cover the time since the previous call
// for the same counters, so two pollers of one channel shorten each other's interval; polling a
// channel does not disturb the totals.
int Connection::GetDataChannelStats(const std::string* label, rtc::DataChannelStatsRecord* out) {
  if (!out) return rtc::kRtcErrorInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  ChannelCounters* c = &total_;
  if (label) {
    auto it = channels_.find(*label);
    if (it == channels_.end()) return rtc::kRtcErrorNoChannel;
    c = &it->second.counters;
  }
  int64_t now = NowMs();
  // The first call has no earlier point to compare with, so span is 0 and the rates stay at their
  // defaults. Later calls use at least 1 ms, which avoids a division by zero when two fall in the
  // same millisecond.
  int64_t span = c->last_ms ? std::max<int64_t>(1, now - c->last_ms) : 0;
  *out = rtc::DataChannelStatsRecord{};
  out->sendPacketNum = static_cast<uint32_t>(c->send_messages);
  out->sendBytes = c->send_bytes;
  out->recvPacketNum = static_cast<uint32_t>(c->recv_messages);
  out->recvBytes = c->recv_bytes;
  out->sendBlock = static_cast<uint32_t>(c->send_blocked);
  out->sendFreqLimit = 0;
  if (span) {
    // Bits per millisecond equal kilobits per second: 125000 bytes in 1000 ms give 1000. Message
    // counts are multiplied by 1000 instead to get a rate per second, so 30 messages in 500 ms
    // give 60.
    out->sendKbps = static_cast<uint32_t>((c->send_bytes - c->last_send_bytes) * 8 / span);
    out->recvKbps = static_cast<uint32_t>((c->recv_bytes - c->last_recv_bytes) * 8 / span);
    out->sendFreq = static_cast<uint32_t>((c->send_messages - c->last_send_messages) * 1000 / span);
    out->recvFreq = static_cast<uint32_t>((c->recv_messages - c->last_recv_messages) * 1000 / span);
  }
  c->last_ms = now;
  c->last_send_bytes = c->send_bytes;
  c->last_recv_bytes = c->recv_bytes;
  c->last_send_messages = c->send_messages;
  c->last_recv_messages = c->recv_messages;
  return rtc::kRtcOk;
}

// Collects the records under mu_ and delivers them later on the network thread. FillStats runs
// with mu_ held, so it must not call back into a method that takes this lock.
int Connection::GetStats(rtc::PeerConnectionInterface::TrackStatsCallback done) {
  if (!done) return rtc::kRtcErrorInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return rtc::kRtcErrorClosed;
  std::vector<rtc::TrackStatsRecord> records;
  // Adding a half rounds to the nearest millisecond, so 12.6 becomes 13. Media travels on the
  // stream, so the records share its round trip time.
  int32_t rtt = static_cast<int32_t>(srtt_ms_ + 0.5);
  for (const auto& kv : local_tracks_) {
    rtc::TrackStatsRecord r;
    r.trackId = kv.first;
    r.ssrc = kv.second.info.ssrc;
    r.rtt = rtt;
    if (kv.second.info.kind == 0) r.sampleRate = 48000;
    media_->FillStats(r.ssrc, true, &r);
    records.push_back(std::move(r));
  }
  // Received tracks: those the far end announced (with their ssrc), then those registered here
  // that it did not announce.
  std::set<std::string> seen;
  if (remote_desc_) {
    for (const auto& t : remote_desc_->tracks) {
      // If the far end lists a track id twice, the first entry is reported. The set also keeps the
      // loop below from reporting an announced track again.
      if (!seen.insert(t.track_id).second) continue;
      rtc::TrackStatsRecord r;
      r.trackId = t.track_id;
      r.ssrc = t.ssrc;
      r.rtt = rtt;
      if (t.kind == 0) r.sampleRate = 48000;
      media_->FillStats(r.ssrc, false, &r);
      records.push_back(std::move(r));
    }
  }
  for (const auto& kv : remote_tracks_) {
    if (seen.count(kv.first)) continue;
    rtc::TrackStatsRecord r;
    r.trackId = kv.first;
    r.ssrc = kv.second.ssrc;
    r.rtt = rtt;
    media_->FillStats(r.ssrc, false, &r);
    records.push_back(std::move(r));
  }
  Emit([done, records] { done(records); });
  return rtc::kRtcOk;
}

// Gives up to two records, stream first and datagrams second. With neither path up, done still
// runs and gets an empty list.
int Connection::GetTransportStats(rtc::PeerConnectionInterface::TransportStatsCallback done) {
  if (!done) return rtc::kRtcErrorInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return rtc::kRtcErrorClosed;
  std::vector<rtc::TransportStatsRecord> records;
  if (link_fd_ >= 0 && link_ == LinkState::kEstablished) {
    rtc::TransportStatsRecord r;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(link_fd_, reinterpret_cast<sockaddr*>(&local), &len);
    r.send = static_cast<int64_t>(link_sent_bytes_);
    r.recv = static_cast<int64_t>(link_recv_bytes_);
    r.rtt = static_cast<float>(srtt_ms_);
    r.loss = 0.0f;
    r.localIp = AddressIp(local);
    r.localPort = AddressPort(local);
    r.remoteIp = AddressIp(link_peer_);
    r.remotePort = AddressPort(link_peer_);
    records.push_back(std::move(r));
  }
  if (udp_peer_) {
    rtc::TransportStatsRecord r;
    r.send = static_cast<int64_t>(udp_sent_bytes_);
    r.recv = static_cast<int64_t>(udp_recv_bytes_);
    r.rtt = static_cast<float>(udp_rtt_ms_);
    // Loss over the last checks that had time to be answered.
    size_t asked = 0, answered = 0;
    uint64_t now_us = static_cast<uint64_t>(NowMs()) * 1000;
    for (const auto& c : udp_checks_) {
      // Checks sent within the last second are left out, as their answer may still be on the way.
      // The stored clock is in microseconds, hence the scaling of NowMs. With 10 older checks and
      // 9 answered, the loss is 0.1.
      if (now_us > c.first + 1000000) {
        ++asked;
        if (c.second) ++answered;
      }
    }
    r.loss = asked ? static_cast<float>(asked - answered) / static_cast<float>(asked) : 0.0f;
    // Without a configured bind address the socket has no single local ip, so the first known one
    // stands in for it.
    r.localIp = bind_ip_.empty() ? (local_ips_.empty() ? "0.0.0.0" : local_ips_[0]) : bind_ip_;
    r.localPort = udp_port_;
    r.remoteIp = AddressIp(*udp_peer_);
    r.remotePort = AddressPort(*udp_peer_);
    records.push_back(std::move(r));
  }
  Emit([done, records] { done(records); });
  return rtc::kRtcOk;
}

// Adding a known id replaces its info but keeps its direction and mute flag.
void Connection::AddLocalTracks(const std::vector<rtc::TrackInfo>& tracks) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& t : tracks) {
    if (t.track_id.empty() || local_tracks_.size() >= kMaxTracks) continue;
    LocalTrack& lt = local_tracks_[t.track_id];
    lt.info = t;
    CLOG(kInfo, "local track " << t.track_id << " ssrc:" << t.ssrc << " kind:" << t.kind);
  }
  // Before the first description no notice is needed, because the tracks will be part of it.
  if (local_desc_) Emit([this] { observer_->OnRenegotiationNeeded(); });
}

void Connection::RemoveLocalTrack(const std::string& track_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (local_tracks_.erase(track_id) && local_desc_) {
    Emit([this] { observer_->OnRenegotiationNeeded(); });
  }
}

void Connection::AddRemoteTrack(const rtc::TrackInfo& track) {
  std::lock_guard<std::mutex> lock(mu_);
  // The limit applies to new ids only; a registered track can still be updated when the table is
  // full.
  if (track.track_id.empty() || (remote_tracks_.size() >= kMaxTracks && !remote_tracks_.count(track.track_id))) return;
  remote_tracks_[track.track_id] = track;
  // Registering a track again lifts an earlier removal or an inactive setting.
  remote_off_.erase(track.track_id);
  CLOG(kInfo, "remote track expected " << track.track_id << " ssrc:" << track.ssrc);
}

void Connection::RemoveRemoteTrack(const std::string& track_id) {
  std::lock_guard<std::mutex> lock(mu_);
  remote_tracks_.erase(track_id);
  // Erasing the registration alone would not record the removal of a track the far end still
  // announces, so the id is noted here. Ids need not match a known track, and the cap keeps the
  // set from growing without bound.
  if (remote_off_.size() < kMaxTracks * 4) remote_off_.insert(track_id);
  CLOG(kInfo, "remote track removed " << track_id);
}

// Local tracks are looked up first, so an id present on both sides changes the local one. A local
// change queues no renegotiation notice; it shows in the next description, where an inactive track
// is left out.
void Connection::SetTrackDirection(const std::string& track_id, int direction) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = local_tracks_.find(track_id);
  CLOG(kInfo, "track " << track_id << " direction " << direction);
  if (direction != rtc::kTrackSend && direction != rtc::kTrackReceive && direction != rtc::kTrackInactive) {
    CLOG(kError, "track direction " << direction << " refused");
    return;
  }
  if (it != local_tracks_.end()) {
    it->second.direction = direction;
    return;
  }
  // A received track: inactive stops its media here, receive lets it through again.
  if (direction == rtc::kTrackInactive) {
    if (remote_off_.size() < kMaxTracks * 4) remote_off_.insert(track_id);
  } else {
    remote_off_.erase(track_id);
  }
}

// Only local tracks can be muted; the id of a received track gives an error. The flag is separate
// from the direction, so unmuting leaves the direction as it was.
int Connection::SetTrackMuted(const std::string& track_id, bool muted) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = local_tracks_.find(track_id);
  CLOG(kInfo, "track " << track_id << (muted ? " muted" : " unmuted"));
  if (it == local_tracks_.end()) return rtc::kRtcErrorInvalidArgument;
  it->second.muted = muted;
  return rtc::kRtcOk;
}

}  // namespace nodrix
