// Arbitrary bytes as a remote description and as a remote candidate: either refused with a
// reason, or accepted with what the connection relies on (unique, non-empty mids; a candidate
// whose normalized text reads back the same); and masked so that no ICE password is left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "webrtc/sdp_text.h"

namespace {

// Every "a=ice-pwd:" of masked text is followed by the mask and a line end (or the text's end).
bool FullyMasked(const std::string& masked) {
  static const std::string kKey = "a=ice-pwd:";
  for (size_t at = masked.find(kKey); at != std::string::npos; at = masked.find(kKey, at + 1)) {
    const size_t value = at + kKey.size();
    if (masked.compare(value, 6, "******") != 0) return false;
    if (value + 6 < masked.size() && masked[value + 6] != '\r' && masked[value + 6] != '\n') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  nodrix::SdpView view;
  std::string error;
  if (nodrix::ParseSdp(text, &view, &error)) {
    if (view.media.size() > nodrix::kMaxSdpMedia) std::abort();
    std::set<std::string> mids;
    for (const auto& m : view.media) {
      if (m.mid.empty() || m.mid.size() > nodrix::kMaxMidBytes || !mids.insert(m.mid).second) std::abort();
      if (m.ntp64_id < 0 || m.ntp64_id > 255) std::abort();
      for (const auto& c : m.codecs) {
        if (c.payload_type < 0 || c.payload_type > 127) std::abort();
      }
    }
  } else if (error.empty()) {
    std::abort();
  }
  const std::string masked = nodrix::MaskSdp(text);
  if (!FullyMasked(masked) || nodrix::MaskSdp(masked) != masked) std::abort();

  nodrix::CandidateView c;
  std::string normalized;
  if (nodrix::ParseCandidate(text, &c, &normalized, &error)) {
    nodrix::CandidateView again;
    std::string twice;
    if (!nodrix::ParseCandidate(normalized, &again, &twice, &error) || twice != normalized ||
        again.address != c.address || again.port != c.port || again.type != c.type ||
        again.transport != c.transport || again.ufrag != c.ufrag) {
      std::abort();
    }
  } else if (error.empty()) {
    std::abort();
  }
  return 0;
}
