// Feeds one input to the signalling address parser, the address list splitter and the scheduling reply
// reader, and checks what they promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "signalling/ScheduleReply.h"
#include "signalling/SignallingUrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const strova::UrlParts parts = strova::parseUrl(text);
  if (parts.port == 0) std::abort();  // a missing port always gets its default
  if (!parts.path.empty() && parts.path[0] != '/') std::abort();
  for (const auto& piece : strova::splitAddressList(text)) {
    if (piece.find(';') != std::string::npos) std::abort();
    if (strova::withSignalScheme(piece).compare(0, 4, "http") != 0) std::abort();
  }
  const strova::ScheduleReply reply = strova::readScheduleReply(text);
  if (!reply.usable && (reply.hasSignalings || reply.hasSignaling)) std::abort();
  for (const auto& address : reply.signalings) {
    if (!address.empty() && address.compare(0, 4, "http") != 0) std::abort();
  }
  return 0;
}
