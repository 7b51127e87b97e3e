// Which tracks the connection has and which m= section carries each: local tracks send on a
// section whose mid is their track id, remote tracks the owner expects get a receive-only section
// in our offers, and in answers our local tracks take the far end's sections by mid or by kind.
#include <algorithm>
#include <cctype>
#include <functional>

#include "log.h"
#include "media_packet.h"
#include "webrtc/connection_feedback.h"
#include "webrtc/connection_parts.h"
#include "webrtc/remb_sdp.h"

#define CLOG(level, stream_expr) NLOG_AT(level, config_.log_severity, this, stream_expr)

namespace nodrix {
namespace {

constexpr size_t kMaxTracks = 256;

GstWebRTCRTPTransceiverDirection DirectionOf(bool send, bool receive) {
  if (send && receive) return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
  if (send) return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
  if (receive) return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
  return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
}

}  // namespace

// --- what the owner registers ---------------------------------------------------------------

void Connection::AddLocalTracks(const std::vector<rtc::TrackInfo>& tracks) {
  std::lock_guard<std::mutex> lock(mu_);
  bool added = false;
  for (const auto& t : tracks) {
    if (t.track_id.empty() || (local_tracks_.size() >= kMaxTracks && !local_tracks_.count(t.track_id)))
      continue;
    added = added || !local_tracks_.count(t.track_id);
    local_tracks_[t.track_id] = t;
    local_direction_.emplace(t.track_id, rtc::kTrackSend);
    CLOG(kInfo, "local track " << t.track_id << " ssrc:" << t.ssrc << " kind:" << t.kind);
  }
  if (added && negotiated_once_) Emit([this] { observer_->OnRenegotiationNeeded(); });
}

void Connection::RemoveLocalTrack(const std::string& track_id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!local_tracks_.erase(track_id)) return;
    local_direction_.erase(track_id);
    muted_.erase(track_id);
    CLOG(kInfo, "local track removed " << track_id);
    if (negotiated_once_) Emit([this] { observer_->OnRenegotiationNeeded(); });
  }
  ApplyDirections();
}

void Connection::AddRemoteTrack(const rtc::TrackInfo& track) {
  std::lock_guard<std::mutex> lock(mu_);
  if (track.track_id.empty() || (expected_.size() >= kMaxTracks && !expected_.count(track.track_id))) return;
  auto& e = expected_[track.track_id];
  if (!e) e = std::make_shared<ExpectedTrack>();
  e->info = track;
  remote_off_.erase(track.track_id);
  CLOG(kInfo, "remote track expected " << track.track_id << " ssrc:" << track.ssrc << " kind:" << track.kind);
}

void Connection::RemoveRemoteTrack(const std::string& track_id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (remote_off_.size() < kMaxTracks * 4) remote_off_.insert(track_id);
    CLOG(kInfo, "remote track removed " << track_id);
  }
  ApplyDirections();
}

void Connection::SetTrackDirection(const std::string& track_id, int direction) {
  if (direction != rtc::kTrackSend && direction != rtc::kTrackReceive && direction != rtc::kTrackInactive) {
    CLOG(kError, "track direction " << direction << " refused");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    CLOG(kInfo, "track " << track_id << " direction " << direction);
    if (local_tracks_.count(track_id)) {
      local_direction_[track_id] = direction;
    } else if (direction == rtc::kTrackInactive) {
      // A received track: inactive stops its media here, receive lets it through again.
      if (remote_off_.size() < kMaxTracks * 4) remote_off_.insert(track_id);
    } else {
      remote_off_.erase(track_id);
    }
  }
  ApplyDirections();
}

int Connection::SetTrackMuted(const std::string& track_id, bool muted) {
  std::lock_guard<std::mutex> lock(mu_);
  CLOG(kInfo, "track " << track_id << (muted ? " muted" : " unmuted"));
  if (!local_tracks_.count(track_id)) return rtc::kRtcErrorInvalidArgument;
  if (muted) {
    muted_.insert(track_id);
  } else {
    muted_.erase(track_id);
  }
  return rtc::kRtcOk;
}

void Connection::SetTrackBitrate(uint32_t ssrc, int kbps) { media_->SetTrackBitrate(ssrc, kbps); }

// --- m= sections ----------------------------------------------------------------------------

// mu_ held. The mid of the section this side offers for a track: numbers, in the order tracks
// are first offered, skipping any mid a description of this session already uses. (Track ids
// travel in the msid; they need not be valid mids, and a far end's offer names its own mids.)
std::string Connection::MidFor(const std::string& track_id) {
  auto it = mids_.find(track_id);
  if (it != mids_.end()) return it->second;
  std::set<std::string> used;
  for (const auto& kv : mids_) used.insert(kv.second);
  for (const SdpView* view :
       {remote_view_ ? &*remote_view_ : nullptr, local_view_ ? &*local_view_ : nullptr}) {
    if (!view) continue;
    for (const auto& m : view->media) used.insert(m.mid);
  }
  std::string mid;
  do {
    mid = std::to_string(next_mid_++);
  } while (used.count(mid));
  mids_[track_id] = mid;
  return mid;
}

// mu_ held. The mid already given to a track, or "".
std::string Connection::KnownMidOf(const std::string& track_id) const {
  auto it = mids_.find(track_id);
  return it == mids_.end() ? std::string() : it->second;
}

// mu_ held. Whether the owner switched off the remote track received on a section: named by the
// track id it was offered for, or by the far end's track id.
bool Connection::RemoteTrackOff(const std::string& mid) const {
  if (remote_off_.count(RemoteTrackIdOf(mid))) return true;
  for (const auto& kv : mids_) {
    if (kv.second == mid && remote_off_.count(kv.first)) return true;
  }
  return false;
}

bool Connection::PrepareOfferTracks(std::string* error) {
  struct Wanted {
    rtc::TrackInfo info;
    std::string mid;
  };
  std::vector<Wanted> sends;
  std::vector<std::shared_ptr<ExpectedTrack>> receives;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& kv : local_tracks_) {
      if (send_tracks_.count(kv.first) || local_direction_[kv.first] != rtc::kTrackSend) continue;
      sends.push_back({kv.second, MidFor(kv.first)});
    }
    for (const auto& kv : expected_) {
      if (kv.second->transceiver || remote_off_.count(kv.first)) continue;
      auto send = send_tracks_.find(kv.first);
      bool shared = send != send_tracks_.end();
      for (const auto& w : sends) shared = shared || w.info.track_id == kv.first;
      if (!shared) receives.push_back(kv.second);
    }
  }
  int abs_send_time_id = 0, send_transport_cc_id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const SdpView* remote = remote_view_ ? &*remote_view_ : nullptr;
    const SdpView* local = local_view_ ? &*local_view_ : nullptr;
    send_transport_cc_id = OfferedTransportCcId(remote, local);
    abs_send_time_id = OfferedAbsSendTimeId(remote, local, send_transport_cc_id);
  }
  for (const auto& w : sends) {
    const bool video = w.info.kind != 0;
    const int codec = video ? VideoSendCodec() : kCodecOpus;
    int pt = video ? 96 : 111;
    for (const auto& c : config_.codecs) {
      if (video && c.kind == 1 && c.codec == codec) {
        pt = c.payload_type;
        break;
      }
      if (!video && c.kind == 0) {
        pt = c.payload_type;
        break;
      }
    }
    if (!BuildSendTrack(w.info, pt, 1, w.mid, codec, error, abs_send_time_id, send_transport_cc_id))
      return false;
  }
  for (const auto& e : receives) {
    if (!AddReceiveTransceiver(e)) {
      *error = "no receive section for track " + e->info.track_id;
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  const int transport_cc_id =
      OfferedTransportCcId(remote_view_ ? &*remote_view_ : nullptr, local_view_ ? &*local_view_ : nullptr);
  for (const auto& kv : expected_) {
    auto send = send_tracks_.find(kv.first);
    if (send == send_tracks_.end()) continue;
    send->second->also_receives = true;
    TakeTransportCc(send->second->transceiver, transport_cc_id);
  }
  return true;
}

// An offer of this side with the H.264 profile and level asymmetry of the configuration in each
// H.264 format line (the send sections name only what the payloader knows before the stream
// starts; webrtcbin's own caps stay as they are, following the stream). Answers follow the offer.
std::string Connection::WithConfiguredProfiles(const std::string& offer) const {
  std::map<int, std::map<std::string, std::string>> params;
  for (const auto& c : config_.codecs) {
    if (c.kind != 1 || c.codec != rtc::kVideoCodecH264) continue;
    for (const char* name : {"profile-level-id", "level-asymmetry-allowed"}) {
      auto p = c.params.find(name);
      if (p != c.params.end()) params[c.payload_type][name] = p->second;
    }
  }
  return params.empty() ? offer : WithH264Params(offer, params);
}

GstElement* Connection::RefWebrtc() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_ || !webrtc_ ? nullptr : GST_ELEMENT(gst_object_ref(webrtc_));
}

void Connection::SetRepairOptions(GstWebRTCRTPTransceiver* transceiver, bool video) {
  // Retransmission on request (enable_nack), and for video the configured forward error
  // correction (an entry of codec 6: ULP FEC in RED, its param the share of FEC packets).
  g_object_set(transceiver, "do-nack", config_.enable_nack ? TRUE : FALSE, nullptr);
  if (!video) return;
  for (const auto& c : config_.codecs) {
    if (c.kind != 1 || c.codec != kCodecFec) continue;
    g_object_set(transceiver, "fec-type", GST_WEBRTC_FEC_TYPE_ULP_RED, "fec-percentage",
                 static_cast<guint>(std::min<int>(c.param, 100)), nullptr);
    break;
  }
}

GstWebRTCRTPTransceiver* Connection::AddReceiver(GstCaps* caps, bool video) {
  GstElement* webrtc = RefWebrtc();
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  if (webrtc) {
    g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                          &transceiver);
    gst_object_unref(webrtc);
  }
  gst_caps_unref(caps);
  if (transceiver) SetRepairOptions(transceiver, video);
  return transceiver;
}

bool Connection::AddReceiveTransceiver(const std::shared_ptr<ExpectedTrack>& expected) {
  const bool video = expected->info.kind != 0;
  std::string mid;
  int transport_cc_id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mid = MidFor(expected->info.track_id);
    transport_cc_id =
        OfferedTransportCcId(remote_view_ ? &*remote_view_ : nullptr, local_view_ ? &*local_view_ : nullptr);
  }
  GstCaps* caps = gst_caps_new_empty();
  for (const auto& c : config_.codecs) {
    if ((c.kind != 0) != video) continue;
    GstStructure* s = nullptr;
    if (!video) {
      s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                            G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT, 48000, "encoding-params",
                            G_TYPE_STRING, "2", nullptr);
    } else if (c.codec == rtc::kVideoCodecH264 || c.codec == rtc::kVideoCodecH265) {
      s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                            G_TYPE_STRING, c.codec == rtc::kVideoCodecH264 ? "H264" : "H265", "clock-rate",
                            G_TYPE_INT, 90000, nullptr);
      for (const auto& p : c.params) {
        const bool h264_param = p.first == "packetization-mode" || p.first == "profile-level-id" ||
                                p.first == "level-asymmetry-allowed";
        if (c.codec == rtc::kVideoCodecH264 && h264_param) {
          gst_structure_set(s, p.first.c_str(), G_TYPE_STRING, p.second.c_str(), nullptr);
        }
      }
    } else {
      continue;  // retransmission and FEC come from webrtcbin; AV1 has no depayloader here
    }
    gst_structure_set(s, "payload", G_TYPE_INT, static_cast<int>(c.payload_type), nullptr);
    // The section's mid and extensions once: webrtcbin writes a line for each structure that has them.
    if (gst_caps_is_empty(caps)) {
      gst_structure_set(s, "a-mid", G_TYPE_STRING, mid.c_str(), "extmap-1", G_TYPE_STRING, kNtp64Uri,
                        nullptr);
      AddTransportCc(s, transport_cc_id);
    }
    gst_caps_append_structure(caps, s);
    if (!video) break;
  }
  if (gst_caps_is_empty(caps)) {
    gst_caps_append_structure(
        caps,
        video ? gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                  G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload",
                                  G_TYPE_INT, 96, "packetization-mode", G_TYPE_STRING, "1", "a-mid",
                                  G_TYPE_STRING, mid.c_str(), "extmap-1", G_TYPE_STRING, kNtp64Uri, nullptr)
              : gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                  G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT, 48000, "encoding-params",
                                  G_TYPE_STRING, "2", "payload", G_TYPE_INT, 111, "a-mid", G_TYPE_STRING,
                                  mid.c_str(), "extmap-1", G_TYPE_STRING, kNtp64Uri, nullptr));
    AddTransportCc(gst_caps_get_structure(caps, 0), transport_cc_id);
  }
  GstWebRTCRTPTransceiver* transceiver = AddReceiver(caps, video);
  if (!transceiver) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (expected->transceiver) gst_object_unref(expected->transceiver);
  expected->transceiver = transceiver;
  CLOG(kInfo, "receive section " << mid << " offered for remote track " << expected->info.track_id);
  return true;
}

void Connection::MatchOfferedTracks(const SdpView& offer) {
  std::set<std::string> claimed;
  for (const auto& m : offer.media) {
    if (m.rejected || (m.kind != "audio" && m.kind != "video")) continue;
    rtc::TrackInfo info;
    bool found = false;
    bool receive_only = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      bool have_chain = false;
      for (auto& kv : send_tracks_) {
        if (kv.second->mid != m.mid) continue;
        kv.second->also_receives = m.Sends();
        have_chain = true;
      }
      if (have_chain) continue;
      receive_only = !m.Receives();
      const int kind = m.kind == "video" ? 1 : 0;
      auto usable = [&](const std::pair<const std::string, rtc::TrackInfo>& kv) {
        return kv.second.kind == kind && !send_tracks_.count(kv.first) && !claimed.count(kv.first) &&
               local_direction_[kv.first] == rtc::kTrackSend;
      };
      auto it = local_tracks_.find(m.mid);
      if (it == local_tracks_.end() || !usable(*it)) {
        it = std::find_if(local_tracks_.begin(), local_tracks_.end(), usable);
      }
      if (!receive_only && it != local_tracks_.end()) {
        info = it->second;
        claimed.insert(it->first);
        found = true;
      }
    }
    if (!found) {
      // Nothing of ours goes out on this section: receive what the far end sends on it.
      if (m.Sends() && !AnswerToReceive(m))
        CLOG(kWarning, "section " << m.mid << " offers nothing this side receives");
      continue;
    }
    const bool video = info.kind != 0;
    const int codec = video ? VideoSendCodec() : kCodecOpus;
    int pt = -1;
    for (const auto& c : m.codecs) {
      std::string name = c.name;
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
      if ((video && codec == rtc::kVideoCodecH264 && name == "H264") ||
          (video && codec == rtc::kVideoCodecH265 && name == "H265") || (!video && name == "OPUS")) {
        pt = c.payload_type;
        break;
      }
    }
    if (pt < 0) {
      CLOG(kWarning,
           "track " << info.track_id << " not sent: section " << m.mid << " offers no codec this side sends");
      continue;
    }
    std::string error;
    const int remb_id = TakesRemb(m) && m.Sends() ? m.abs_send_time_id : 0;
    if (!BuildSendTrack(info, pt, m.ntp64_id, m.mid, codec, &error, m.abs_send_time_id,
                        m.transport_cc ? m.transport_cc_id : 0)) {
      CLOG(kError, "track " << info.track_id << " not sent: " << error);
      continue;
    }
    if (remb_id > 0) remb_->Enable(remb_id);
    std::lock_guard<std::mutex> lock(mu_);
    auto t = send_tracks_.find(info.track_id);
    if (t == send_tracks_.end()) continue;
    t->second->also_receives = m.Sends();
    if (m.Sends()) TakeTransportCc(t->second->transceiver, m.transport_cc_id);
  }
  ApplyDirections();
}

// A receive-only section in our answer for an offered section the far end sends on, made before
// the answer so that it keeps the capture-time extension and codecs we take.
bool Connection::AnswerToReceive(const SdpMedia& m) {
  GstCaps* caps = gst_caps_new_empty();
  for (const auto& c : m.codecs) {
    std::string name = c.name;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    if (name != "H264" && name != "H265" && name != "OPUS") continue;
    GstStructure* s = gst_structure_new(
        "application/x-rtp", "media", G_TYPE_STRING, m.kind.c_str(), "encoding-name", G_TYPE_STRING,
        name.c_str(), "clock-rate", G_TYPE_INT, c.clock_rate, "payload", G_TYPE_INT, c.payload_type, nullptr);
    if (name == "OPUS") gst_structure_set(s, "encoding-params", G_TYPE_STRING, "2", nullptr);
    if (!gst_caps_is_empty(caps)) {
      gst_caps_append_structure(caps, s);
      continue;
    }
    gst_structure_set(s, "a-mid", G_TYPE_STRING, m.mid.c_str(), nullptr);
    if (m.ntp64_id > 0) {
      const std::string field = "extmap-" + std::to_string(m.ntp64_id);
      gst_structure_set(s, field.c_str(), G_TYPE_STRING, kNtp64Uri, nullptr);
    }
    if (TakesRemb(m)) {
      const std::string field = "extmap-" + std::to_string(m.abs_send_time_id);
      gst_structure_set(s, field.c_str(), G_TYPE_STRING, kAbsSendTimeUri, nullptr);
    }
    AddTransportCc(s, m.transport_cc_id);
    gst_caps_append_structure(caps, s);
  }
  // The answer's text names goog-remb (WithRembFeedback): webrtcbin writes no such line itself.
  if (TakesRemb(m)) remb_->Enable(m.abs_send_time_id);
  if (gst_caps_is_empty(caps)) {
    gst_caps_unref(caps);
    return false;
  }
  GstWebRTCRTPTransceiver* transceiver = AddReceiver(caps, m.kind == "video");
  if (!transceiver) return false;
  std::lock_guard<std::mutex> lock(mu_);
  answer_receivers_.push_back(transceiver);
  return true;
}

// mu_ held. After an answer: which send tracks may send now.
void Connection::ApplyNegotiatedLocked(const SdpView& view, bool local) {
  for (auto& kv : send_tracks_) {
    SendTrack& t = *kv.second;
    t.negotiated = false;
    for (const auto& m : view.media) {
      if (m.mid != t.mid || m.rejected) continue;
      t.negotiated = local ? m.Sends() : m.Receives();
    }
  }
}

void Connection::ApplyDirections() {
  std::vector<std::pair<GstWebRTCRTPTransceiver*, GstWebRTCRTPTransceiverDirection>> changes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A section switched off keeps its transceiver's direction (held_inactive_).
    auto change = [&](GstWebRTCRTPTransceiver* transceiver, const std::string& mid,
                      GstWebRTCRTPTransceiverDirection direction) {
      if (direction == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE && !mid.empty()) {
        held_inactive_.insert(mid);
        return;
      }
      held_inactive_.erase(mid);
      changes.emplace_back(GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(transceiver)), direction);
    };
    for (const auto& kv : send_tracks_) {
      const SendTrack& t = *kv.second;
      if (!t.transceiver) continue;
      auto dir = local_direction_.find(kv.first);
      const bool send =
          local_tracks_.count(kv.first) && dir != local_direction_.end() && dir->second == rtc::kTrackSend;
      const bool receive = t.also_receives && !RemoteTrackOff(t.mid);
      change(t.transceiver, t.mid, DirectionOf(send, receive));
    }
    for (const auto& kv : expected_) {
      if (!kv.second->transceiver) continue;
      change(kv.second->transceiver, KnownMidOf(kv.first), DirectionOf(false, !remote_off_.count(kv.first)));
    }
  }
  for (auto& c : changes) {
    g_object_set(c.first, "direction", c.second, nullptr);
    gst_object_unref(c.first);
  }
}

}  // namespace nodrix
