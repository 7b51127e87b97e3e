// Feeds one input to every parser of the manager's incoming messages and to the record
// configuration parser; the first byte picks whether the envelope named a sender.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/base64.h"
#include "manager/core/kelo_manager_interface.h"
#include "manager/core/peer_message_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool has_source = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  PeerMessage message = ParsePeerMessage(text.c_str(), has_source);
  if (message.kind != PeerMessage::kFieldStats && !message.stats.empty()) __builtin_trap();
  GatewayData gateway = ParseGatewayData(text.c_str());
  if (gateway.has_body) {
    std::string decoded;
    Base64Decode(gateway.body, decoded);
  }
  RtcConfigReply reply = ParseRtcConfigReply(text.c_str());
  if (!reply.has_signalings && !reply.signalings.empty()) __builtin_trap();
  for (const RecordEntry& entry : KeloManagerInterface::parseRecordConfig(text)) {
    if (entry.duration < 0) __builtin_trap();
    if (entry.duration > 0 && entry.file.find("%T") == std::string::npos) __builtin_trap();
  }
  return 0;
}
