// The stand-alone encoder comes with the media work; until then none can be created.
#include "log.h"
#include "rtc/video_encoder_interface.h"

namespace rtc {

std::unique_ptr<VideoEncoderInterface> VideoEncoderInterface::CreateEncoder(VideoCodecType codec,
                                                                            bool) {
  NLOG(kWarning, nullptr, "video encoder not available yet, codec:" << static_cast<int>(codec));
  return nullptr;
}

}  // namespace rtc
