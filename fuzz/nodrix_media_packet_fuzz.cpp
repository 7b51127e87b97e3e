// Arbitrary bytes as a received media frame payload, and as a stream of frames: either refused
// with a reason, or accepted with a body that lies inside the payload and header fields that
// write back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "media_packet.h"
#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nodrix::MediaPacketView v;
  const char* error = nullptr;
  if (nodrix::ParseMediaPacket(data, size, &v, &error)) {
    if (v.data < data || v.data + v.size != data + size || v.size == 0) std::abort();
    std::string head;
    nodrix::WriteMediaHeader(v.header, &head);
    if (head.size() != nodrix::kMediaHeaderBytes || std::memcmp(head.data(), data, head.size()) != 0) std::abort();
  } else if (!error || !*error) {
    std::abort();
  }
  // The same bytes as a stream of frames, as the link reader splits them.
  nodrix::FrameReader reader;
  reader.Append(data, size);
  nodrix::FrameType type;
  std::string payload;
  bool bad = false;
  while (reader.Next(&type, &payload, &bad)) {
    if (type == nodrix::FrameType::kMedia) {
      nodrix::ParseMediaPacket(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &v, &error);
    }
  }
  return 0;
}
