// Sending media: one chain per local track, appsrc -> RTP payloader -> webrtcbin. Frames keep the
// RTP timestamp our media session gave them and carry their capture time in the NTP-64 header
// extension; a key-frame request of the far end (RTCP PLI/FIR) comes back up the chain.
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "log.h"
#include "repeat_counter.h"
#include "media_packet.h"
#include "webrtc/abs_send_time_ext.h"
#include "webrtc/connection_feedback.h"
#include "webrtc/connection_parts.h"

#define CLOG(level, stream_expr) NLOG_AT(level, config_.log_severity, this, stream_expr)

namespace nodrix {
namespace {

// Bytes waiting in a track's appsrc beyond which frames are refused (the far end then sees a
// gap and the sender starts again from a key frame).
constexpr guint64 kSendQueueLimit = 8u * 1024 * 1024;
// What IP, UDP, SRTP and a TURN relay add to an RTP packet, kept out of the configured MTU.
constexpr int kPacketOverhead = 100;

void StampPacket(Connection::SendTrack* track, GstBuffer* buffer) {
  RtpStamps::Entry e;
  if (!track->stamps.Get(GST_BUFFER_PTS(buffer), &e)) return;
  // Only the header's memory is written: mapping the whole packet writable would copy its payload,
  // which the payloader shares with the encoded frame.
  GstMapInfo map;
  if (gst_buffer_n_memory(buffer) == 0 || !gst_buffer_map_range(buffer, 0, 1, &map, GST_MAP_READWRITE))
    return;
  if (map.size >= 8 && (map.data[0] >> 6) == 2) {
    for (int i = 0; i < 4; ++i) map.data[4 + i] = static_cast<uint8_t>(e.rtp >> (24 - 8 * i));
  }
  gst_buffer_unmap(buffer, &map);
}

// On the payloader's output: the RTP timestamp of the frame each packet came from.
GstPadProbeReturn OnPayloaded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* track = static_cast<Connection::SendTrack*>(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    StampPacket(track, buffer);
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    for (guint i = 0; i < gst_buffer_list_length(list); ++i)
      StampPacket(track, gst_buffer_list_get_writable(list, i));
  }
  return GST_PAD_PROBE_OK;
}

// On the appsrc's output, events going upstream: the RTP session turns a PLI or FIR of the far
// end into a force-key-unit request, and hands up transport-cc feedback as "RTPTWCCPackets".
GstPadProbeReturn OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* track = static_cast<Connection::SendTrack*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
    const GstStructure* s = gst_event_get_structure(event);
    if (s && gst_structure_has_name(s, "GstForceKeyUnit") && !track->owner->closed()) {
      track->owner->OnKeyFrameAsked(track->info.ssrc);
    } else if (s && gst_structure_has_name(s, "RTPTWCCPackets") && !track->owner->closed()) {
      track->owner->OnTransportFeedback(s);
    }
  }
  return GST_PAD_PROBE_OK;
}

// Adds ext (taken) at id to a payloader's extensions.
void AddExtension(GstElement* payloader, GstRTPHeaderExtension* ext, int id) {
  if (!ext) return;
  gst_rtp_header_extension_set_id(ext, static_cast<guint>(id));
  g_signal_emit_by_name(payloader, "add-extension", ext);
  gst_object_unref(ext);
}

// An msid identifier (RFC 8830): 1 to 64 token characters.
bool IsMsidToken(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id) {
    if (!std::isalnum(c) && !std::strchr("!#$%&'*+-.^_`{|}~", c)) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<Connection::SendTrack> Connection::BuildSendTrack(const rtc::TrackInfo& info,
                                                                  int payload_type, int ntp_id,
                                                                  const std::string& mid, int codec,
                                                                  std::string* error, int abs_send_time_id,
                                                                  int transport_cc_id) {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || !pipeline_) {
      *error = "connection closed";
      return nullptr;
    }
    pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
    webrtc = GST_ELEMENT(gst_object_ref(webrtc_));
  }
  auto track = std::make_shared<SendTrack>();
  track->owner = this;
  track->info = info;
  track->mid = mid;
  track->codec = codec;
  track->payload_type = payload_type;
  track->ntp_id = ntp_id;
  const bool video = info.kind != 0;
  const bool h265 = video && codec == rtc::kVideoCodecH265;
  const char* encoding = video ? (h265 ? "H265" : "H264") : "OPUS";

  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay =
      gst_element_factory_make(video ? (h265 ? "rtph265pay" : "rtph264pay") : "rtpopuspay", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstCaps* in_caps =
      gst_caps_from_string(video ? (h265 ? "video/x-h265,stream-format=byte-stream,alignment=au"
                                         : "video/x-h264,stream-format=byte-stream,alignment=au")
                                 : "audio/x-opus,channel-mapping-family=0,channels=2,rate=48000");
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps", in_caps,
               "max-bytes", static_cast<guint64>(0), "block", FALSE, "emit-signals", FALSE, "min-latency",
               static_cast<gint64>(0), "max-latency", static_cast<gint64>(0), nullptr);
  gst_caps_unref(in_caps);
  const int mtu = std::clamp(config_.mtu - kPacketOverhead, 400, 1400);
  g_object_set(pay, "pt", static_cast<guint>(payload_type), "mtu", static_cast<guint>(mtu), nullptr);
  if (video) {
    // Parameter sets travel as the encoder put them (in band, before each key frame); none added.
    g_object_set(pay, "config-interval", 0, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  }
  if (ntp_id > 0) AddExtension(pay, gst_rtp_header_extension_create_from_uri(kNtp64Uri), ntp_id);
  // Send times and transport-wide sequence numbers (the RTP session numbers the packets of all
  // sections alike) let the far end report what reaches it: REMB, transport-cc feedback.
  if (video && abs_send_time_id > 0)
    AddExtension(pay, NewAbsSendTimeExtension(static_cast<unsigned>(abs_send_time_id)), abs_send_time_id);
  if (transport_cc_id > 0)
    AddExtension(pay, gst_rtp_header_extension_create_from_uri(kTransportCcUri), transport_cc_id);
  GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, video ? "video" : "audio",
                                      "encoding-name", G_TYPE_STRING, encoding, "payload", G_TYPE_INT,
                                      payload_type, "clock-rate", G_TYPE_INT, video ? 90000 : 48000, "ssrc",
                                      G_TYPE_UINT, info.ssrc, "a-mid", G_TYPE_STRING, mid.c_str(), nullptr);
  if (!video) gst_structure_set(s, "encoding-params", G_TYPE_STRING, "2", nullptr);
  // The payloader fragments units (packetization mode 1); the profile follows the stream's own.
  if (video && !h265) gst_structure_set(s, "packetization-mode", G_TYPE_STRING, "1", nullptr);
  if (ntp_id > 0) {
    const std::string field = "extmap-" + std::to_string(ntp_id);
    gst_structure_set(s, field.c_str(), G_TYPE_STRING, kNtp64Uri, nullptr);
  }
  if (abs_send_time_id > 0) {
    const std::string field = "extmap-" + std::to_string(abs_send_time_id);
    gst_structure_set(s, field.c_str(), G_TYPE_STRING, kAbsSendTimeUri, nullptr);
    if (video) gst_structure_set(s, "rtcp-fb-goog-remb", G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  AddTransportCc(s, transport_cc_id);
  GstCaps* rtp_caps = gst_caps_new_full(s, nullptr);
  g_object_set(filter, "caps", rtp_caps, nullptr);

  gst_bin_add_many(GST_BIN(pipeline), appsrc, pay, filter, nullptr);
  bool ok = gst_element_link_many(appsrc, pay, filter, nullptr);
  GstPad* sink = ok ? gst_element_request_pad_simple(webrtc, "sink_%u") : nullptr;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  if (sink) {
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    g_object_set(sink, "msid", info.group.empty() ? "nodrix" : info.group.c_str(), nullptr);
    GstPad* src = gst_element_get_static_pad(filter, "src");
    ok = gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    gst_object_unref(src);
  }
  if (transceiver) {
    // The section's msid names the track as this side knows it (webrtcbin writes the
    // transceiver's name there): the far end reports it as the track's id.
    // webrtcbin parents its transceivers, so gst_object_set_name refuses; the name is only
    // written into descriptions, never looked up.
    if (IsMsidToken(info.track_id)) {
      GST_OBJECT_LOCK(transceiver);
      g_free(GST_OBJECT_NAME(transceiver));
      GST_OBJECT_NAME(transceiver) = g_strdup(info.track_id.c_str());
      GST_OBJECT_UNLOCK(transceiver);
    }
    g_object_set(transceiver, "codec-preferences", rtp_caps, "direction",
                 GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    SetRepairOptions(transceiver, video);
  }
  gst_caps_unref(rtp_caps);
  if (!ok || !sink || !transceiver) {
    *error = "the send chain of track " + info.track_id + " did not link";
    if (sink) gst_object_unref(sink);
    if (transceiver) gst_object_unref(transceiver);
    gst_object_unref(webrtc);
    gst_object_unref(pipeline);
    return nullptr;
  }
  GstPad* pay_src = gst_element_get_static_pad(pay, "src");
  gst_pad_add_probe(pay_src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    OnPayloaded, track.get(), nullptr);
  gst_object_unref(pay_src);
  GstPad* app_src = gst_element_get_static_pad(appsrc, "src");
  gst_pad_add_probe(app_src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, OnUpstreamEvent, track.get(), nullptr);
  gst_object_unref(app_src);
  track->appsrc = GST_ELEMENT(gst_object_ref(appsrc));
  track->payloader = GST_ELEMENT(gst_object_ref(pay));
  track->webrtc_pad = sink;
  track->transceiver = transceiver;
  gst_element_sync_state_with_parent(filter);
  gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(appsrc);
  gst_object_unref(webrtc);
  gst_object_unref(pipeline);
  {
    std::lock_guard<std::mutex> lock(mu_);
    send_tracks_[info.track_id] = track;
  }
  CLOG(kInfo, "send chain for track " << info.track_id << " ssrc:" << info.ssrc << " mid:" << mid << " "
                                      << encoding << "/" << payload_type << (ntp_id ? " capture times" : ""));
  return track;
}

// mu_ held. Media may go out: ICE and DTLS are up (the data channels may still be opening) and
// the connection has not failed.
bool Connection::TransportUp() const {
  return webrtc_state_ == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && state_ != rtc::kConnectionFailed;
}

int Connection::CheckSendable(uint32_t ssrc, int* kind) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return rtc::kRtcErrorClosed;
  for (const auto& kv : local_tracks_) {
    if (kv.second.ssrc != ssrc) continue;
    *kind = kv.second.kind ? kKindVideo : kKindAudio;
    if (local_direction_[kv.first] != rtc::kTrackSend || muted_.count(kv.first))
      return rtc::kRtcErrorInvalidState;
    if (!TransportUp()) return rtc::kRtcErrorInvalidState;
    auto t = send_tracks_.find(kv.first);
    if (t == send_tracks_.end() || !t->second->negotiated) return rtc::kRtcErrorInvalidState;
    return rtc::kRtcOk;
  }
  return rtc::kRtcErrorInvalidArgument;
}

std::vector<uint32_t> Connection::SendableAudioSsrcs() {
  std::vector<uint32_t> out;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || !TransportUp()) return out;
  for (const auto& kv : local_tracks_) {
    auto t = send_tracks_.find(kv.first);
    if (kv.second.kind == 0 && local_direction_[kv.first] == rtc::kTrackSend && !muted_.count(kv.first) &&
        t != send_tracks_.end() && t->second->negotiated) {
      out.push_back(kv.second.ssrc);
    }
  }
  return out;
}

int Connection::VideoSendCodec() {
  for (const auto& c : config_.codecs) {
    if (c.kind == 1 && (c.codec == rtc::kVideoCodecH264 || c.codec == rtc::kVideoCodecH265)) return c.codec;
  }
  return rtc::kVideoCodecH264;
}

int Connection::SendMediaFrame(MediaHeader header, const uint8_t* data, size_t size) {
  std::shared_ptr<SendTrack> track;
  GstElement* pipeline = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || !pipeline_) return rtc::kRtcErrorClosed;
    for (const auto& kv : send_tracks_) {
      if (kv.second->info.ssrc == header.ssrc && kv.second->appsrc) track = kv.second;
    }
    if (!track) return rtc::kRtcErrorInvalidState;
    pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
    gst_object_ref(track->appsrc);
  }
  GstElement* appsrc = track->appsrc;
  int result = rtc::kRtcOk;
  const guint64 queued = gst_app_src_get_current_level_bytes(GST_APP_SRC(appsrc));
  // A frame's RTP timestamp is set on its packets from the track's stamps; a frame queued behind
  // more frames than those keep would leave with the payloader's own clock instead.
  const guint64 waiting = gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc));
  if (queued > kSendQueueLimit || waiting + 2 > RtpStamps::kCapacity) {
    // A backlog refuses frame after frame: the 1st, 2nd, 4th, 8th ... refusal in a row gets a line.
    const uint64_t in_row = track->refusals_in_row.fetch_add(1, std::memory_order_relaxed) + 1;
    if (logtext::RepeatCounter::IsWorthALine(in_row)) {
      CLOG(kWarning, "media frame of ssrc " << header.ssrc << " dropped: " << waiting << " frames (" << queued
                                            << " bytes) wait to be sent (" << in_row << " in a row)");
    }
    result = rtc::kRtcErrorBufferFull;
  } else {
    track->refusals_in_row.store(0, std::memory_order_relaxed);
    GstClockTime running = gst_element_get_current_running_time(pipeline);
    if (!GST_CLOCK_TIME_IS_VALID(running)) running = 0;
    GstClockTime pts;
    {
      // Buffer times follow the pipeline's clock, so nothing downstream waits for them; the
      // RTP timestamp the far end sees is the frame's own (set on the packets by OnPayloaded).
      std::lock_guard<std::mutex> lock(track->push_mu);
      pts = std::max<GstClockTime>(running, track->last_pts + 1);
      track->last_pts = pts;
    }
    track->stamps.Put(pts, header.rtp_timestamp, header.capture_ntp_ms);
    GstBuffer* buffer = gst_buffer_new_memdup(data, size);
    GST_BUFFER_PTS(buffer) = pts;
    if (header.kind == kKindVideo && !header.key_frame)
      GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    if (header.capture_ntp_ms > 0) {
      GstCaps* ntp = NtpCaps();
      gst_buffer_add_reference_timestamp_meta(
          buffer, ntp, static_cast<GstClockTime>(header.capture_ntp_ms) * GST_MSECOND, GST_CLOCK_TIME_NONE);
      gst_caps_unref(ntp);
    }
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
    if (flow != GST_FLOW_OK) result = flow == GST_FLOW_FLUSHING ? rtc::kRtcErrorClosed : rtc::kRtcErrorIo;
  }
  gst_object_unref(appsrc);
  gst_object_unref(pipeline);
  return result;
}

void Connection::OnKeyFrameAsked(uint32_t ssrc) {
  media_->RequestKeyFrame(ssrc);
  std::lock_guard<std::mutex> lock(mu_);
  CLOG(kInfo, "the far end asks for a key frame of ssrc " << ssrc);
  Emit([this, ssrc] { observer_->OnRequestPLI(ssrc); });
}

}  // namespace nodrix
