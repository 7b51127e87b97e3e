#include "stream/DcFrame.h"

namespace strova {
namespace {

constexpr uint32_t kFrameHeaderV0 = 3;
constexpr uint32_t kFrameHeaderV1 = 11;
constexpr int kWindowSlots = 2048;
constexpr int64_t kWindowIdleMs = 3000;
constexpr int kMarkDistance = 1000;

// 16-bit serial comparison: a is newer than b.
bool isNewer(int a, int b) {
  if (a == b) return false;
  const int diff = (a - b) & 0xFFFF;
  return diff < 0x8000 || (diff == 0x8000 && a > b);
}

// Frees the slots of the sequence numbers from..to-1 (modulo 65536).
void freeSlots(DcDedupWindow& window, int from, int to) {
  const int count = (to - from) & 0xFFFF;
  if (count >= kWindowSlots) {
    window.slots.fill(-1);
    return;
  }
  for (int i = 0; i < count; ++i) window.slots[(from + i) & (kWindowSlots - 1)] = -1;
}

}  // namespace

DcFrameFault readDcFrameHeader(const uint8_t* data, uint32_t length, DcFrameHeader* out) {
  out->version = data[0] & 0x03;
  if ((data[0] & 0x04) != 0) return DcFrameFault::kReservedBit;
  if (out->version > 1) return DcFrameFault::kVersion;
  out->length = out->version == 0 ? kFrameHeaderV0 : kFrameHeaderV1;
  if (length < out->length) return DcFrameFault::kShort;
  out->sequence = (data[1] << 8) | data[2];
  out->sender = 0;
  if (out->version == 1) {
    for (int i = 0; i < 8; ++i) out->sender |= static_cast<uint64_t>(data[3 + i]) << (8 * i);
  }
  return DcFrameFault::kNone;
}

bool admitToDcWindow(DcDedupWindow& window, int sequence, int64_t nowMs, bool* reset) {
  if (nowMs - window.lastUseMs > kWindowIdleMs) {
    window.slots.fill(-1);
    *reset = true;
  }
  window.lastUseMs = nowMs;
  int& slot = window.slots[sequence & (kWindowSlots - 1)];
  if (slot != -1) return false;  // a repeat
  // Free the slots that fell behind this sender's mark, then take this message's slot, which
  // a long jump of the sequence would otherwise have freed again.
  const int mark = (sequence - kMarkDistance) & 0xFFFF;
  if (window.mark == -1) {
    window.slots[mark & (kWindowSlots - 1)] = -1;
    window.mark = mark;
  } else if (isNewer(mark, window.mark)) {
    freeSlots(window, window.mark, mark);
    window.mark = mark;
  } else {
    freeSlots(window, mark, window.mark);
  }
  slot = sequence;
  return true;
}

}  // namespace strova
