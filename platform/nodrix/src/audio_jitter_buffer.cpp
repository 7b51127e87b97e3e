#include "audio_jitter_buffer.h"

#include <algorithm>
#include <limits>

namespace nodrix {
namespace {

constexpr int64_t kPerMs = AudioJitterBuffer::kRate / 1000;
constexpr int64_t kJitterWindowMs = 3000;  // arrivals the buffer sizes itself by
constexpr size_t kMinArrivals = 20;        // before it resizes itself at all
constexpr size_t kMaxArrivals = 1000;
constexpr int kJitterMarginMs = 10;   // held beyond the jitter
constexpr int kStartHoldMs = 60;      // held at the start while the jitter is not known yet
constexpr int64_t kLowSlackMs = 2;    // the latest packets came closer to their time: grow
constexpr int64_t kHighSlackMs = 15;  // even the latest came this early: shrink
constexpr int64_t kRoomMs = 6;        // a period retimed must fit between the bounds
constexpr int kMaxConcealMs = 80;     // concealed while nothing arrives, silence after
constexpr int kOverlongMs = 350;      // beyond the upper bound: skip ahead to the target
constexpr size_t kMaxPackets = 500;
constexpr int kStepSamples = 480;    // a silent step
constexpr int kLowestConceal = 120;  // 2.5 ms, the shortest frame a concealment makes

}  // namespace

AudioJitterBuffer::AudioJitterBuffer() : bounds_(Bounds{}) {}
AudioJitterBuffer::AudioJitterBuffer(Bounds bounds) : bounds_(bounds) {}

int64_t AudioJitterBuffer::Unwrap(uint32_t ts) {
  if (!have_ts_) {
    have_ts_ = true;
    last_ts_ = ts;
    return last_ts_;
  }
  const int64_t unwrapped = last_ts_ + static_cast<int32_t>(ts - static_cast<uint32_t>(last_ts_));
  last_ts_ = std::max(last_ts_, unwrapped);
  return unwrapped;
}

void AudioJitterBuffer::Note(int64_t ts, int64_t arrival_ms) {
  Arrival a;
  a.arrival_ms = arrival_ms;
  a.transit_ms = static_cast<double>(arrival_ms) - static_cast<double>(ts) / kPerMs;
  a.timed = started_;
  a.slack = started_ ? ts - next_ts_ - adjusted_ : 0;
  window_.push_back(a);
  while (window_.size() > kMaxArrivals || arrival_ms - window_.front().arrival_ms > kJitterWindowMs) {
    window_.pop_front();
  }
}

void AudioJitterBuffer::Restart() {
  started_ = false;
  packets_.clear();
  window_.clear();
  held_ms_ = 0;
  expanded_ = 0;
  counts_.restarts++;
}

int64_t AudioJitterBuffer::BufferedSamples() const {
  if (packets_.empty()) return 0;
  const auto& last = *packets_.rbegin();
  return last.first + last.second.samples - (started_ ? next_ts_ : packets_.begin()->first);
}

void AudioJitterBuffer::Insert(uint32_t rtp_timestamp, int samples, int64_t arrival_ms, std::string packet) {
  const int64_t ts = Unwrap(rtp_timestamp);
  if (samples <= 0 || samples > 120 * kPerMs) samples = last_samples_;
  if (started_) {
    const bool paused = packets_.empty() && ts - next_ts_ > bounds_.max_ms * kPerMs;
    const bool new_timeline = ts < next_ts_ - kRate;
    if (paused || new_timeline) Restart();
  }
  Note(ts, arrival_ms);
  if (started_ && ts + samples <= next_ts_) {
    // Its step was concealed already. The buffer grows at once by how late it came, within the
    // upper bound, so that the next one as late is in time.
    counts_.late++;
    grow_ = std::max(grow_, next_ts_ - ts + kLowSlackMs * kPerMs);
    return;
  }
  if (packets_.size() >= kMaxPackets) {
    packets_.erase(packets_.begin());
    counts_.skipped++;
  }
  packets_.emplace(ts, Packet{std::move(packet), samples});
  if (started_ && BufferedSamples() > (bounds_.max_ms + kOverlongMs) * kPerMs) {
    // A burst after a stall: skip the oldest down to the target rather than lag behind for long.
    const int64_t before = next_ts_;
    while (packets_.size() > 1 && BufferedSamples() > target_ms() * kPerMs) {
      packets_.erase(packets_.begin());
      next_ts_ = packets_.begin()->first;
      counts_.skipped++;
    }
    adjusted_ -= next_ts_ - before;
  }
}

bool AudioJitterBuffer::SlackRange(int64_t* lo, int64_t* hi) const {
  size_t n = 0;
  *lo = std::numeric_limits<int64_t>::max();
  *hi = std::numeric_limits<int64_t>::min();
  for (const auto& a : window_) {
    if (!a.timed) continue;
    ++n;
    *lo = std::min(*lo, a.slack + adjusted_);
    *hi = std::max(*hi, a.slack + adjusted_);
  }
  return n >= kMinArrivals;
}

int AudioJitterBuffer::Adjustment() const {
  int64_t lo = 0, hi = 0;
  if (!SlackRange(&lo, &hi)) return 0;
  const int64_t min = bounds_.min_ms * kPerMs, max = bounds_.max_ms * kPerMs, room = kRoomMs * kPerMs;
  int64_t change = 0;
  if (hi < min) {
    change = min - hi;
  } else if (hi > max) {
    change = max - hi;
  } else if (lo < kLowSlackMs * kPerMs && max - hi >= room) {
    change = std::min(kLowSlackMs * kPerMs - lo, max - hi);
  } else if (lo > kHighSlackMs * kPerMs && hi - min >= room) {
    change = -std::min(lo - kHighSlackMs * kPerMs, hi - min);
  }
  return static_cast<int>(change);
}

void AudioJitterBuffer::Retimed(int samples) {
  adjusted_ += samples;
  if (samples > 0) counts_.stretched += samples;
  if (samples < 0) counts_.shrunk -= samples;
}

AudioJitterBuffer::Out AudioJitterBuffer::Take() {
  Out out;
  out.samples = kStepSamples;
  if (!started_) {
    if (packets_.empty()) return out;
    // The first packets of a connection often come late and in a burst: they do not size the
    // buffer; what they hold beyond the bound is played faster.
    const int hold_ms = std::clamp(kStartHoldMs, bounds_.min_ms, bounds_.max_ms);
    held_ms_ += kStepSamples / kPerMs;
    if (held_ms_ < hold_ms && BufferedSamples() < hold_ms * kPerMs) return out;
    window_.clear();
    started_ = true;
    next_ts_ = packets_.begin()->first;
    expanded_ = 0;
    grow_ = 0;
  }
  int64_t lo = 0, hi = 0;
  const bool sized = SlackRange(&lo, &hi);
  if (grow_ > 0) {
    const int64_t step =
        std::min<int64_t>(last_samples_, (grow_ + kLowestConceal - 1) / kLowestConceal * kLowestConceal);
    if (sized && hi + step > bounds_.max_ms * kPerMs) {
      grow_ = 0;
    } else {  // a concealed step in front of the next packet: the playout position waits
      grow_ = std::max<int64_t>(grow_ - step, 0);
      adjusted_ += step;
      counts_.concealed++;
      out.step = Step::kConceal;
      out.samples = static_cast<int>(step);
      return out;
    }
  }
  auto it = packets_.begin();
  if (it != packets_.end() && it->first <= next_ts_) {
    out.step = Step::kPacket;
    out.samples = it->second.samples;
    out.packet = std::move(it->second.bytes);
    next_ts_ = it->first + it->second.samples;
    last_samples_ = it->second.samples;
    packets_.erase(it);
    expanded_ = 0;
    counts_.packets++;
    out.adjust = Adjustment();
    return out;
  }
  if (it != packets_.end()) {  // lost: a later packet is here
    const int64_t gap = it->first - next_ts_;
    const int samples =
        static_cast<int>(std::min<int64_t>(last_samples_, gap) / kLowestConceal * kLowestConceal);
    if (samples == 0) {  // a sliver, not a frame: play the packet a little early
      next_ts_ = it->first;
      return Take();
    }
    auto following = packets_.find(next_ts_ + samples);
    if (following != packets_.end()) {
      out.step = Step::kFec;
      out.packet = following->second.bytes;
      counts_.fec++;
    } else {
      out.step = Step::kConceal;
    }
    out.samples = samples;
    next_ts_ += samples;
    expanded_ = 0;
    counts_.concealed++;
    out.adjust = Adjustment();
    return out;
  }
  // Nothing here: the sender is late or paused. The playout position waits, so a late packet
  // still plays and the buffer has grown by what was concealed meanwhile; at the upper bound it
  // goes on instead. After a while of concealing, silence, and the position waits for the sender.
  const bool bounded = sized && hi + last_samples_ > bounds_.max_ms * kPerMs;
  if (expanded_ < (bounded ? 4 : 1) * kMaxConcealMs * kPerMs) {
    out.step = Step::kConceal;
    out.samples = last_samples_;
    counts_.concealed++;
    if (bounded) {
      next_ts_ += out.samples;
    } else {
      adjusted_ += out.samples;
    }
  }
  expanded_ += out.samples;
  return out;
}

int AudioJitterBuffer::jitter_ms() const {
  if (window_.empty()) return 0;
  double lo = window_.front().transit_ms, hi = lo;
  for (const auto& a : window_) {
    lo = std::min(lo, a.transit_ms);
    hi = std::max(hi, a.transit_ms);
  }
  return static_cast<int>(hi - lo + 0.5);
}

int AudioJitterBuffer::target_ms() const {
  return std::clamp(jitter_ms() + kJitterMarginMs, bounds_.min_ms, bounds_.max_ms);
}

int AudioJitterBuffer::delay_ms() const {
  int64_t lo = 0, hi = 0;
  if (!SlackRange(&lo, &hi)) return started_ ? static_cast<int>(BufferedSamples() / kPerMs) : 0;
  return static_cast<int>(std::max<int64_t>(hi, 0) / kPerMs);
}

int AudioJitterBuffer::buffered_ms() const { return static_cast<int>(BufferedSamples() / kPerMs); }

}  // namespace nodrix
