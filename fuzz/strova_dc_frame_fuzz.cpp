// Arbitrary bytes as a run of framed data-channel messages: two bytes of length, one byte of
// elapsed time, then the message. Each message is read through a copy of exactly its size (the
// sanitizer sees any read past it); a header is never longer than its message, and a message
// admitted to its sender's window is a repeat when it comes again at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "stream/DcFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<uint64_t, strova::DcDedupWindow> windows;
  int64_t now = 0;
  size_t at = 0;
  while (at + 3 <= size) {
    const size_t want = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
    now += data[at + 2] * 20;
    at += 3;
    const size_t length = std::min(want, size - at);
    if (length == 0) continue;
    const std::vector<uint8_t> message(data + at, data + at + length);
    at += length;
    strova::DcFrameHeader header;
    if (strova::readDcFrameHeader(message.data(), static_cast<uint32_t>(message.size()), &header) !=
        strova::DcFrameFault::kNone) {
      continue;
    }
    if (header.length > message.size() || header.version > 1 || header.sequence > 0xFFFF) std::abort();
    if (windows.size() >= 64 && !windows.count(header.sender)) windows.erase(windows.begin());
    strova::DcDedupWindow& window = windows[header.sender];
    bool reset = false;
    if (strova::admitToDcWindow(window, header.sequence, now, &reset)) {
      if (window.slots[header.sequence & 2047] != header.sequence) std::abort();
      if (strova::admitToDcWindow(window, header.sequence, now, &reset)) std::abort();
    }
  }
  return 0;
}
