#include "webrtc/ssrc_gate.h"

#include <algorithm>
#include <sstream>

namespace nodrix {
namespace {

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

bool SsrcGate::SsrcOf(const uint8_t* packet, size_t size, uint32_t* ssrc) {
  if (size < 2) return false;
  const bool rtcp = packet[1] >= 192 && packet[1] <= 223;
  const size_t at = rtcp ? 4 : 8;
  if (size < at + 4) return false;
  *ssrc = BigEndian32(packet + at);
  return true;
}

bool SsrcGate::Admit(uint32_t ssrc, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  if (admitted_.count(ssrc)) return true;
  // The bucket holds milliseconds of refill: each millisecond adds one, a source takes kRefillMs.
  const int64_t full = int64_t{kBurst} * kRefillMs;
  if (filled_ms_ >= 0 && now_ms > filled_ms_) bucket_ms_ = std::min(full, bucket_ms_ + (now_ms - filled_ms_));
  if (filled_ms_ < 0 || now_ms > filled_ms_) filled_ms_ = now_ms;
  if (bucket_ms_ >= kRefillMs && admitted_.size() < kMaxSources) {
    bucket_ms_ -= kRefillMs;
    admitted_.insert(ssrc);
    ++admitted_since_report_;
    return true;
  }
  ++refused_;
  ++refused_since_report_;
  last_refused_ssrc_ = ssrc;
  return false;
}

bool SsrcGate::TakeReport(int64_t now_ms, std::string* line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (refused_since_report_ == 0) return false;
  const bool starting = last_report_ms_ < 0 || now_ms - last_report_ms_ >= 2 * kReportEveryMs;
  if (!starting && now_ms - last_report_ms_ < kReportEveryMs) return false;
  std::ostringstream os;
  if (starting) {
    os << "packets of new sources are dropped before decryption: the far end sends from more new ssrcs than "
       << kBurst << " at once and one every " << kRefillMs << " ms (last: ssrc " << last_refused_ssrc_ << "; "
       << admitted_.size() << " sources let in)";
  } else {
    os << refused_since_report_ << " packet" << (refused_since_report_ == 1 ? "" : "s")
       << " of new sources dropped before decryption (last: ssrc " << last_refused_ssrc_ << "), "
       << admitted_since_report_ << " sources let in since the last report, " << admitted_.size()
       << " in all; " << refused_ << " packets dropped in all";
  }
  *line = os.str();
  refused_since_report_ = 0;
  admitted_since_report_ = 0;
  last_report_ms_ = now_ms;
  return true;
}

}  // namespace nodrix
