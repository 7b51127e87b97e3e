#pragma once
// What a stream reads of every framed data-channel message the far end sends: the frame header
// and the sender's duplicate window (see BaseStreamDataChannel.cpp for the layout).
#include <array>
#include <cstdint>

namespace strova {

// Duplicate suppression window of one data-channel sender: slots indexed by sequence & 0x7FF,
// the time of its last use, the stream's use count at that use (for dropping the least recently used
// window), and the sequence up to which its slots were last freed (-1: none).
struct DcDedupWindow {
  DcDedupWindow() { slots.fill(-1); }
  std::array<int, 2048> slots;
  int64_t lastUseMs = 0;
  uint64_t lastUse = 0;
  int mark = -1;
};

struct DcFrameHeader {
  int version = 0;      // bits 0-1 of byte 0
  int sequence = 0;     // bytes 1-2
  uint64_t sender = 0;  // version 1: bytes 3-10
  uint32_t length = 0;  // of the header: 3 (version 0) or 11 (version 1)
};

enum class DcFrameFault { kNone, kReservedBit, kVersion, kShort };

// Reads the header of a framed message of length bytes (at least 1). The version is filled in
// whatever the outcome.
DcFrameFault readDcFrameHeader(const uint8_t* data, uint32_t length, DcFrameHeader* out);

// Takes a sequence number into its sender's window at nowMs: false when the window holds it
// already (a repeat). A window unused for more than 3 s is emptied first (*reset set).
bool admitToDcWindow(DcDedupWindow& window, int sequence, int64_t nowMs, bool* reset);

}  // namespace strova
