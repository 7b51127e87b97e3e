#pragma once
// A decoding lane's backlog: the frames of one received stream waiting for their decoder. A frame
// that has waited more than kMaxLagMs past its time (its due time: when it came, or when the picture
// pacer lets it go) shows a stale picture by the time it is decoded; on a processor too busy to
// decode every frame, a queue that keeps them all turns the shortage into seconds of delay and
// memory. Such frames are dropped from the front as new ones come, so that the decoder goes on from
// the next key frame with pictures of now: a frozen picture that comes back fresh, not a smooth one
// that is seconds old. Audio is not dropped for lateness: its playout keeps its own delay and plays
// a burst faster to catch up, where a dropped frame would be a gap in the sound; an audio queue goes
// only past kMaxAudioFrames of frames that are due. kMaxFrames bounds the queue whatever the frames'
// times.
#include <cstddef>
#include <cstdint>

namespace nodrix {

struct BacklogDrops {
  size_t frames = 0;   // frames dropped
  bool video = false;  // one of them was video: its track waits for a key frame
};

class DecodeBacklog {
 public:
  static constexpr int64_t kMaxLagMs = 300;
  static constexpr size_t kMaxFrames = 360;
  static constexpr size_t kMaxAudioFrames = 90;  // about two seconds of 20 ms frames

  // Drops what is stale at now_ms from the front of queue (a deque of frames with due_ms and
  // header.kind), before a new frame is added. video_kind: the kind of a video frame.
  template <typename Queue>
  static BacklogDrops DropStale(Queue& queue, int64_t now_ms, int video_kind) {
    BacklogDrops drops;
    while (!queue.empty()) {
      const bool video = queue.front().header.kind == video_kind;
      const bool stale = video ? queue.front().due_ms < now_ms - kMaxLagMs
                               : queue.size() >= kMaxAudioFrames && queue.front().due_ms <= now_ms;
      if (!stale && queue.size() < kMaxFrames) break;
      drops.video = drops.video || video;
      queue.pop_front();
      ++drops.frames;
    }
    return drops;
  }
};

}  // namespace nodrix
