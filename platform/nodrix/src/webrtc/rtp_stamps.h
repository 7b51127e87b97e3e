#pragma once
// Which RTP timestamp and capture time belong to a buffer timestamp: filled where RTP packets
// pass (sending: the frame's own values; receiving: what the packet carried) and read where the
// frame is handled. A few recent entries are kept; all of one frame share its buffer timestamp.
#include <array>
#include <cstdint>
#include <mutex>

namespace nodrix {

class RtpStamps {
 public:
  // Frames whose entries are kept: a sender queues no more than this minus the one in hand.
  static constexpr size_t kCapacity = 64;

  struct Entry {
    uint64_t pts = UINT64_MAX;
    uint32_t rtp = 0;
    int64_t capture_ntp_ms = 0;
  };

  void Put(uint64_t pts, uint32_t rtp, int64_t capture_ntp_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& e : entries_) {
      if (e.pts == pts) {
        e.rtp = rtp;
        if (capture_ntp_ms) e.capture_ntp_ms = capture_ntp_ms;
        return;
      }
    }
    entries_[next_] = Entry{pts, rtp, capture_ntp_ms};
    next_ = (next_ + 1) % entries_.size();
  }

  bool Get(uint64_t pts, Entry* out) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : entries_) {
      if (e.pts == pts) {
        *out = e;
        return true;
      }
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::array<Entry, kCapacity> entries_{};
  size_t next_ = 0;
};

// Extends 32-bit RTP timestamps to 64 bits across wraps.
class RtpUnwrapper {
 public:
  int64_t Unwrap(uint32_t rtp) {
    if (!started_) {
      started_ = true;
      last_ = rtp;
      value_ = rtp;
      return value_;
    }
    const int32_t delta = static_cast<int32_t>(rtp - last_);
    last_ = rtp;
    value_ += delta;
    return value_;
  }

 private:
  bool started_ = false;
  uint32_t last_ = 0;
  int64_t value_ = 0;
};

}  // namespace nodrix
