// A decoding lane's backlog on a processor too busy to decode every frame: a stream at 30 frames a
// second into a decoder that takes longer than a frame's time must give pictures of now, not queue
// seconds of them.
#include "decode_backlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

namespace nodrix {
namespace {

constexpr int kVideo = 1, kAudio = 0;

struct Frame {
  struct {
    int kind = kVideo;
  } header;
  int64_t due_ms = 0;
  bool key = false;
};

struct LaneRun {
  int64_t longest_wait_ms = 0;  // from a decoded frame's due time to its decoding
  size_t longest_queue = 0;
  size_t dropped = 0, decoded = 0, skipped = 0;  // skipped: waited for a key frame
};

// frames_ms apart (a key frame every key_every), each decoded in decode_ms, for run_ms; after a
// drop the decoder skips frames (at no cost) until a key frame, as the lane's decoder does.
LaneRun RunLane(int64_t frame_ms, int64_t decode_ms, int key_every, int64_t run_ms) {
  LaneRun run;
  std::deque<Frame> queue;
  int64_t decoder_free_at = 0;
  bool need_key = false;
  int index = 0;
  for (int64_t now = 0; now < run_ms; now += frame_ms, ++index) {
    // The decoder takes what it can before this frame comes.
    while (!queue.empty() && decoder_free_at <= now) {
      const Frame f = queue.front();
      queue.pop_front();
      const int64_t start = std::max(decoder_free_at, f.due_ms);
      if (need_key && !f.key) {
        ++run.skipped;
        continue;
      }
      need_key = false;
      run.longest_wait_ms = std::max(run.longest_wait_ms, start - f.due_ms);
      decoder_free_at = start + decode_ms;
      ++run.decoded;
    }
    const BacklogDrops drops = DecodeBacklog::DropStale(queue, now, kVideo);
    run.dropped += drops.frames;
    need_key = need_key || drops.video;
    Frame f;
    f.due_ms = now;
    f.key = index % key_every == 0;
    queue.push_back(f);
    run.longest_queue = std::max(run.longest_queue, queue.size());
  }
  return run;
}

TEST(DecodeBacklog, ADecoderThatCannotKeepUpDecodesPicturesOfNowAndHoldsAFewFrames) {
  struct Case {
    int64_t decode_ms;
    bool keeps_up;
  };
  const Case cases[] = {{20, true}, {33, true}, {45, false}, {100, false}, {400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decode_ms);
    const LaneRun run = RunLane(/*frame_ms=*/33, c.decode_ms, /*key_every=*/30, /*run_ms=*/20000);
    // No decoded picture waited much longer than the bound; the queue holds about that much.
    EXPECT_LE(run.longest_wait_ms, DecodeBacklog::kMaxLagMs + c.decode_ms);
    EXPECT_LE(run.longest_queue, static_cast<size_t>(DecodeBacklog::kMaxLagMs / 33 + 2));
    if (c.keeps_up) {
      EXPECT_EQ(run.dropped, 0u);
      EXPECT_EQ(run.skipped, 0u);
    } else {
      EXPECT_GT(run.dropped, 0u);
      EXPECT_GT(run.decoded, 0u);  // it goes on from key frames
    }
  }
}

TEST(DecodeBacklog, FramesHeldToTheirPaceAreNotStaleAndTheQueueIsBoundedWhateverTheTimes) {
  std::deque<Frame> queue;
  // Frames due later than now (held by the picture pacer) stay, however many.
  for (int i = 0; i < 100; ++i) {
    Frame f;
    f.due_ms = 1000 + i * 33;
    queue.push_back(f);
  }
  BacklogDrops drops = DecodeBacklog::DropStale(queue, 900, kVideo);
  EXPECT_EQ(drops.frames, 0u);
  // Due, but not yet past the bound: kept.
  drops = DecodeBacklog::DropStale(queue, 1000 + DecodeBacklog::kMaxLagMs, kVideo);
  EXPECT_EQ(drops.frames, 0u);
  // 400 ms past the first one's time: the frames more than kMaxLagMs past theirs go.
  drops = DecodeBacklog::DropStale(queue, 1400, kVideo);
  EXPECT_EQ(drops.frames, 4u);  // due at 1000, 1033, 1066, 1099
  EXPECT_TRUE(drops.video);
  EXPECT_EQ(queue.front().due_ms, 1132);

  // Audio is not dropped for lateness: a burst of two seconds of it, due when it came, waits whole
  // for a decoder that is 400 ms behind; past kMaxAudioFrames the oldest goes.
  std::deque<Frame> burst;
  size_t dropped = 0;
  for (size_t i = 0; i < DecodeBacklog::kMaxAudioFrames + 10; ++i) {
    drops = DecodeBacklog::DropStale(burst, 2400, kVideo);
    dropped += drops.frames;
    EXPECT_FALSE(drops.video);
    Frame f;
    f.header.kind = kAudio;
    f.due_ms = 2000;
    burst.push_back(f);
  }
  EXPECT_EQ(burst.size(), DecodeBacklog::kMaxAudioFrames);
  EXPECT_EQ(dropped, 10u);

  // Audio held to a later time stays up to kMaxFrames.
  std::deque<Frame> audio;
  for (size_t i = 0; i < DecodeBacklog::kMaxFrames + 5; ++i) {
    drops = DecodeBacklog::DropStale(audio, 0, kVideo);
    Frame f;
    f.header.kind = kAudio;
    f.due_ms = 1000000;
    audio.push_back(f);
  }
  EXPECT_EQ(audio.size(), DecodeBacklog::kMaxFrames);
  EXPECT_EQ(drops.frames, 1u);
  EXPECT_FALSE(drops.video);
}

}  // namespace
}  // namespace nodrix
