#pragma once
// A stand-alone video encoder: raw I420 frames in, encoded frames out through a callback.
#include <functional>
#include <memory>

#include "rtc/media_types.h"
#include "rtc/nodrix_export.h"

namespace rtc {

class NODRIX_API VideoEncoderInterface {
 public:
  using PacketCallback = std::function<void(const EncoderPacket& packet)>;
  // An encoder for the codec, or null when the codec is not available. software asks for a
  // software encoder.
  static std::unique_ptr<VideoEncoderInterface> CreateEncoder(VideoCodecType codec, bool software);
  virtual ~VideoEncoderInterface() = default;
  // 0 when accepted, negative when refused (odd or zero size, no encoder for the codec).
  // max_key_interval_ms is the longest time between key frames.
  virtual int Configure(const EncoderConfig& config) = 0;
  // Where encoded frames go; called on the caller's thread of Encode.
  virtual void SetPacketCallback(PacketCallback callback) = 0;
  // Encode one I420 frame of the configured size (frame.timestamp in ms is carried to its packet);
  // 0 on success, negative on failure. The first frame after Configure is a key frame.
  virtual int Encode(const VideoFrame& frame, bool key_frame) = 0;
  // Release the encoder, after handing the packets it still holds (encoders with a delay) to the
  // packet callback; Encode then fails until the next Configure.
  virtual void Stop() = 0;
};

}  // namespace rtc
