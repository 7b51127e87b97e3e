// The stand-alone encoder: raw I420 frames in, encoded frames out through a callback.
#include <algorithm>
#include <mutex>

#include "log.h"
#include "pixel_convert.h"
#include "rtc/rtc_types.h"
#include "rtc/video_encoder_interface.h"
#include "video_codec.h"

namespace nodrix {
namespace {

// Turns raw I420 frames into encoded packets through the shared VideoEncoder and hands them to a
// callback on the calling thread. CreateEncoder checks the codec and builds the object; Configure
// must then succeed before Encode accepts frames, and Stop drains and closes the encoder until the
// next Configure. One mutex guards the encoder, the callback and the first-frame flag. It stays
// locked while packets are delivered, so the callback must not call back into the same object.
class StandaloneEncoder : public rtc::VideoEncoderInterface {
 public:
  explicit StandaloneEncoder(rtc::VideoCodecType codec) : codec_(codec) {}

  int Configure(const rtc::EncoderConfig& config) override {
    std::lock_guard<std::mutex> lock(mu_);
    EncoderSettings s;
    s.codec = codec_;
    s.width = config.width;
    s.height = config.height;
    s.fps = config.fps;
    // Zero asks VideoEncoder to choose a bitrate, so a small positive request must not round down
    // to it: 500 bit/s becomes 1 kbit/s, not 0.
    s.bitrate_kbps = config.bitrate_bps > 0 ? std::max(1, config.bitrate_bps / 1000) : 0;
    s.key_interval_ms = config.max_key_interval_ms;
    std::string error;
    if (!encoder_.Open(s, &error)) {
      NLOG(kError, this, "encoder configuration refused: " << error);
      return rtc::kRtcErrorInvalidArgument;
    }
    // Frame rate and bitrate are read back from the encoder because Open fills in defaults and
    // clamps them.
    NLOG(kInfo, this,
         "encoder " << encoder_.name() << " " << s.width << "x" << s.height << " " << encoder_.settings().fps
                    << " fps " << encoder_.settings().bitrate_kbps << " kbit/s");
    first_ = true;
    return rtc::kRtcOk;
  }

  void SetPacketCallback(PacketCallback callback) override {
    std::lock_guard<std::mutex> lock(mu_);
    callback_ = std::move(callback);
  }

  int Encode(const rtc::VideoFrame& frame, bool key_frame) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!encoder_.is_open()) return rtc::kRtcErrorInvalidState;
    const auto& s = encoder_.settings();
    // The picture size must match exactly, but a longer buffer is accepted: 640x480 needs at least
    // 460800 bytes. The negative length test comes before the cast, which would turn such a length
    // into a huge size.
    if (!frame.data || frame.format != rtc::kPixelI420 || frame.width != s.width ||
        frame.height != s.height || frame.length < 0 ||
        static_cast<size_t>(frame.length) < I420Size(s.width, s.height)) {
      NLOG(kError, this,
           "frame refused: format " << frame.format << " size " << frame.width << "x" << frame.height
                                    << " length " << frame.length << ", configured " << s.width << "x"
                                    << s.height);
      return rtc::kRtcErrorInvalidArgument;
    }
    const bool key = key_frame || first_;
    first_ = false;
    // The callback runs inside this call, so a standard exception it throws surfaces here and
    // becomes an error code.
    try {
      int r = encoder_.Encode(ContiguousPlanes(frame.data, frame.width, frame.height), frame.timestamp, key,
                              [&](const uint8_t* data, size_t size, bool is_key, int64_t ts) {
                                Deliver(data, size, is_key, ts);
                              });
      if (r < 0) {
        NLOG(kError, this, "frame not encoded: " << AvErrorText(r));
        return rtc::kRtcErrorInvalidArgument;
      }
    } catch (const std::exception& e) {
      NLOG(kError, this, "packet callback threw: " << e.what());
      return rtc::kRtcErrorInvalidState;
    }
    return rtc::kRtcOk;
  }

  void Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (encoder_.is_open()) {
      // Frames still held by an encoder with a delay are delivered, not lost.
      encoder_.Flush([&](const uint8_t* data, size_t size, bool is_key, int64_t ts) {
        Deliver(data, size, is_key, ts);
      });
    }
    encoder_.Close();
  }

 private:
  // Runs with mu_ held, from Encode and Stop. The bytes belong to the encoder's packet, which is
  // released after the callback, so a receiver that needs them later must copy them. Without a
  // callback the packet is dropped.
  void Deliver(const uint8_t* data, size_t size, bool is_key, int64_t ts) {
    if (!callback_) return;
    rtc::EncoderPacket p;
    p.data = data;
    p.size = static_cast<int>(size);
    p.timestamp = ts;
    p.key_frame = is_key;
    callback_(p);
  }

  const rtc::VideoCodecType codec_;
  std::mutex mu_;
  VideoEncoder encoder_;
  PacketCallback callback_;
  // Set by each successful Configure, so that the next accepted frame is requested as a key frame.
  bool first_ = true;
};

}  // namespace
}  // namespace nodrix

namespace rtc {

std::unique_ptr<VideoEncoderInterface> VideoEncoderInterface::CreateEncoder(VideoCodecType codec,
                                                                            bool software) {
  if ((codec != kVideoCodecH264 && codec != kVideoCodecH265 && codec != kVideoCodecAV1) ||
      !nodrix::EncoderAvailable(codec)) {
    NLOG(kError, nullptr, "no video encoder for codec " << static_cast<int>(codec));
    return nullptr;
  }
  // The software flag changes only this log line; the same encoder is returned either way.
  if (!software) NLOG(kInfo, nullptr, "no hardware encoder here; a software encoder is used");
  return std::make_unique<nodrix::StandaloneEncoder>(codec);
}

}  // namespace rtc
