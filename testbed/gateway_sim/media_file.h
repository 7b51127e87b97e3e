#pragma once
// The gateway simulator's media: a Matroska file with H.264 video and Opus audio, read once into
// memory. Video access units are turned into Annex B with 4-byte start codes, the parameter sets
// of the file's header put before every key frame; audio packets are kept as they are.
#include <cstdint>
#include <string>
#include <vector>

namespace gateway {

struct MediaUnit {
  bool key = false;
  int64_t pts_ms = 0;  // presentation time in the file
  std::vector<uint8_t> bytes;
};

class MediaFile {
 public:
  // False, with a reason, when the file cannot be read or has no H.264 video stream.
  bool Load(const std::string& path, std::string* error);

  const std::vector<MediaUnit>& video() const { return video_; }
  const std::vector<MediaUnit>& audio() const { return audio_; }
  int fps() const { return fps_; }
  // The frame a new subscription starts from: the middle of a group of pictures, so that the
  // receiver sees frames before its first key frame.
  size_t MidGopIndex() const;
  // The first audio packet at or after a video frame's time.
  size_t AudioIndexAt(int64_t pts_ms) const;

 private:
  std::vector<MediaUnit> video_;
  std::vector<MediaUnit> audio_;
  int fps_ = 30;
};

// Rewrites one length-prefixed (AVCC) access unit into Annex B with 4-byte start codes, with
// `prefix` (already Annex B) in front. False when a length runs past the end.
bool AvccToAnnexB(const uint8_t* data, size_t size, int length_size, const std::vector<uint8_t>& prefix,
                  std::vector<uint8_t>* out);
// The SPS and PPS of an avcC record as Annex B with 4-byte start codes, and its length size.
bool ParameterSetsFromAvcc(const uint8_t* data, size_t size, std::vector<uint8_t>* out, int* length_size);

}  // namespace gateway
