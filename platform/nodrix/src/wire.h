#pragma once
// What travels between two connections.
//
// Stream connection (TCP): frames of [type u8][length u32, big-endian][payload].
//   hello      [token of the receiver, 16][token of the sender, 16]
//   hello-ack  [token of the sender, 16]
//   ping/pong  [sender's clock in microseconds, u64]
//   data       [label length u8][label][message]
//   media      [media header, 23][frame bytes]  (whole encoded frames)
//   key-frame request [ssrc u32]
// Datagrams (UDP): [type u8][first 8 bytes of the receiver's token][body]
//   check/check-ack [u64 clock]
//   fragment  [label length u8][label][message id u32][index u16][count u16][bytes]
//   ack       [label length u8][label][message id u32][index u16]
#include <cstdint>
#include <string>

namespace nodrix {

enum class FrameType : uint8_t {
  kHello = 1,
  kHelloAck = 2,
  kPing = 3,
  kPong = 4,
  kData = 5,
  kMedia = 6,
  kKeyFrameRequest = 7,
};

enum class DatagramType : uint8_t {
  kCheck = 0x11,
  kCheckAck = 0x12,
  kFragment = 0x13,
  kAck = 0x14,
};

constexpr uint32_t kMaxMessageBytes = 16u * 1024 * 1024;
constexpr uint32_t kMaxFramePayload = kMaxMessageBytes + 512;
constexpr size_t kFrameHeaderBytes = 5;
constexpr size_t kDatagramKeyBytes = 8;

// Appends big-endian integers and texts to a byte string.
class ByteWriter {
 public:
  explicit ByteWriter(std::string* out) : out_(out) {}
  void U8(uint8_t v) { out_->push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { U8(v >> 8); U8(v & 0xff); }
  void U32(uint32_t v) { U16(v >> 16); U16(v & 0xffff); }
  void U64(uint64_t v) { U32(static_cast<uint32_t>(v >> 32)); U32(static_cast<uint32_t>(v)); }
  void Bytes(const void* data, size_t size) {
    if (size) out_->append(static_cast<const char*>(data), size);
  }
  // [length u8][text]; the caller keeps text within 255 bytes.
  void ShortText(const std::string& text) { U8(static_cast<uint8_t>(text.size())); Bytes(text.data(), text.size()); }

 private:
  std::string* out_;
};

// Reads what ByteWriter wrote; every read fails (and keeps failing) past the end.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool ok() const { return ok_; }
  size_t remaining() const { return ok_ ? static_cast<size_t>(end_ - p_) : 0; }
  const uint8_t* position() const { return p_; }
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  bool Bytes(void* out, size_t size);
  bool ShortText(std::string* out);

 private:
  bool Need(size_t n);
  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
};

// A frame header in front of a payload of that size.
std::string FrameHeader(FrameType type, uint32_t payload_size);

// Splits a byte stream into frames.
class FrameReader {
 public:
  void Append(const uint8_t* data, size_t size) { buffer_.append(reinterpret_cast<const char*>(data), size); }
  // One whole frame, when one is there. *bad is set when the stream cannot be a frame stream
  // (payload longer than allowed); the connection is then dropped.
  bool Next(FrameType* type, std::string* payload, bool* bad);
  size_t buffered() const { return buffer_.size() - offset_; }

 private:
  std::string buffer_;
  size_t offset_ = 0;
};

// The header of a whole encoded media frame.
struct MediaHeader {
  uint32_t ssrc = 0;
  uint32_t sequence = 0;  // per ssrc, one more for every frame the sender meant to send
  uint32_t rtp_timestamp = 0;
  int64_t timestamp = 0;
  int64_t capture_ntp_ms = 0;  // the sender's capture time in NTP milliseconds, 0 = none
  uint8_t kind = 0;  // 0 audio, 1 video
  uint8_t key_frame = 0;
  uint8_t codec = 0;
};
constexpr size_t kMediaHeaderBytes = 31;
void WriteMediaHeader(const MediaHeader& header, std::string* out);
bool ReadMediaHeader(ByteReader* reader, MediaHeader* header);

}  // namespace nodrix
