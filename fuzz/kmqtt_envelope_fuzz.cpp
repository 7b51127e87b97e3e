// Unpacks arbitrary payloads as envelopes; whatever is accepted must survive packing and
// unpacking again unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "signal/kmqtt_envelope.h"
#include "signal/kmqtt_wrapper.h"

namespace {
void Sink(void*, const char*, int) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser registers the silent sink once, on the first input; the comma
  // expression then yields true.
  static bool registered = (KMQTT_registerLog(nullptr, Sink), true);
  (void)registered;
  char target[kKmqttPeerIdBuffer];
  char source[kKmqttPeerIdBuffer];
  int type = 0;
  char* msg = nullptr;
  // Inputs above 1048576 bytes are skipped, which also keeps the cast of size to int exact.
  if (size > 1 << 20) return 0;
  int rc = KMQTT_unpackMessage(target, source, &type, &msg, reinterpret_cast<const char*>(data),
                               static_cast<int>(size));
  if (rc != 0) {
    if (msg) std::abort();  // a refused payload hands out nothing
    return 0;
  }
  // Accepted ids hold at most 99 characters before the terminator, and a message must have been
  // handed out.
  if (std::strlen(target) > 99 || std::strlen(source) > 99 || !msg) std::abort();
  std::string again = KmqttBuildEnvelope(target, source, type, msg);
  char target2[kKmqttPeerIdBuffer];
  char source2[kKmqttPeerIdBuffer];
  int type2 = 0;
  char* msg2 = nullptr;
  if (KMQTT_unpackMessage(target2, source2, &type2, &msg2, again.data(), static_cast<int>(again.size())) != 0)
    std::abort();
  if (std::strcmp(target, target2) != 0 || std::strcmp(source, source2) != 0 || type != type2 ||
      std::strcmp(msg, msg2) != 0) {
    std::abort();
  }
  // Each successful unpack hands its message to the caller, so both are freed here to keep long
  // runs from leaking.
  std::free(msg);
  std::free(msg2);
  return 0;
}
