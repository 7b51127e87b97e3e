#pragma once
// Video encoding and decoding with libavcodec, behind small classes so that FFmpeg's headers stay
// in video_codec.cpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nodrix {

// Zero bytes that must follow the bytes handed to VideoDecoder::Decode.
constexpr size_t kDecoderPadding = 64;

// A picture in three planes.
struct I420Planes {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int stride_y = 0, stride_u = 0, stride_v = 0;
  int width = 0, height = 0;
};
// Planes of a contiguous I420 picture (see pixel_convert.h).
I420Planes ContiguousPlanes(const uint8_t* data, int width, int height);

// The bitrate an encoder takes when none is configured: about 0.1 bit per pixel and frame, at least
// 300 kbit/s.
int DefaultBitrateKbps(int width, int height, int fps);

struct EncoderSettings {
  int codec = 0;  // rtc::VideoCodecType
  int width = 0;
  int height = 0;
  int fps = 30;
  int bitrate_kbps = 0;  // 0: chosen from the picture size and frame rate
  int key_interval_ms = 3000;
  int profile = 0;  // 0 baseline, 1 main, 2 high (H.264)
};

// One encoder of raw pictures; every call is made by one thread at a time.
class VideoEncoder {
 public:
  // (access unit, size, key frame, timestamp in ms of the picture it came from)
  using PacketFn = std::function<void(const uint8_t* data, size_t size, bool key, int64_t timestamp_ms)>;

  VideoEncoder();
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Opens (or reopens) the encoder; false with a reason when the codec cannot be opened.
  bool Open(const EncoderSettings& settings, std::string* error);
  bool is_open() const;
  // Changes the open encoder's target bitrate without reopening it (no key frame); false when the
  // encoder cannot (it must then be reopened with the new settings).
  bool SetBitrate(int kbps);
  const EncoderSettings& settings() const;
  // The name of the encoder in use ("libx264", ...).
  const char* name() const;
  // Encodes one picture of the opened size; every whole access unit that comes out goes to
  // on_packet before this returns (zero-latency settings give one per picture). A negative
  // result is an FFmpeg error.
  int Encode(const I420Planes& picture, int64_t timestamp_ms, bool key_frame, const PacketFn& on_packet);
  // Hands the access units the encoder still holds (encoders with a delay) to on_packet; no
  // picture can be encoded afterwards until the next Open.
  int Flush(const PacketFn& on_packet);
  void Close();

 private:
  int Drain(int64_t timestamp_ms, const PacketFn& on_packet);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One decoder of access units into contiguous I420 pictures.
class VideoDecoder {
 public:
  // (contiguous I420, width, height, timestamp in ms given with the access unit)
  using PictureFn = std::function<void(const uint8_t* i420, int width, int height, int64_t timestamp)>;

  VideoDecoder();
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  bool Open(int codec, std::string* error);
  int codec() const;
  // Decodes one access unit; data must be followed by kDecoderPadding readable zero bytes.
  // Every picture that comes out goes to on_picture. A negative result is an FFmpeg error (the
  // access unit could not be decoded).
  int Decode(const uint8_t* data, size_t size, int64_t timestamp, const PictureFn& on_picture);
  // Picture buffers the decoder has made for pictures it decodes in place (its working set).
  size_t picture_buffers() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether an encoder for the codec (rtc::VideoCodecType) is built in.
bool EncoderAvailable(int codec);

// Text of an FFmpeg error code.
std::string AvErrorText(int code);

}  // namespace nodrix
