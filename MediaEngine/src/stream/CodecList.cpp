/*
 * Builds the lists of codec entries, in which each video codec is followed by a retransmission
 * entry that names its payload type. Payload types are fixed numbers handed out upwards from 119,
 * and an optional FEC entry takes the next one after the codecs. The append functions add to the
 * caller's vector and do not clear it, so payload types already in it must not overlap with these.
 */
#include "stream/CodecList.h"

namespace strova {
namespace {

constexpr uint8_t kCodecH264 = 0;
constexpr uint8_t kCodecH265 = 1;
constexpr uint8_t kCodecAV1 = 4;
constexpr uint8_t kCodecRtx = 5;
constexpr uint8_t kCodecFec = 6;

std::map<std::string, std::string> h264Params(const char* profileLevelId) {
  return {{"packetization-mode", "1"},
          {"level-asymmetry-allowed", "1"},
          {"profile-level-id", profileLevelId},
          {"sps-pps-idr-in-keyframe", "1"}};
}

rtc::CodecInfo video(uint8_t codec, uint8_t payloadType, std::map<std::string, std::string> params) {
  rtc::CodecInfo info;
  info.kind = 1;
  info.codec = codec;
  info.payload_type = payloadType;
  info.param = 1;
  info.clock_rate = 90000;
  info.params = std::move(params);
  return info;
}

// The "apt" parameter carries the payload type whose packets are retransmitted: rtx(120, 119)
// makes 120 the retransmission of 119. A changed codec number has to be changed here too.
rtc::CodecInfo rtx(uint8_t payloadType, uint8_t protectedType) {
  return video(kCodecRtx, payloadType, {{"apt", std::to_string(protectedType)}});
}

// A negative rate means no FEC entry, while 0 still adds one. The rate travels in param, replacing
// the 1 that video() sets, and is cut to 8 bits.
void appendFec(std::vector<rtc::CodecInfo>& codecs, uint8_t payloadType, int rate) {
  if (rate < 0) return;
  rtc::CodecInfo fec = video(kCodecFec, payloadType, {});
  fec.param = static_cast<uint8_t>(rate);
  codecs.push_back(fec);
}

}  // namespace

rtc::CodecInfo audioCodecEntry() {
  rtc::CodecInfo info;
  info.kind = 0;
  info.codec = 0;
  info.payload_type = 111;
  info.param = 2;
  info.clock_rate = 48000;
  return info;
}

void appendReceiveVideoCodecs(std::vector<rtc::CodecInfo>& codecs, int downFecRate) {
  codecs.push_back(video(kCodecH264, 119, h264Params("42001f")));
  codecs.push_back(rtx(120, 119));
  codecs.push_back(video(kCodecH264, 121, h264Params("42e01f")));
  codecs.push_back(rtx(122, 121));
  codecs.push_back(video(kCodecH265, 123, h264Params("42e01f")));
  codecs.push_back(rtx(124, 123));
  codecs.push_back(video(kCodecAV1, 125, h264Params("42e01f")));
  codecs.push_back(rtx(126, 125));
  appendFec(codecs, 127, downFecRate);
}

// The result is the codec identifier, not the codecType passed in: type 2 returns 4. An unknown
// type adds no codec, at most the FEC entry.
int appendSendVideoCodecs(std::vector<rtc::CodecInfo>& codecs, int codecType, int upFecRate) {
  switch (codecType) {
    case 0:
      codecs.push_back(video(kCodecH264, 119, h264Params("42001f")));
      codecs.push_back(rtx(120, 119));
      codecs.push_back(video(kCodecH264, 121, h264Params("42e01f")));
      codecs.push_back(rtx(122, 121));
      appendFec(codecs, 123, upFecRate);
      return kCodecH264;
    case 1:
    case 2: {
      const uint8_t codec = codecType == 1 ? kCodecH265 : kCodecAV1;
      codecs.push_back(video(codec, 119, h264Params("42001f")));
      codecs.push_back(rtx(120, 119));
      appendFec(codecs, 121, upFecRate);
      return codec;
    }
    default:
      appendFec(codecs, 119, upFecRate);
      return kCodecH264;
  }
}

}  // namespace strova
