#include "webrtc/rtp_admission.h"

#include <algorithm>
#include <sstream>

namespace nodrix {
namespace {

constexpr size_t kMaxCandidates = 64;
constexpr size_t kMaxRetired = 256;

// NAL unit types that begin a key frame: H.264 IDR slice, SPS, PPS; H.265 IRAP pictures (BLA, IDR,
// CRA), VPS, SPS, PPS.
bool H264KeyUnit(uint8_t type) { return type == 5 || type == 7 || type == 8; }
bool H265KeyUnit(uint8_t type) { return (type >= 16 && type <= 21) || (type >= 32 && type <= 34); }

// The units of an aggregation packet from `at` on: 16-bit size, then the unit.
template <typename IsKey>
bool AggregatesKeyUnit(const uint8_t* p, size_t size, size_t at, IsKey is_key) {
  while (at + 2 < size) {
    const size_t unit = (size_t{p[at]} << 8) | p[at + 1];
    at += 2;
    if (unit == 0 || at + unit > size) return false;
    if (is_key(p[at])) return true;
    at += unit;
  }
  return false;
}

}  // namespace

bool StartsKeyFrame(KeyFrameFormat format, const uint8_t* p, size_t size) {
  if (!p || size < 2) return false;
  if (format == KeyFrameFormat::kH264) {
    const uint8_t type = p[0] & 0x1f;
    if (type >= 1 && type <= 23) return H264KeyUnit(type);
    if (type == 24) {  // STAP-A
      return AggregatesKeyUnit(p, size, 1, [](uint8_t h) { return H264KeyUnit(h & 0x1f); });
    }
    if (type == 28 || type == 29) return (p[1] & 0x80) && H264KeyUnit(p[1] & 0x1f);  // FU-A, FU-B
    return false;
  }
  if (format == KeyFrameFormat::kH265) {
    const uint8_t type = (p[0] >> 1) & 0x3f;
    if (type < 48) return H265KeyUnit(type);
    if (type == 48) {  // aggregation packet
      return AggregatesKeyUnit(p, size, 2, [](uint8_t h) { return H265KeyUnit((h >> 1) & 0x3f); });
    }
    if (type == 49) return size >= 3 && (p[2] & 0x80) && H265KeyUnit(p[2] & 0x3f);  // fragment
    return false;
  }
  return false;
}

void RtpAdmission::SetSections(std::vector<Section> sections) {
  std::lock_guard<std::mutex> lock(mu_);
  described_ = true;
  std::map<std::string, SectionState> before;
  for (auto& s : sections_) before[s.section.mid] = std::move(s);
  sections_.clear();
  owner_.clear();
  repair_owner_.clear();
  for (auto& section : sections) {
    SectionState state;
    auto it = before.find(section.mid);
    auto named = [](const std::vector<uint32_t>& list, uint32_t ssrc) {
      return std::find(list.begin(), list.end(), ssrc) != list.end();
    };
    if (it != before.end()) {
      state.last_ms = it->second.last_ms;
      // A source that took the section over stays with it; the named ones are added below.
      for (uint32_t ssrc : it->second.sources) {
        if (!named(it->second.section.ssrcs, ssrc)) state.sources.insert(ssrc);
      }
      for (uint32_t ssrc : it->second.repair) {
        if (!named(it->second.section.repair_ssrcs, ssrc)) state.repair.insert(ssrc);
      }
    }
    for (uint32_t ssrc : section.ssrcs) {
      state.sources.insert(ssrc);
      retired_.erase(ssrc);
    }
    for (uint32_t ssrc : section.repair_ssrcs) {
      state.repair.insert(ssrc);
      retired_.erase(ssrc);
    }
    state.section = std::move(section);
    sections_.push_back(std::move(state));
  }
  for (size_t i = 0; i < sections_.size(); ++i) {
    for (uint32_t ssrc : sections_[i].sources) owner_.emplace(ssrc, i);
    for (uint32_t ssrc : sections_[i].repair) repair_owner_.emplace(ssrc, i);
  }
  for (auto it = key_frame_wanted_.begin(); it != key_frame_wanted_.end();)
    it = owner_.count(*it) ? std::next(it) : key_frame_wanted_.erase(it);
}

bool RtpAdmission::Steady(const Candidate& c, int64_t now_ms) const {
  return now_ms - c.run_start_ms >= kSteadyMs && c.packets >= kSteadyPackets;
}

RtpAdmission::Decision RtpAdmission::Admit(uint32_t ssrc, int payload_type, int64_t now_ms,
                                           const uint8_t* payload, size_t payload_size) {
  std::lock_guard<std::mutex> lock(mu_);
  Decision d;
  if (!described_) return d;  // nothing to judge by yet
  auto drop = [&](const char* reason) {
    d.pass = false;
    d.reason = reason;
    ++dropped_;
    ++dropped_since_report_;
    last_ssrc_ = ssrc;
    last_payload_type_ = payload_type;
    last_reason_ = reason;
    return d;
  };
  bool known_type = false;
  for (const auto& s : sections_) known_type = known_type || s.section.payload_types.count(payload_type) > 0;
  if (!known_type) return drop("payload type not announced");
  auto owned = owner_.find(ssrc);
  if (owned != owner_.end()) {
    sections_[owned->second].last_ms = now_ms;
    // Asked once the RTP session has seen the source (the packet that took over went on before).
    d.request_key_frame = !key_frame_wanted_.empty() && key_frame_wanted_.erase(ssrc) > 0;
    return d;
  }
  if (repair_owner_.count(ssrc)) return d;
  if (retired_.count(ssrc)) return drop("source replaced by a newer one");
  for (size_t i = 0; i < sections_.size(); ++i) {
    SectionState& s = sections_[i];
    if (!s.section.repair_payload_types.count(payload_type) || !s.repair.empty()) continue;
    s.repair.insert(ssrc);  // the section's first repair source
    repair_owner_[ssrc] = i;
    return d;
  }

  auto it = candidates_.find(ssrc);
  if (it == candidates_.end()) {
    if (candidates_.size() >= kMaxCandidates) {
      auto oldest = candidates_.begin();
      for (auto c = candidates_.begin(); c != candidates_.end(); ++c) {
        if (c->second.last_ms < oldest->second.last_ms) oldest = c;
      }
      candidates_.erase(oldest);
    }
    it = candidates_.emplace(ssrc, Candidate{now_ms, now_ms, 0}).first;
  }
  Candidate& c = it->second;
  if (now_ms - c.last_ms > kQuietMs) {
    c.run_start_ms = now_ms;
    c.packets = 0;
  }
  c.last_ms = now_ms;
  ++c.packets;

  for (size_t i = 0; i < sections_.size(); ++i) {
    SectionState& s = sections_[i];
    if (!s.section.payload_types.count(payload_type) || s.section.repair_payload_types.count(payload_type))
      continue;
    const bool unclaimed = s.sources.empty();
    const bool quiet = s.last_ms < 0 || now_ms - s.last_ms >= kQuietMs;
    const auto format = s.section.key_frame_formats.find(payload_type);
    const bool key_frame = !unclaimed && format != s.section.key_frame_formats.end() &&
                           StartsKeyFrame(format->second, payload, payload_size);
    if (!unclaimed && !key_frame && !(quiet && Steady(c, now_ms))) continue;
    if (!unclaimed) d.replaced = *s.sources.begin();
    for (const auto* old_sources : {&s.sources, &s.repair}) {
      for (uint32_t old : *old_sources) {
        owner_.erase(old);
        repair_owner_.erase(old);
        key_frame_wanted_.erase(old);
        if (retired_.size() < kMaxRetired) retired_.insert(old);
      }
    }
    s.sources = {ssrc};
    s.repair.clear();
    s.last_ms = now_ms;
    owner_[ssrc] = i;
    candidates_.erase(it);
    d.took_over = !unclaimed;
    d.at_key_frame = key_frame;
    d.mid = s.section.mid;
    if (d.took_over) key_frame_wanted_.insert(ssrc);
    return d;
  }
  return drop("source not announced");
}

uint64_t RtpAdmission::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

bool RtpAdmission::TakeReport(int64_t now_ms, std::string* line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (dropped_since_report_ == 0) return false;
  if (last_report_ms_ >= 0 && now_ms - last_report_ms_ < kReportEveryMs) return false;
  std::ostringstream os;
  os << dropped_since_report_ << " received RTP packet" << (dropped_since_report_ == 1 ? "" : "s")
     << " dropped (last: ssrc " << last_ssrc_ << " payload type " << last_payload_type_ << ", "
     << last_reason_ << "); " << dropped_ << " in all";
  *line = os.str();
  dropped_since_report_ = 0;
  last_report_ms_ = now_ms;
  return true;
}

}  // namespace nodrix
