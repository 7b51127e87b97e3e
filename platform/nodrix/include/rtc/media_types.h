#pragma once
// Media records of the peer-connection interface: raw and encoded frames, encoder and render
// settings, and the device-open callbacks.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rtc {

// Raw audio handed to SendAudioFrame: 10 ms of interleaved 16-bit PCM.
struct PcmFrame {
  int32_t type = 1;
  int32_t sample_rate = 0;
  int32_t samples_per_channel = 0;
  int32_t channels = 0;
  int32_t duration_ms = 10;
  int64_t timestamp = 0;  // milliseconds
  uint8_t* data = nullptr;
  int32_t length = 0;  // bytes at data
  int64_t reserved = 0;
};

// Pixel formats of raw video frames. Frames are tightly packed (no row padding).
enum PixelFormat : int {
  kPixelI420 = 0,   // planar Y, then U and V at quarter size
  kPixelRGB24 = 1,  // 3 bytes per pixel, in memory B, G, R
  kPixelNV12 = 3,   // planar Y, then interleaved U, V at quarter size
  kPixelARGB = 4,   // 4 bytes per pixel, in memory B, G, R, A
};

// A raw video frame: the frame handed to SendVideoFrame, and the captured or previewed picture.
struct VideoFrame {
  int format = kPixelI420;
  int width = 0;
  int height = 0;
  int64_t timestamp = 0;  // milliseconds
  uint8_t* data = nullptr;
  int length = 0;
};

// One whole encoded frame (an access unit or an audio frame), sent with SendEncodedPacket and
// delivered to Receiver::OnReceivedFrame.
// kind: 0 audio, 1 video. codec: as CodecInfo::codec for video (0 H.264, 1 H.265, 4 AV1).
// On delivery, data was allocated with malloc: a receiver that wants to keep it sets data to
// null and later releases it with free.
struct EncodedFrame {
  int32_t kind = 0;
  bool key_frame = false;
  uint8_t* data = nullptr;
  int32_t size = 0;
  int64_t timestamp = 0;  // milliseconds
  int32_t codec = 0;
  void* reserved = nullptr;
  uint32_t rtp_timestamp = 0;  // 90 kHz for video, 48 kHz for audio
  int64_t engine_time = 0;  // the sender's capture time in NTP ms (0 = none): set to send it, read on receipt
};

// A decoded picture delivered to Receiver::OnDecodedFrame: planar I420 with contiguous planes,
// width × height × 3 / 2 bytes, unless pixel_format is kPixelNV12.
struct DecodedFrame {
  int pixel_format = kPixelI420;
  int width = 0;
  int height = 0;
  int64_t time = 0;  // milliseconds
  uint32_t rtp_timestamp = 0;
  int64_t engine_time = 0;  // the sender's capture time in NTP ms of the picture's frame, 0 = none
  const uint8_t* data = nullptr;
};

struct VideoResolution {
  int32_t width = 0;
  int32_t height = 0;
};

struct RoiRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t qp = 0;
};

// Encoder settings of a sent video track (bitrates in kbit/s).
struct VideoEncodeConfig {
  int32_t low_bitrate = 0;
  int32_t high_bitrate = 0;
  int32_t bitrate = 0;
  int32_t fps = 0;
  int32_t min_fps = 0;
  uint8_t use_resolution = 0;
  int32_t rotation = 0;  // degrees
  int32_t fill_mode = 0;
  int32_t mirror = 0;
  int32_t resolution_min_width = 0;
  int32_t resolution_min_height = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t limit_width = 0;
  int32_t limit_height = 0;
  int32_t video_profile = 0;
  std::vector<RoiRect> roi_rects;
};

// How a video is shown in a window.
struct RemoteRenderParam {
  int32_t rotation = 0;  // degrees: 0, 90, 180 or 270
  int32_t fill_mode = 1;
  int32_t mirror_type = 2;
  int32_t width = 0;
  int32_t height = 0;
  int32_t super_resolution = 0;
  int32_t light_level = 0;
};

enum VideoCodecType : int {
  kVideoCodecH264 = 0,
  kVideoCodecH265 = 1,
  kVideoCodecAV1 = 4,
};

// Settings of a stand-alone encoder (bitrate in bit/s).
struct EncoderConfig {
  int width = 0;
  int height = 0;
  int fps = 0;
  int bitrate_bps = 0;
  int max_key_interval_ms = 3000;
};

// One encoded frame from a stand-alone encoder; data is valid during the callback only.
struct EncoderPacket {
  const uint8_t* data = nullptr;
  int size = 0;
  int64_t timestamp = 0;
  bool key_frame = false;
};

// Completion of an audio device open: (result code, device text, channels, sample rate).
using DeviceOpenCallback =
    std::function<void(int code, const std::string& device, int channels, int sample_rate)>;
// Completion of a camera open: (result code, device text, opened size).
using CameraOpenCallback =
    std::function<void(int code, const std::string& device, VideoResolution resolution)>;
// A previewed picture: (device text, frame); the frame is valid during the call only.
using PreviewFrameCallback = std::function<void(const std::string& device, VideoFrame& frame)>;

}  // namespace rtc
