#include "webrtc/rtp_admission.h"

#include <algorithm>
#include <sstream>
#include <utility>

namespace nodrix {
namespace {

constexpr size_t kMaxRetired = 256;

// The key-frame parts of NAL units: H.264 IDR slice, SPS, PPS; H.265 IRAP pictures (BLA, IDR, CRA),
// VPS, SPS, PPS.
unsigned H264Part(uint8_t header) {
  switch (header & 0x1f) {
    case 5:
      return kKeyPicture;
    case 7:
      return kSequenceParameters;
    case 8:
      return kPictureParameters;
    default:
      return 0;
  }
}

unsigned H265Part(uint8_t type) {
  if (type >= 16 && type <= 21) return kKeyPicture;
  switch (type) {
    case 32:
      return kVideoParameters;
    case 33:
      return kSequenceParameters;
    case 34:
      return kPictureParameters;
    default:
      return 0;
  }
}

// The parts of every unit of an aggregation packet from `at` on.
template <typename PartOf>
unsigned AggregatedParts(const uint8_t* p, size_t size, size_t at, PartOf part_of) {
  unsigned parts = 0;
  while (at + 2 < size) {
    const size_t unit = (size_t{p[at]} << 8) | p[at + 1];
    at += 2;
    if (unit == 0 || at + unit > size) break;
    parts |= part_of(p[at]);
    at += unit;
  }
  return parts;
}

}  // namespace

unsigned KeyFrameParts(KeyFrameFormat format, const uint8_t* p, size_t size) {
  if (!p || size < 2) return 0;
  if (format == KeyFrameFormat::kH264) {
    const uint8_t type = p[0] & 0x1f;
    if (type >= 1 && type <= 23) return H264Part(type);
    if (type == 24) return AggregatedParts(p, size, 1, H264Part);             // STAP-A
    if (type == 28 || type == 29) return (p[1] & 0x80) ? H264Part(p[1]) : 0;  // FU-A, FU-B
    return 0;
  }
  if (format == KeyFrameFormat::kH265) {
    const uint8_t type = (p[0] >> 1) & 0x3f;
    if (type < 48) return H265Part(type);
    if (type == 48) return AggregatedParts(p, size, 2, [](uint8_t h) { return H265Part((h >> 1) & 0x3f); });
    if (type == 49) return size >= 3 && (p[2] & 0x80) ? H265Part(p[2] & 0x3f) : 0;
    return 0;
  }
  return 0;
}

unsigned WholeKeyFrame(KeyFrameFormat format) {
  const unsigned h264 = kKeyPicture | kSequenceParameters | kPictureParameters;
  return format == KeyFrameFormat::kH265 ? h264 | kVideoParameters : h264;
}

bool StartsKeyFrame(KeyFrameFormat format, const uint8_t* p, size_t size) {
  return KeyFrameParts(format, p, size) != 0;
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

void RtpAdmission::Dropped(uint32_t ssrc, int payload_type, const char* reason, uint64_t count) {
  dropped_ += count;
  dropped_since_report_ += count;
  last_ssrc_ = ssrc;
  last_payload_type_ = payload_type;
  last_reason_ = reason;
}

void RtpAdmission::LetGo(uint32_t ssrc, Candidate& c) {
  if (!c.held.empty()) Dropped(ssrc, c.payload_type, "source not announced", c.held.size());
  held_bytes_ -= c.held_bytes;
  c.held.clear();
  c.held_bytes = 0;
  c.parts = 0;
  c.whole = false;
}

bool RtpAdmission::Hold(Candidate& c, const Packet& packet, KeyFrameFormat format, const Keep& keep) {
  if (!keep || format == KeyFrameFormat::kNone) return false;
  const bool in_order = !c.held.empty() && packet.sequence == c.next_sequence;
  if (!c.whole && !in_order) {
    // A key frame with a packet missing (or none begun): only the start of a new one is held.
    LetGo(packet.ssrc, c);
    if (!StartsKeyFrame(format, packet.payload, packet.payload_size)) return false;
  }
  const unsigned parts = c.parts | KeyFrameParts(format, packet.payload, packet.payload_size);
  const bool whole = (parts & WholeKeyFrame(format)) == WholeKeyFrame(format);
  // The picture ends with its marker bit: whole, or no key frame to start from. The bounds end what
  // a source that never finishes (or never takes over) holds.
  if ((!c.whole && packet.marker && !whole) || c.held.size() >= kMaxHeldPackets ||
      held_bytes_ + packet.size > kMaxHeldBytes) {
    LetGo(packet.ssrc, c);
    return false;
  }
  c.held.push_back(keep());
  c.held_bytes += packet.size;
  held_bytes_ += packet.size;
  c.next_sequence = static_cast<uint16_t>(packet.sequence + 1);
  c.parts = parts;
  c.whole = c.whole || (packet.marker && whole);
  return true;
}

void RtpAdmission::Drop(const Packet& packet, const char* reason, Decision* d) {
  d->pass = false;
  d->reason = reason;
  Dropped(packet.ssrc, packet.payload_type, reason, 1);
}

bool RtpAdmission::AdmitByHeader(const Packet& header, int64_t now_ms, Decision* d) {
  std::lock_guard<std::mutex> lock(mu_);
  *d = {};
  return DecideByHeader(header, now_ms, d);
}

RtpAdmission::Decision RtpAdmission::Admit(const Packet& packet, int64_t now_ms, const Keep& keep) {
  std::lock_guard<std::mutex> lock(mu_);
  Decision d;
  if (DecideByHeader(packet, now_ms, &d)) return d;
  return AdmitStranger(packet, now_ms, keep);
}

bool RtpAdmission::DecideByHeader(const Packet& packet, int64_t now_ms, Decision* d) {
  if (!described_) return true;  // nothing to judge by yet
  const uint32_t ssrc = packet.ssrc;
  const int payload_type = packet.payload_type;
  bool known_type = false;
  for (const auto& s : sections_) known_type = known_type || s.section.payload_types.count(payload_type) > 0;
  if (!known_type) {
    Drop(packet, "payload type not announced", d);
    return true;
  }
  const auto owned = owner_.find(ssrc);
  if (owned != owner_.end()) {
    sections_[owned->second].last_ms = now_ms;
    // Asked once the RTP session has seen the source (the packet that took over went on before).
    d->request_key_frame = !key_frame_wanted_.empty() && key_frame_wanted_.erase(ssrc) > 0;
    return true;
  }
  if (repair_owner_.count(ssrc)) return true;
  if (retired_.count(ssrc)) {
    Drop(packet, "source replaced by a newer one", d);
    return true;
  }
  for (size_t i = 0; i < sections_.size(); ++i) {
    SectionState& s = sections_[i];
    if (!s.section.repair_payload_types.count(payload_type) || !s.repair.empty()) continue;
    s.repair.insert(ssrc);  // the section's first repair source
    repair_owner_[ssrc] = i;
    return true;
  }
  return false;
}

RtpAdmission::Decision RtpAdmission::AdmitStranger(const Packet& packet, int64_t now_ms, const Keep& keep) {
  Decision d;
  const uint32_t ssrc = packet.ssrc;
  const int payload_type = packet.payload_type;
  auto drop = [&](const char* reason) {
    Drop(packet, reason, &d);
    return d;
  };

  // The section whose media this would be: one that has no source yet, else one whose sources went
  // quiet and that may be taken over now, else the first one of its payload type.
  const auto media_of = [&](const SectionState& s) {
    return s.section.payload_types.count(payload_type) && !s.section.repair_payload_types.count(payload_type);
  };
  const auto open_to_takeover = [&](const SectionState& s) {
    return (s.last_ms < 0 || now_ms - s.last_ms >= kQuietMs) &&
           (s.takeover_ms < 0 || now_ms - s.takeover_ms >= kTakeoverEveryMs);
  };
  size_t i = sections_.size();
  for (int pass = 0; pass < 3 && i == sections_.size(); ++pass) {
    for (size_t k = 0; k < sections_.size() && i == sections_.size(); ++k) {
      const SectionState& s = sections_[k];
      if (media_of(s) && (pass == 2 || (pass == 0 ? s.sources.empty() : open_to_takeover(s)))) i = k;
    }
  }
  if (i == sections_.size()) return drop("source not announced");
  SectionState& s = sections_[i];
  const bool unclaimed = s.sources.empty();

  auto it = candidates_.find(ssrc);
  if (!unclaimed && it == candidates_.end()) {
    if (candidates_.size() >= kMaxCandidates) {
      // The one heard from longest ago makes way; one that holds a whole key frame only for another.
      auto oldest = candidates_.begin();
      for (auto c = candidates_.begin(); c != candidates_.end(); ++c) {
        if (std::make_pair(c->second.whole, c->second.last_ms) <
            std::make_pair(oldest->second.whole, oldest->second.last_ms)) {
          oldest = c;
        }
      }
      LetGo(oldest->first, oldest->second);
      candidates_.erase(oldest);
    }
    Candidate c;
    c.run_start_ms = c.last_ms = now_ms;
    it = candidates_.emplace(ssrc, std::move(c)).first;
  }
  bool whole_key_frame = false;
  if (!unclaimed) {
    Candidate& c = it->second;
    if (now_ms - c.last_ms > kQuietMs) {
      c.run_start_ms = now_ms;
      c.packets = 0;
    }
    c.last_ms = now_ms;
    c.payload_type = payload_type;
    ++c.packets;
    const auto format = s.section.key_frame_formats.find(payload_type);
    d.held = Hold(c, packet,
                  format == s.section.key_frame_formats.end() ? KeyFrameFormat::kNone : format->second, keep);
    whole_key_frame = d.held && c.whole;
    // A source that sends keeps its section; takeovers are spaced.
    if (!open_to_takeover(s) || !(whole_key_frame || Steady(c, now_ms))) {
      if (!d.held) return drop("source not announced");
      d.pass = false;
      return d;
    }
    if (whole_key_frame) {
      // It goes on with its key frame: what was held, this packet last.
      d.release = std::move(c.held);
      held_bytes_ -= c.held_bytes;
      d.pass = false;
    } else {
      // A key frame it had begun goes (the source is asked for a new one); this packet goes on.
      if (d.held) {
        c.held.pop_back();
        c.held_bytes -= packet.size;
        held_bytes_ -= packet.size;
        d.held = false;
      }
      LetGo(ssrc, c);
    }
    candidates_.erase(it);
    d.replaced = *s.sources.begin();
    s.takeover_ms = now_ms;
  }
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
  d.took_over = !unclaimed;
  d.at_key_frame = whole_key_frame;
  d.mid = s.section.mid;
  if (d.took_over) key_frame_wanted_.insert(ssrc);
  return d;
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
