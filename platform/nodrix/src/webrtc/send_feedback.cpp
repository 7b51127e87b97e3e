#include "webrtc/send_feedback.h"

#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <algorithm>

#include "bwe/remb_packet.h"

namespace nodrix {
namespace {

constexpr size_t kRecentReports = 8;

int64_t MonotonicMs() { return g_get_monotonic_time() / 1000; }

std::shared_ptr<SendFeedback>* NewHolder(const std::shared_ptr<SendFeedback>& f) {
  return new std::shared_ptr<SendFeedback>(f);
}
void FreeHolderClosure(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<SendFeedback>*>(data); }

void OnReceivingRtcp(GObject*, GstBuffer* buffer, gpointer data) {
  (*static_cast<std::shared_ptr<SendFeedback>*>(data))->OnRtcp(buffer);
}

// The packets of a "RTPTWCCPackets" structure, as values of GstStructure.
std::vector<const GstStructure*> PacketsOf(const GstStructure* s) {
  std::vector<const GstStructure*> out;
  const GValue* packets = gst_structure_get_value(s, "packets");
  if (!packets) return out;
  auto take = [&](const GValue* v) {
    if (v && GST_VALUE_HOLDS_STRUCTURE(v)) out.push_back(gst_value_get_structure(v));
  };
  if (GST_VALUE_HOLDS_LIST(packets)) {
    for (guint i = 0; i < gst_value_list_get_size(packets); ++i) take(gst_value_list_get_value(packets, i));
  } else if (GST_VALUE_HOLDS_ARRAY(packets)) {
    for (guint i = 0; i < gst_value_array_get_size(packets); ++i) take(gst_value_array_get_value(packets, i));
  } else {
    // The RTP session of GStreamer 1.22 hands them in a GValueArray.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (G_VALUE_HOLDS(packets, g_value_array_get_type())) {
      auto* array = static_cast<GValueArray*>(g_value_get_boxed(packets));
      for (guint i = 0; array && i < array->n_values; ++i) take(g_value_array_get_nth(array, i));
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  return out;
}

}  // namespace

bool EstimateWorthReporting(uint64_t last_bps, int64_t last_ms, uint64_t bps, int64_t now_ms) {
  if (last_ms < 0) return bps > 0;
  if (bps == last_bps) return false;
  const uint64_t moved = bps > last_bps ? bps - last_bps : last_bps - bps;
  return moved * 20 > last_bps || now_ms - last_ms >= 1000;
}

SendFeedback::SendFeedback() : estimator_(MonotonicMs, 0) {}

void SendFeedback::WatchSession(GstElement* rtpsession, const std::shared_ptr<SendFeedback>& feedback) {
  GObject* session = nullptr;
  g_object_get(rtpsession, "internal-session", &session, nullptr);
  if (!session) return;
  g_signal_connect_data(session, "on-receiving-rtcp", G_CALLBACK(OnReceivingRtcp), NewHolder(feedback),
                        FreeHolderClosure, GConnectFlags(0));
  g_object_unref(session);
}

void SendFeedback::OnRtcp(GstBuffer* compound) {
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(compound, GST_MAP_READ, &rtcp)) return;
  double video_loss = -1, any_loss = -1;
  uint64_t remb = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    GstRTCPPacket packet;
    for (bool more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
      const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
      if (type == GST_RTCP_TYPE_SR || type == GST_RTCP_TYPE_RR) {
        for (guint i = 0; i < gst_rtcp_packet_get_rb_count(&packet); ++i) {
          guint32 ssrc = 0, exthighestseq = 0, jitter = 0, lsr = 0, dlsr = 0;
          guint8 fraction = 0;
          gint32 lost = 0;
          gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fraction, &lost, &exthighestseq, &jitter, &lsr, &dlsr);
          const double share = fraction / 256.0;
          any_loss = std::max(any_loss, share);
          if (video_ssrcs_.count(ssrc)) video_loss = std::max(video_loss, share);
        }
      } else if (type == GST_RTCP_TYPE_PSFB &&
                 gst_rtcp_packet_fb_get_type(&packet) == GST_RTCP_PSFB_TYPE_AFB) {
        const size_t bytes = (static_cast<size_t>(gst_rtcp_packet_get_length(&packet)) + 1) * 4;
        RembMessage message;
        if (packet.offset + bytes <= rtcp.map.size &&
            ReadRemb(rtcp.map.data + packet.offset, bytes, &message))
          remb = message.bitrate_bps;
      }
    }
    if (video_loss >= 0 || any_loss >= 0)
      estimator_.OnReceiverReport(video_loss >= 0 ? video_loss : any_loss);
    if (remb > 0) estimator_.OnRemb(remb);
  }
  gst_rtcp_buffer_unmap(&rtcp);
}

void SendFeedback::OnTransportFeedback(const GstStructure* s) {
  const std::vector<const GstStructure*> packets = PacketsOf(s);
  if (packets.empty()) return;
  auto seqnum = [](const GstStructure* p) {
    guint v = 0;
    gst_structure_get_uint(p, "seqnum", &v);
    return v;
  };
  const auto key =
      std::make_tuple(seqnum(packets.front()), seqnum(packets.back()), static_cast<unsigned>(packets.size()));
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(recent_reports_.begin(), recent_reports_.end(), key) != recent_reports_.end()) return;
  recent_reports_.push_back(key);
  if (recent_reports_.size() > kRecentReports) recent_reports_.pop_front();
  for (const GstStructure* p : packets) {
    gboolean lost = FALSE;
    guint64 local = GST_CLOCK_TIME_NONE, remote = GST_CLOCK_TIME_NONE;
    guint size = 0;
    gst_structure_get_boolean(p, "lost", &lost);
    gst_structure_get_uint64(p, "local-ts", &local);
    gst_structure_get_uint64(p, "remote-ts", &remote);
    gst_structure_get_uint(p, "size", &size);
    if (lost || !GST_CLOCK_TIME_IS_VALID(local) || !GST_CLOCK_TIME_IS_VALID(remote)) continue;
    estimator_.OnPacketFeedback(static_cast<int64_t>(local / 1000), static_cast<int64_t>(remote / 1000), size,
                                static_cast<uint16_t>(seqnum(p)));
  }
}

void SendFeedback::SetVideoSsrcs(std::set<uint32_t> ssrcs) {
  std::lock_guard<std::mutex> lock(mu_);
  video_ssrcs_ = std::move(ssrcs);
}

void SendFeedback::SetType(int type) {
  std::lock_guard<std::mutex> lock(mu_);
  estimator_.SetType(type);
}

void SendFeedback::SetTransportCc(bool negotiated) {
  std::lock_guard<std::mutex> lock(mu_);
  estimator_.SetTransportCc(negotiated);
}

bool SendFeedback::Poll(uint64_t min_bps, uint64_t max_bps, int64_t now_ms, uint64_t* bps) {
  std::lock_guard<std::mutex> lock(mu_);
  estimator_.SetLimits(min_bps, max_bps);
  *bps = estimator_.EstimateBps();
  if (!EstimateWorthReporting(reported_bps_, reported_ms_, *bps, now_ms)) return false;
  reported_bps_ = *bps;
  reported_ms_ = now_ms;
  return true;
}

std::tuple<uint64_t, uint64_t, uint64_t> SendFeedback::Parts() {
  std::lock_guard<std::mutex> lock(mu_);
  return {estimator_.LossBoundBps(), estimator_.RembBps(), estimator_.DelayBasedBps()};
}

}  // namespace nodrix
