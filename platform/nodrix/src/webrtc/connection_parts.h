#pragma once
// The per-track and per-channel records of a connection, shared by its source files. Their
// GStreamer objects are referenced here and released when the connection closes.
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/connection.h"

namespace nodrix {

// Codec identifier of Opus in our records (audio).
constexpr int kCodecOpus = 100;
constexpr int kCodecRtx = 5;  // rtc::CodecInfo::codec of a retransmission entry ("apt": what it protects)
constexpr int kCodecFec = 6;  // rtc::CodecInfo::codec of a forward-error-correction entry

struct Connection::SendTrack {
  Connection* owner = nullptr;
  rtc::TrackInfo info;
  std::string mid;
  int codec = 0;  // rtc::VideoCodecType for video, kCodecOpus for audio
  int payload_type = 0;
  int ntp_id = 0;
  GstElement* appsrc = nullptr;                    // referenced
  GstElement* payloader = nullptr;                 // referenced
  GstPad* webrtc_pad = nullptr;                    // referenced
  GstWebRTCRTPTransceiver* transceiver = nullptr;  // referenced
  bool also_receives = false;                      // the far end sends on the same mid
  bool negotiated = false;                         // the last answer lets this side send on its mid
  RtpStamps stamps;
  std::atomic<uint64_t> refusals_in_row{0};  // frames refused one after the other for a backlog
  std::mutex push_mu;
  uint64_t last_pts = 0;
};

struct Connection::RecvTrack {
  Connection* owner = nullptr;
  std::string mid;
  uint32_t ssrc = 0;
  int kind = 0;   // 0 audio, 1 video
  int codec = 0;  // as MediaHeader::codec
  int clock_khz = 90;
  int ntp_id = 0;
  GstElement* appsink = nullptr;  // referenced
  GstPad* depay_sink = nullptr;   // referenced; key-frame requests go upstream from here
  RtpStamps stamps;
  // appsink thread only
  RtpUnwrapper unwrap;
  // The time value of received frames: the RTP timeline in milliseconds, from the first frame's
  // capture time when the far end sends capture times, else from its RTP timestamp / clock.
  bool time_anchored = false;
  int64_t time_anchor_ms = 0;
  int64_t first_unwrapped = 0;
  uint32_t sequence = 0;
  bool announced = false;
};

struct Connection::ExpectedTrack {
  rtc::TrackInfo info;
  GstWebRTCRTPTransceiver* transceiver = nullptr;  // referenced; on the offering side
};

struct Connection::Channel {
  rtc::DataChannelInit init;
  bool created_here = false;
  GstWebRTCDataChannel* local = nullptr;  // referenced; the one we send on
  bool local_open = false;
  std::vector<GstWebRTCDataChannel*> remote;  // referenced; opened by the far end
  struct Oversized {
    uint64_t bytes = 0;  // so far
    uint64_t first = 0;  // the size of its first piece
  };
  std::map<GstWebRTCDataChannel*, Oversized> oversized;  // a message being dropped, by channel
  uint64_t send_messages = 0, send_bytes = 0, recv_messages = 0, recv_bytes = 0, send_blocked = 0;
  uint64_t last_send_messages = 0, last_send_bytes = 0, last_recv_messages = 0, last_recv_bytes = 0;
  int64_t last_ms = 0;
};

// Media statistics per ssrc and of the whole session, as webrtcbin measured them.
struct Connection::NetStats {
  struct Stream {
    uint64_t packets = 0, bytes = 0;
    int64_t packets_lost = 0;
    // Received streams, as the RTP session counts them: lost before any retransmission repaired them.
    uint64_t network_received = 0;
    int64_t network_lost = 0;
    bool network_counted = false;
    double fraction_lost = 0, jitter_s = 0, rtt_s = 0;
    uint32_t nack_count = 0, pli_count = 0;
    bool outbound = false;
  };
  std::map<uint32_t, Stream> streams;
  double rtt_s = 0;
  uint64_t rtx_requests = 0;  // packets of ours the far end asked to have sent again, each once
  uint64_t rtp_bytes_sent = 0, rtp_bytes_received = 0;
};

GstCaps* NtpCaps();

}  // namespace nodrix
