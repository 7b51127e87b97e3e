#include "wire.h"

#include <cstring>

namespace nodrix {

bool ByteReader::Need(size_t n) {
  if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t ByteReader::U8() {
  if (!Need(1)) return 0;
  return *p_++;
}

uint16_t ByteReader::U16() {
  uint16_t hi = U8();
  uint16_t lo = U8();
  return static_cast<uint16_t>(hi << 8 | lo);
}

uint32_t ByteReader::U32() {
  uint32_t hi = U16();
  uint32_t lo = U16();
  return hi << 16 | lo;
}

uint64_t ByteReader::U64() {
  uint64_t hi = U32();
  uint64_t lo = U32();
  return hi << 32 | lo;
}

bool ByteReader::Bytes(void* out, size_t size) {
  if (!Need(size)) return false;
  if (size) std::memcpy(out, p_, size);
  p_ += size;
  return true;
}

bool ByteReader::ShortText(std::string* out) {
  uint8_t n = U8();
  if (!Need(n)) return false;
  out->assign(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return true;
}

std::string FrameHeader(FrameType type, uint32_t payload_size) {
  std::string out;
  ByteWriter w(&out);
  w.U8(static_cast<uint8_t>(type));
  w.U32(payload_size);
  return out;
}

bool FrameReader::Next(FrameType* type, std::string* payload, bool* bad) {
  *bad = false;
  size_t avail = buffer_.size() - offset_;
  if (avail < kFrameHeaderBytes) return false;
  ByteReader r(reinterpret_cast<const uint8_t*>(buffer_.data() + offset_), avail);
  uint8_t t = r.U8();
  uint32_t len = r.U32();
  if (len > kMaxFramePayload) {
    *bad = true;
    return false;
  }
  if (avail < kFrameHeaderBytes + len) return false;
  *type = static_cast<FrameType>(t);
  payload->assign(buffer_, offset_ + kFrameHeaderBytes, len);
  offset_ += kFrameHeaderBytes + len;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > 1024 * 1024 && offset_ * 2 > buffer_.size()) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  return true;
}

void WriteMediaHeader(const MediaHeader& h, std::string* out) {
  ByteWriter w(out);
  w.U32(h.ssrc);
  w.U32(h.sequence);
  w.U32(h.rtp_timestamp);
  w.U64(static_cast<uint64_t>(h.timestamp));
  w.U64(static_cast<uint64_t>(h.capture_ntp_ms));
  w.U8(h.kind);
  w.U8(h.key_frame);
  w.U8(h.codec);
}

bool ReadMediaHeader(ByteReader* r, MediaHeader* h) {
  h->ssrc = r->U32();
  h->sequence = r->U32();
  h->rtp_timestamp = r->U32();
  h->timestamp = static_cast<int64_t>(r->U64());
  h->capture_ntp_ms = static_cast<int64_t>(r->U64());
  h->kind = r->U8();
  h->key_frame = r->U8();
  h->codec = r->U8();
  return r->ok();
}

}  // namespace nodrix
