// The estimate for what this side sends, applied: each tick the video encoders' targets follow it
// (shared among the video tracks as their configured targets are, never above those), and the owner
// hears it through OnBitrateEstimateChanged when it moved (see EstimateWorthReporting).
#include "log.h"
#include "webrtc/connection_parts.h"

#define CLOG(level, stream_expr) NLOG_AT(level, config_.log_severity, this, stream_expr)

namespace nodrix {
namespace {

constexpr uint64_t kMinVideoBps = 100000;  // per video track: below it pictures are of no use

}  // namespace

void Connection::SetBitrateEstimateType(int type) { send_feedback_->SetType(type); }

void Connection::ApplySendEstimate() {
  std::set<uint32_t> video_ssrcs;
  bool transport_cc = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || !sending()) return;
    for (const auto& kv : send_tracks_) {
      const SendTrack& t = *kv.second;
      if (t.info.kind == 0 || !t.negotiated) continue;
      video_ssrcs.insert(t.info.ssrc);
      if (!remote_view_) continue;
      for (const auto& m : remote_view_->media)
        transport_cc = transport_cc || (m.mid == t.mid && m.transport_cc && m.transport_cc_id > 0);
    }
  }
  if (video_ssrcs.empty()) return;
  send_feedback_->SetVideoSsrcs(video_ssrcs);
  send_feedback_->SetTransportCc(transport_cc);
  // The configured targets of the video tracks that have sent pictures (an application's own encoded
  // frames have none: their rate is the application's).
  std::map<uint32_t, int> configured = media_->ConfiguredVideoBitrates();
  uint64_t configured_bps = 0;
  for (auto it = configured.begin(); it != configured.end();) {
    if (!video_ssrcs.count(it->first)) {
      it = configured.erase(it);
      continue;
    }
    configured_bps += static_cast<uint64_t>(it->second) * 1000;
    ++it;
  }
  if (configured.empty()) return;
  uint64_t bps = 0;
  const bool report = send_feedback_->Poll(kMinVideoBps * configured.size(), configured_bps, NowMs(), &bps);
  for (const auto& kv : configured) {
    const uint64_t share = bps * static_cast<uint64_t>(kv.second) * 1000 / configured_bps;
    media_->SetEstimatedBitrate(kv.first, static_cast<int>(share / 1000));
  }
  if (!report) return;
  const int kbps = static_cast<int>(bps / 1000);
  const auto parts = send_feedback_->Parts();
  CLOG(kInfo, "send estimate " << kbps << " kbit/s (loss bound " << std::get<0>(parts) / 1000 << ", remb "
                               << std::get<1>(parts) / 1000 << ", delay-based " << std::get<2>(parts) / 1000
                               << ", configured " << configured_bps / 1000 << ")");
  Emit([this, kbps] { observer_->OnBitrateEstimateChanged(kbps); });
}

}  // namespace nodrix
