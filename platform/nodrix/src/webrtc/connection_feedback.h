#pragma once
// Transport-wide congestion feedback for what this side receives: where the far end numbers its
// packets with the transport sequence number extension, our receive sections take the extension
// and the RTP session reports every packet's arrival back to the sender (RTCP transport-cc), from
// which the sender estimates the path's rate.
#include <cstdint>

typedef struct _GstElement GstElement;
typedef struct _GstStructure GstStructure;
typedef struct _GstWebRTCRTPTransceiver GstWebRTCRTPTransceiver;

namespace nodrix {

struct SdpView;

// The extension id this side offers for transport sequence numbers: the one a description of the
// session already gives it (sections of one transport number their packets alike), else 3 or the
// next id the capture-time extension does not have in them (it has id 1 in our offers).
int OfferedTransportCcId(const SdpView* remote, const SdpView* local);

// The extension id this side offers for send times (abs-send-time): the one a description of the
// session already gives it, else 2 or the next id no other extension of ours has (transport_cc_id is
// the transport sequence number extension's).
int OfferedAbsSendTimeId(const SdpView* remote, const SdpView* local, int transport_cc_id);

// Adds the transport sequence number extension at id and transport-cc feedback to a receive
// section's format (the first one of the section: webrtcbin writes the extension lines of each
// format that names them).
void AddTransportCc(GstStructure* format, int id);

// The same in the formats of a section this side sends on (the transceiver's codec preferences, which
// its offers and answers take), for what the far end sends on that section too.
void TakeTransportCc(GstWebRTCRTPTransceiver* transceiver, int id);

// How often a receiving RTP session sends transport-cc feedback.
constexpr uint64_t kTransportCcIntervalNs = 50 * 1000 * 1000;

// Sets an RTP session (GStreamer's "rtpsession") to send its transport-cc feedback at that interval.
void ScheduleTransportCc(GstElement* rtpsession);

}  // namespace nodrix
