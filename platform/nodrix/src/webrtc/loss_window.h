#pragma once
// The share of a received RTP stream's packets that the network lost, over the span since the last
// reading: from the RTP session's cumulative counts (packets received, and lost as RTP counts them:
// expected minus received, before retransmissions repaired any). A span of fewer than kMinPackets
// keeps the last figure; the first reading covers the stream's whole life.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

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

// The packets of ours that the far end asked to have sent again, each counted once however often it
// asked (a receiver asks again while the retransmission is on its way or was lost too).
class RequestedPackets {
 public:
  static constexpr size_t kRemembered = 4096;

  void Add(uint32_t ssrc, uint16_t seqnum) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::pair<uint32_t, uint16_t> key{ssrc, seqnum};
    if (!seen_.insert(key).second) return;
    order_.push_back(key);
    if (order_.size() > kRemembered) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    ++count_;
  }
  uint64_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::pair<uint32_t, uint16_t>> seen_;
  std::deque<std::pair<uint32_t, uint16_t>> order_;
  uint64_t count_ = 0;
};

}  // namespace nodrix
