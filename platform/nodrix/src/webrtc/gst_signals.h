#pragma once
// The GStreamer side of a connection's wiring: signal handlers and probes that hold the
// connection weakly and hand what happens to it. After Close nothing reaches the connection.
#include <memory>

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;
typedef struct _GstBus GstBus;
typedef struct _GSource GSource;

namespace nodrix {

class Connection;

// webrtcbin's signals and property notifications, and the pipeline's deep-element-added.
void ConnectWebrtcSignals(GstElement* pipeline, GstElement* webrtc, const std::shared_ptr<Connection>& connection);
// A data channel's messages, opening and buffered-amount-low.
void ConnectChannelSignals(GstWebRTCDataChannel* channel, const std::shared_ptr<Connection>& connection);
// Counts every packet that arrives on an ICE source element (the liveness watch, the transport's
// byte counts), and every packet an ICE sink element sends.
void WatchReceivedPackets(GstElement* nicesrc, const std::shared_ptr<Connection>& connection);
void WatchSentPackets(GstElement* nicesink, const std::shared_ptr<Connection>& connection);
// The far end's requests for retransmissions as they reach the retransmission sender.
void WatchRetransmissionRequests(GstElement* rtxsend, const std::shared_ptr<Connection>& connection);
// Received RTP as the SRTP decoder hands it on, before the RTP session sees it.
void WatchReceivedRtp(GstElement* srtpdec, const std::shared_ptr<Connection>& connection);
// The ICE agent's choice of candidate pair (libnice's NiceAgent).
void WatchSelectedPair(void* nice_agent, const std::shared_ptr<Connection>& connection);
// Empty data channel messages go out as RFC 8831 has them (one byte, the "empty" identifier).
void CarryEmptyMessages(GstElement* sctpenc);
// Lets no more SCTP packets into the SCTP decoder and waits for one it is handling. Packets that
// arrive while the decoder goes down would open new streams (source pads and their threads) in
// the middle of its teardown, which the decoder does not stop again.
void StopSctpInput(GstElement* sctpdec);
// The pipeline's bus messages, handled on the process-wide GLib thread; returns the source.
GSource* WatchBus(GstBus* bus, const std::shared_ptr<Connection>& connection);

}  // namespace nodrix
