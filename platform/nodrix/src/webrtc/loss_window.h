#pragma once
// The share of a received RTP stream's packets that the network lost, over the span since the last
// reading: from the RTP session's cumulative counts (packets received, and lost as RTP counts them:
// expected minus received, before retransmissions repaired any). A span of fewer than kMinPackets
// keeps the last figure; the first reading covers the stream's whole life.
#include <algorithm>
#include <cstdint>

namespace nodrix {

class LossWindow {
 public:
  static constexpr int64_t kMinPackets = 50;

  double Update(uint64_t received, int64_t lost) {
    const int64_t r = static_cast<int64_t>(received) - received_, l = lost - lost_;
    if (started_ && r + std::max<int64_t>(l, 0) < kMinPackets) return share_;
    if (r + std::max<int64_t>(l, 0) > 0) {
      share_ = std::clamp(
          static_cast<double>(std::max<int64_t>(l, 0)) / static_cast<double>(r + std::max<int64_t>(l, 0)),
          0.0, 1.0);
    }
    started_ = true;
    received_ = static_cast<int64_t>(received);
    lost_ = lost;
    return share_;
  }

 private:
  bool started_ = false;
  int64_t received_ = 0, lost_ = 0;
  double share_ = 0;
};

}  // namespace nodrix
