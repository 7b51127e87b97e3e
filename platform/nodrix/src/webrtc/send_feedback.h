#pragma once
// What the far end reports about the media this side sends, into a SendRateEstimator: the report
// blocks and REMB messages of each RTCP compound the RTP session receives, and the per-packet send
// and arrival times the RTP session hands up the send chains when transport-cc feedback comes
// ("RTPTWCCPackets"). Its own lock; GStreamer's threads feed it, the connection's tick reads it.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "bwe/send_rate_estimator.h"

typedef struct _GstElement GstElement;
typedef struct _GstBuffer GstBuffer;
typedef struct _GstStructure GstStructure;

namespace nodrix {

// Whether a new estimate goes to the owner: the first one, one that moved more than 5 % from the last
// reported, or any other change once a second has passed since then.
bool EstimateWorthReporting(uint64_t last_bps, int64_t last_ms, uint64_t bps, int64_t now_ms);

class SendFeedback {
 public:
  SendFeedback();

  // The RTP session element whose received RTCP is read.
  static void WatchSession(GstElement* rtpsession, const std::shared_ptr<SendFeedback>& feedback);

  // A received RTCP compound (decrypted).
  void OnRtcp(GstBuffer* compound);
  // A "RTPTWCCPackets" structure; each send chain gets the same one, and it counts once.
  void OnTransportFeedback(const GstStructure* packets);

  // The video sources this side sends: their report blocks give the loss (any block when none is
  // about them).
  void SetVideoSsrcs(std::set<uint32_t> ssrcs);
  void SetType(int type);
  void SetTransportCc(bool negotiated);

  // The estimate within [min_bps, max_bps] now; true (and *bps) when it is to be reported.
  bool Poll(uint64_t min_bps, uint64_t max_bps, int64_t now_ms, uint64_t* bps);
  // The parts, for the log: loss bound, REMB, delay-based (bit/s; 0 none).
  std::tuple<uint64_t, uint64_t, uint64_t> Parts();

 private:
  std::mutex mu_;
  SendRateEstimator estimator_;
  std::set<uint32_t> video_ssrcs_;
  std::deque<std::tuple<unsigned, unsigned, unsigned>> recent_reports_;  // first, last seqnum, count
  uint64_t reported_bps_ = 0;
  int64_t reported_ms_ = -1;
};

}  // namespace nodrix
