// Transport-wide congestion feedback: the extension in our receive sections' formats, and the
// RTP session's feedback interval. The session itself records the arrival of each packet that
// carries a transport sequence number, once the extension is in the formats it receives with.
#include "webrtc/connection_feedback.h"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <set>
#include <string>

#include "webrtc/sdp_text.h"

namespace nodrix {

namespace {

// The id the sections of the session give the extension in field, else the first id from `first` up
// that no extension of theirs and none of `taken` has (the capture-time extension has 1 in our offers).
int SessionExtensionId(const SdpView* remote, const SdpView* local, int SdpMedia::*field, int first,
                       std::set<int> taken) {
  taken.insert(1);
  for (const SdpView* view : {remote, local}) {
    if (!view) continue;
    for (const auto& m : view->media) {
      if (m.*field > 0) return m.*field;
      taken.insert({m.ntp64_id, m.abs_send_time_id, m.transport_cc_id});
    }
  }
  int id = first;
  while (taken.count(id)) ++id;
  return id;
}

}  // namespace

int OfferedTransportCcId(const SdpView* remote, const SdpView* local) {
  return SessionExtensionId(remote, local, &SdpMedia::transport_cc_id, 3, {});
}

int OfferedAbsSendTimeId(const SdpView* remote, const SdpView* local, int transport_cc_id) {
  return SessionExtensionId(remote, local, &SdpMedia::abs_send_time_id, 2, {transport_cc_id});
}

void AddTransportCc(GstStructure* format, int id) {
  if (id <= 0) return;
  const std::string field = "extmap-" + std::to_string(id);
  gst_structure_set(format, field.c_str(), G_TYPE_STRING, kTransportCcUri, "rtcp-fb-transport-cc",
                    G_TYPE_BOOLEAN, TRUE, nullptr);
}

void TakeTransportCc(GstWebRTCRTPTransceiver* transceiver, int id) {
  if (!transceiver || id <= 0) return;
  GstCaps* caps = nullptr;
  g_object_get(transceiver, "codec-preferences", &caps, nullptr);
  if (!caps) return;
  caps = gst_caps_make_writable(caps);
  if (gst_caps_get_size(caps) > 0) AddTransportCc(gst_caps_get_structure(caps, 0), id);
  g_object_set(transceiver, "codec-preferences", caps, nullptr);
  gst_caps_unref(caps);
}

void ScheduleTransportCc(GstElement* rtpsession) {
  GObject* session = nullptr;
  g_object_get(rtpsession, "internal-session", &session, nullptr);
  if (!session) return;
  // A steady cadence whatever the frame rate and frame size, as browsers send theirs.
  g_object_set(session, "twcc-feedback-interval", static_cast<guint64>(kTransportCcIntervalNs), nullptr);
  g_object_unref(session);
}

}  // namespace nodrix
