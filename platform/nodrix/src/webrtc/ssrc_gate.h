#pragma once
// Which sources (ssrcs) reach the SRTP decoder. The decoder makes a stream for every ssrc it is handed a
// packet of, and with this system's libsrtp each costs about 30 KB that is not given back while the
// connection lives, even once the stream is removed: a far end sending from ever new ssrcs would grow
// the process without bound. The ssrc is in clear in SRTP and SRTCP, so the gate judges each packet
// before decryption: a source already let in passes; a new one is let in only with a token from a
// bucket of kBurst that fills again at one every kRefillMs, and never more than kMaxSources in all.
// A normal session's sources (video, retransmission, audio, reports) and a sender restarting on a new
// ssrc pass at once; a flood adds a source every kRefillMs. Packets of a source refused are dropped and
// counted; the source is let in with a later packet once a token is there (refused ones are not kept).
//
// No GStreamer here: the receive path asks Admit for every packet, from streaming threads (RTP and
// RTCP may come on different ones).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

namespace nodrix {

class SsrcGate {
 public:
  static constexpr uint32_t kBurst = 16;
  static constexpr int64_t kRefillMs = 2000;
  static constexpr size_t kMaxSources = 1024;
  static constexpr int64_t kReportEveryMs = 5000;

  // The sender's ssrc of an SRTP or SRTCP packet (RFC 5761: payload types 192 to 223 are RTCP, whose
  // first packet names its sender at bytes 4 to 7; RTP names it at bytes 8 to 11); false when the
  // packet is too short to have one.
  static bool SsrcOf(const uint8_t* packet, size_t size, uint32_t* ssrc);

  // Whether a packet of ssrc, arriving at now_ms (a steady clock), goes on to the decoder.
  bool Admit(uint32_t ssrc, int64_t now_ms);

  // A line to log about refused packets, when there is one to write: at once for the first refusal
  // after a quiet report period, then at most every kReportEveryMs while refusals go on.
  bool TakeReport(int64_t now_ms, std::string* line);

 private:
  std::mutex mu_;
  std::unordered_set<uint32_t> admitted_;
  int64_t bucket_ms_ = int64_t{kBurst} * kRefillMs;
  int64_t filled_ms_ = -1;
  uint64_t refused_ = 0, refused_since_report_ = 0, admitted_since_report_ = 0;
  uint32_t last_refused_ssrc_ = 0;
  int64_t last_report_ms_ = -1;
};

}  // namespace nodrix
