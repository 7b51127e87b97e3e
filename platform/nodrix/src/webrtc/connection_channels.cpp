// Data channels: webrtcbin's SCTP channels, opened in band. A label is one channel of ours (the
// one this side sends on) and any channels of the same label the far end opened (received from,
// and sent on when this side has none of its own).
#include <algorithm>
#include <cstring>

#include "log.h"
#include "webrtc/connection_parts.h"
#include "webrtc/gst_signals.h"

#define CLOG(level, stream_expr) NLOG_AT(level, config_.log_severity, this, stream_expr)

namespace nodrix {
namespace {

constexpr size_t kMaxChannels = 64;
// Channels the far end may open: the session uses four labels, and a label may be opened by the far
// end more than once (each of its channels is received from). Beyond these a far end's channel is
// closed again. One open channel costs about 94 KB in webrtcbin (its element chain and queues).
constexpr size_t kMaxRemoteChannels = 16;
constexpr size_t kMaxRemoteChannelsPerLabel = 4;
// A far end whose channels are refused more often than this goes on opening them however it is
// answered: it is taken as hostile and the connection fails. Each channel it opens costs two threads
// and their queues in webrtcbin (the SCTP decoder's and the channel's own) that stay while the
// pipeline runs, so the pipeline of a connection ended this way stops at once instead of at Close.
constexpr uint64_t kMaxRefusedChannels = 64;
// The far end's channels are refused on webrtcbin's own thread, behind the SCTP decoder, which makes a
// source pad and its thread for each stream as packets arrive; a fast flood can get hundreds of streams
// ahead of the refusals. Past this many streams at once the decoder takes no more packets, so the
// streams it already has (more than enough to be taken as hostile) are all the flood costs.
constexpr unsigned kMaxSctpStreams = 2 * (kMaxRemoteChannels + kMaxRefusedChannels);
// The SCTP stack inside webrtcbin hands on a message that grows past its partial-delivery point in
// pieces of at least this size, and the end of the message is not passed on. The limit this side
// announces (kMaxReceivedMessageBytes) lies below it, so every message within it arrives whole.
// A piece is handed on once the data gathered reaches this point (a whole message, at its end):
// every piece but the last is the same number of the sender's chunks, the first at or just past the
// point, and the last is that long at most. A last piece shorter than the first ends the message; one
// as long (a message of whole pieces, or of one piece) is taken for more to come, and the message
// after it is dropped with it: the pieces carry nothing else that would tell them apart. (A first
// piece that grew while a lost chunk was sent again is longer; a later one then ends the message.)
constexpr size_t kSctpPieceBytes = 64 * 1024;
static_assert(kMaxReceivedMessageBytes < kSctpPieceBytes, "an announced message must arrive in one piece");
// The largest message a far end that names no limit takes (RFC 8841).
constexpr guint64 kDefaultMaxMessageBytes = 64 * 1024;
// Bytes queued on a channel beyond which sends are refused.
constexpr guint64 kHardSendLimit = 64u * 1024 * 1024;

std::string LabelOf(GstWebRTCDataChannel* channel) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  std::string out = label ? label : "";
  g_free(label);
  return out;
}

bool IsOpen(GstWebRTCDataChannel* channel) {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel, "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

guint64 Buffered(GstWebRTCDataChannel* channel) {
  guint64 amount = 0;
  g_object_get(channel, "buffered-amount", &amount, nullptr);
  return amount;
}

void FillRates(uint64_t sent_messages, uint64_t sent_bytes, uint64_t recv_messages, uint64_t recv_bytes,
               uint64_t* last_sm, uint64_t* last_sb, uint64_t* last_rm, uint64_t* last_rb, int64_t* last_ms,
               rtc::DataChannelStatsRecord* out) {
  const int64_t now = NowMs();
  const int64_t span = *last_ms ? std::max<int64_t>(1, now - *last_ms) : 0;
  if (span) {
    out->sendKbps = static_cast<uint32_t>((sent_bytes - *last_sb) * 8 / static_cast<uint64_t>(span));
    out->recvKbps = static_cast<uint32_t>((recv_bytes - *last_rb) * 8 / static_cast<uint64_t>(span));
    out->sendFreq = static_cast<uint32_t>((sent_messages - *last_sm) * 1000 / static_cast<uint64_t>(span));
    out->recvFreq = static_cast<uint32_t>((recv_messages - *last_rm) * 1000 / static_cast<uint64_t>(span));
  }
  *last_ms = now;
  *last_sm = sent_messages;
  *last_sb = sent_bytes;
  *last_rm = recv_messages;
  *last_rb = recv_bytes;
}

}  // namespace

int Connection::CreateDataChannel(const std::string& label, const rtc::DataChannelInit& init) {
  if (label.empty() || label.size() > 255) {
    CLOG(kError, "data channel refused: label must have 1 to 255 bytes");
    return rtc::kRtcErrorInvalidArgument;
  }
  GstElement* webrtc = nullptr;
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || !webrtc_) return rtc::kRtcErrorClosed;
    auto& slot = channels_[label];
    if (!slot) {
      size_t ours = 0;
      for (const auto& kv : channels_) ours += kv.second && kv.second->created_here ? 1 : 0;
      if (ours >= kMaxChannels) {
        channels_.erase(label);
        return rtc::kRtcErrorInvalidState;
      }
      slot = std::make_shared<Channel>();
    }
    channel = slot;
    channel->init = init;
    CLOG(kInfo, "data channel " << label << " ordered:" << static_cast<int>(init.ordered)
                                << " reliable:" << static_cast<int>(init.reliable) << " max_retrans_times:"
                                << init.max_retrans_times << " max_expired_ms:" << init.max_expired_ms);
    if (channel->created_here) return rtc::kRtcOk;
    channel->created_here = true;
    webrtc = GST_ELEMENT(gst_object_ref(webrtc_));
  }
  // Partial reliability is one policy per channel: a lifetime when one is given, else a
  // retransmission count (0 when neither is: sent once).
  GstStructure* options = gst_structure_new_empty("options");
  gst_structure_set(options, "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE, nullptr);
  if (!init.reliable) {
    if (init.max_expired_ms >= 0) {
      gst_structure_set(options, "max-packet-lifetime", G_TYPE_INT, std::min(init.max_expired_ms, 65535),
                        nullptr);
    } else {
      gst_structure_set(options, "max-retransmits", G_TYPE_INT, std::clamp(init.max_retrans_times, 0, 65535),
                        nullptr);
    }
  }
  GstWebRTCDataChannel* created = nullptr;
  g_signal_emit_by_name(webrtc, "create-data-channel", label.c_str(), options, &created);
  gst_structure_free(options);
  gst_object_unref(webrtc);
  if (!created) {
    CLOG(kWarning, "data channel " << label << " not opened by this side (no data section negotiated yet); "
                                   << "one the far end opens is used");
    std::lock_guard<std::mutex> lock(mu_);
    channel->created_here = false;
    return rtc::kRtcOk;
  }
  ConnectChannelSignals(created, shared_from_this());
  g_object_set(created, "buffered-amount-low-threshold",
               static_cast<guint64>(std::max(1, config_.send_threshold_kb)) * 512, nullptr);
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) {
    gst_object_unref(created);
    return rtc::kRtcErrorClosed;
  }
  channel->local = created;
  return rtc::kRtcOk;
}

void Connection::OnRemoteDataChannel(GstWebRTCDataChannel* channel) {
  const std::string label = LabelOf(channel);
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || ended_) return;
    size_t remote = 0;
    for (const auto& kv : channels_) remote += kv.second->remote.size();
    auto it = channels_.find(label);
    const size_t same_label = it == channels_.end() ? 0 : it->second->remote.size();
    taken = remote < kMaxRemoteChannels && same_label < kMaxRemoteChannelsPerLabel;
    if (taken) {
      auto& slot = channels_[label];
      if (!slot) slot = std::make_shared<Channel>();
      slot->remote.push_back(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)));
      CLOG(kInfo, "data channel " << label << " opened by the far end");
    } else if (++refused_channels_ > kMaxRefusedChannels) {
      channel_flood_ = true;
      CLOG(kError, "data channel " << label << " of the far end refused: it opened "
                                   << remote + refused_channels_ << " channels, " << refused_channels_
                                   << " of them refused; taken as hostile, connection failed");
      UpdateState();
      return;
    } else {
      CLOG(kWarning, "data channel " << label << " of the far end refused: it has " << remote << " channels ("
                                     << same_label << " of this label); at most " << kMaxRemoteChannels
                                     << " (" << kMaxRemoteChannelsPerLabel << " of a label) are taken");
    }
  }
  if (!taken) {
    // Closed at once: webrtcbin lets it go, and the far end learns that it is not taken.
    gst_webrtc_data_channel_close(channel);
    return;
  }
  ConnectChannelSignals(channel, shared_from_this());
  g_object_set(channel, "buffered-amount-low-threshold",
               static_cast<guint64>(std::max(1, config_.send_threshold_kb)) * 512, nullptr);
}

bool Connection::SctpStreamsPastBound(unsigned streams) {
  if (streams <= kMaxSctpStreams || sctp_streams_stopped_.exchange(true)) return false;
  CLOG(kWarning,
       "the far end sends on " << streams << " SCTP streams at once; no more of its SCTP packets are taken");
  return true;
}

void Connection::OnChannelOpen(GstWebRTCDataChannel* channel) {
  const std::string label = LabelOf(channel);
  std::lock_guard<std::mutex> lock(mu_);
  CLOG(kInfo, "data channel " << label << " open");
  auto it = channels_.find(label);
  if (it != channels_.end() && it->second->local == channel) it->second->local_open = true;
  UpdateState();
}

// mu_ held. Whether channels this side opened are still being opened on a negotiated data section
// (the connection counts as connected once they can carry messages, or after a while without).
bool Connection::ChannelsOpening(int64_t now) const {
  if (!remote_view_ || (webrtc_connected_ms_ && now - webrtc_connected_ms_ > kChannelOpenWaitMs))
    return false;
  bool data_section = false;
  for (const auto& m : remote_view_->media)
    data_section = data_section || (m.kind == "application" && !m.rejected);
  if (!data_section) return false;
  for (const auto& kv : channels_) {
    if (kv.second->local && !kv.second->local_open) return true;
  }
  return false;
}

void Connection::OnChannelMessage(GstWebRTCDataChannel* channel, const uint8_t* data, size_t size) {
  const std::string label = LabelOf(channel);
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  auto it = channels_.find(label);
  if (it != channels_.end()) {
    // A message over the announced limit (a far end that ignores it) arrives in pieces: each piece
    // but the last is at least kSctpPieceBytes long. Its pieces are dropped up to the last one: one
    // below that size, or one shorter than the first piece.
    auto& oversized = it->second->oversized;
    auto over = oversized.find(channel);
    if (over != oversized.end() || size > kMaxReceivedMessageBytes) {
      const uint64_t first = over != oversized.end() ? over->second.first : 0;
      const uint64_t total = (over != oversized.end() ? over->second.bytes : 0) + size;
      const bool last = size < kSctpPieceBytes || size < first;
      if (!last) {
        oversized[channel] = {total, first ? first : size};  // more of it may follow
        return;
      }
      if (over != oversized.end()) oversized.erase(over);
      CLOG(kWarning, "data-channel message of " << total << " bytes on " << label
                                                << " dropped: larger than the " << kMaxReceivedMessageBytes
                                                << " bytes this side takes");
      return;
    }
    it->second->recv_messages++;
    it->second->recv_bytes += size;
  }
  totals_.recv_messages++;
  totals_.recv_bytes += size;
  std::string message(reinterpret_cast<const char*>(data ? data : reinterpret_cast<const uint8_t*>("")),
                      size);
  Emit([this, label, message = std::move(message)] {
    observer_->ReceivedDataMessage(label, reinterpret_cast<const uint8_t*>(message.data()),
                                   static_cast<uint32_t>(message.size()));
  });
}

void Connection::OnChannelBufferedLow(GstWebRTCDataChannel*) {
  std::lock_guard<std::mutex> lock(mu_);
  above_threshold_ = false;
}

uint64_t Connection::MaxMessageBytes() {
  const uint64_t known = max_message_bytes_.load();
  if (known) return known;
  GstElement* webrtc = RefWebrtc();
  if (!webrtc) return kDefaultMaxMessageBytes;
  GObject* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  gst_object_unref(webrtc);
  guint64 limit = 0;
  if (sctp) {
    g_object_get(sctp, "max-message-size", &limit, nullptr);
    g_object_unref(sctp);
  }
  if (limit) max_message_bytes_.store(limit);  // fixed once the data section is negotiated
  return limit ? limit : kDefaultMaxMessageBytes;
}

int Connection::SendData(const std::string& label, const void* data, uint32_t length,
                         const rtc::SendDataOptions&) {
  if (length > 0 && !data) return rtc::kRtcErrorInvalidArgument;
  const uint64_t limit = MaxMessageBytes();
  if (length > limit) {
    CLOG(kError, "message of " << length << " bytes refused; the far end takes at most " << limit);
    return rtc::kRtcErrorInvalidArgument;
  }
  GstWebRTCDataChannel* target = nullptr;
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return rtc::kRtcErrorClosed;
    auto it = channels_.find(label);
    if (it == channels_.end()) return rtc::kRtcErrorNoChannel;
    channel = it->second;
    // An open channel carries messages (the far end's channels may open before ours do); a failed
    // connection carries nothing more.
    if (state_ == rtc::kConnectionFailed) return rtc::kRtcErrorInvalidState;
    if (channel->local && IsOpen(channel->local)) {
      target = channel->local;
    } else {
      for (auto* r : channel->remote) {
        if (IsOpen(r)) {
          target = r;
          break;
        }
      }
    }
    if (!target) return rtc::kRtcErrorInvalidState;
    if (Buffered(target) > kHardSendLimit) {
      channel->send_blocked++;
      totals_.send_blocked++;
      return rtc::kRtcErrorBufferFull;
    }
    gst_object_ref(target);
  }
  // No bytes: an empty message (sent as RFC 8831 has it, see CarryEmptyMessages).
  GBytes* bytes = length ? g_bytes_new(data, length) : nullptr;
  GError* error = nullptr;
  const gboolean sent = gst_webrtc_data_channel_send_data_full(target, bytes, &error);
  if (bytes) g_bytes_unref(bytes);
  const guint64 buffered = Buffered(target);
  gst_object_unref(target);
  if (!sent) {
    CLOG(kWarning, "message on " << label << " not sent: " << (error ? error->message : "refused"));
    g_clear_error(&error);
    return rtc::kRtcErrorInvalidState;
  }
  std::lock_guard<std::mutex> lock(mu_);
  NLOG_AT(kDebug, config_.log_severity, this,
          "sent " << length << " bytes on " << label << ", buffered " << buffered);
  channel->send_messages++;
  channel->send_bytes += length;
  totals_.send_messages++;
  totals_.send_bytes += length;
  const guint64 threshold = static_cast<guint64>(std::max(1, config_.send_threshold_kb)) * 1024;
  if (!above_threshold_ && buffered > threshold) {
    above_threshold_ = true;
    const auto t = static_cast<uint32_t>(threshold);
    const auto b = static_cast<uint32_t>(std::min<guint64>(buffered, UINT32_MAX));
    CLOG(kInfo, "send buffer above threshold " << t << ": " << b);
    Emit([this, t, b] { observer_->OnDataChannelSendThreshold(t, b); });
  }
  return rtc::kRtcOk;
}

std::vector<Connection::ChannelView> Connection::DescribeChannels() const {
  std::vector<std::pair<GstWebRTCDataChannel*, bool>> objects;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& kv : channels_) {
      if (kv.second->local)
        objects.emplace_back(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(kv.second->local)), true);
      for (auto* r : kv.second->remote)
        objects.emplace_back(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(r)), false);
    }
  }
  std::vector<ChannelView> out;
  for (auto& o : objects) {
    ChannelView v;
    v.label = LabelOf(o.first);
    v.ours = o.second;
    v.open = IsOpen(o.first);
    gboolean ordered = TRUE;
    gint retransmits = -1, lifetime = -1;
    g_object_get(o.first, "ordered", &ordered, "max-retransmits", &retransmits, "max-packet-lifetime",
                 &lifetime, nullptr);
    v.ordered = ordered != FALSE;
    v.max_retransmits = retransmits;
    v.max_packet_lifetime = lifetime;
    out.push_back(v);
    gst_object_unref(o.first);
  }
  return out;
}

int Connection::GetDataChannelStats(const std::string* label, rtc::DataChannelStatsRecord* out) {
  if (!out) return rtc::kRtcErrorInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  *out = rtc::DataChannelStatsRecord{};
  if (label) {
    auto it = channels_.find(*label);
    if (it == channels_.end()) return rtc::kRtcErrorNoChannel;
    Channel& c = *it->second;
    out->sendPacketNum = static_cast<uint32_t>(c.send_messages);
    out->sendBytes = c.send_bytes;
    out->recvPacketNum = static_cast<uint32_t>(c.recv_messages);
    out->recvBytes = c.recv_bytes;
    out->sendBlock = static_cast<uint32_t>(c.send_blocked);
    FillRates(c.send_messages, c.send_bytes, c.recv_messages, c.recv_bytes, &c.last_send_messages,
              &c.last_send_bytes, &c.last_recv_messages, &c.last_recv_bytes, &c.last_ms, out);
    return rtc::kRtcOk;
  }
  Totals& t = totals_;
  out->sendPacketNum = static_cast<uint32_t>(t.send_messages);
  out->sendBytes = t.send_bytes;
  out->recvPacketNum = static_cast<uint32_t>(t.recv_messages);
  out->recvBytes = t.recv_bytes;
  out->sendBlock = static_cast<uint32_t>(t.send_blocked);
  FillRates(t.send_messages, t.send_bytes, t.recv_messages, t.recv_bytes, &t.last_send_messages,
            &t.last_send_bytes, &t.last_recv_messages, &t.last_recv_bytes, &t.last_ms, out);
  return rtc::kRtcOk;
}

}  // namespace nodrix
