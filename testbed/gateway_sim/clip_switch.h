#pragma once
// The clips the simulator streams: the one it started with and those a control request switched
// to (`POST /switch` {"file"}). Sending links follow the latest clip: video goes on with it from
// its next key frame, audio from the same time. Loaded clips stay for the process's life, since a
// link may still be reading the one before.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "journal.h"
#include "media_file.h"

namespace gateway {

class ClipSwitch {
 public:
  explicit ClipSwitch(const MediaFile* first) : current_(first) {}
  ClipSwitch(const ClipSwitch&) = delete;
  ClipSwitch& operator=(const ClipSwitch&) = delete;

  // Loads the file and makes it the clip of every sending link; false, with a reason, when it
  // cannot be read (the clip stays as it was).
  bool SwitchTo(const std::string& path, std::string* error);
  // The current clip and how many switches made it (0: the first clip).
  std::pair<const MediaFile*, uint64_t> Current() const;
  // POST /switch {"file": path} → (status, {"ok", "switches", "video_frames"} or {"ok": false, "error"}).
  std::pair<int, json> Control(const json& body);

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<MediaFile>> loaded_;
  const MediaFile* current_;
  uint64_t switches_ = 0;
};

// Where a link goes on in `next` when its clip switches while the next video frame to send was
// `index` of the clip before: the first key frame of `next` at or after that frame's time
// (wrapping to the clip's start), and the first audio packet from there.
struct ClipPosition {
  size_t video = 0;
  size_t audio = 0;
};
ClipPosition NextKeyFrameAfterSwitch(const MediaFile& before, size_t index, const MediaFile& next);

}  // namespace gateway
