#pragma once
// The per-track state of a media session, shared by its sending and receiving halves.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_codec.h"
#include "media_session.h"
#include "picture_pacer.h"
#include "video_codec.h"

namespace nodrix {

struct MediaSession::VideoSender {
  std::mutex mu;
  VideoEncoder encoder;
  std::vector<uint8_t> converted;  // I420 of the last non-I420 frame, reused
  std::atomic<bool> force_key{true};
  std::atomic<int> configured_kbps{0};  // the target before any estimate: SetTrackBitrate, else configured
};

struct MediaSession::AudioSender {
  std::mutex mu;
  AudioEncoder encoder;
  bool started = false;
  uint32_t rtp = 0;  // 48 kHz position of the next packet
};

struct MediaSession::Counters {
  uint64_t frames = 0, bytes = 0, key_frames = 0;
  int width = 0, height = 0;
  std::deque<int64_t> times;  // frame times (ms) of the last two seconds, for the frame rate
  uint64_t bytes_at_last = 0;
  int64_t last_stats_ms = 0;
  std::string codec_name;
  // receiving
  bool have_sequence = false;
  uint32_t next_sequence = 0;
  uint64_t lost = 0, lost_at_last = 0, frames_at_last = 0;
  double jitter_ms = 0;
  bool have_transit = false;
  double last_transit = 0;
  uint64_t decoded = 0, decoded_at_last = 0;
  int64_t decode_us = 0, decode_us_at_last = 0;

  void NoteTime(int64_t now) {
    if (last_stats_ms == 0) last_stats_ms = now;  // the first rates are measured from the first frame
    times.push_back(now);
    while (!times.empty() && now - times.front() > 2000) times.pop_front();
  }
  int Fps(int64_t now) const {
    if (times.size() < 2 || now - times.back() > 1000) return 0;
    int64_t span = times.back() - times.front();
    return span > 0 ? static_cast<int>((static_cast<double>(times.size() - 1) * 1000.0 / span) + 0.5) : 0;
  }
};

struct MediaSession::DecoderState {
  VideoDecoder decoder;
  bool waiting_for_key = true;
  int64_t last_key_request_ms = 0;
  uint64_t dropped = 0;
};

// One received stream's frames on their way to its decoder, and the thread that decodes them. The
// thread ends (its decoder freed) when nothing came for a while or the session stops.
struct MediaSession::DecodeLane {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ReceivedMedia> queue;
  bool stop = false;
  bool ended = false;     // the thread takes no more frames
  bool need_key = false;  // a frame was dropped before decoding
  uint64_t drops = 0;     // frames dropped because the decoder was behind
  PicturePacer pacer;     // when each frame is due
  std::thread thread;
  std::unique_ptr<DecoderState> video;  // the lane's thread only
};

}  // namespace nodrix
