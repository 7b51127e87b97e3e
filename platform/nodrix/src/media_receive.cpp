// Receiving side of the media session: delivery of whole encoded frames to the receiver on the
// connection's callback thread, and decoding on a lane of each stream's own. A video frame goes to its
// lane straight from the receiving thread, beside its way to the callback thread (a hop less before
// it is decoded); both ways read the one received buffer. A lane never waits for the callback thread,
// which may be held up in the owner's code: a decoded picture may reach the receiver before the
// encoded frame it came from.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "webrtc/connection.h"
#include "log.h"
#include "media_packet.h"
#include "media_session.h"
#include "media_session_parts.h"
#include "render_registry.h"
#include "video_codec.h"
#include "virtual_devices.h"

#define MLOG(level, stream_expr) NLOG_AT(level, severity_, this, stream_expr)

namespace nodrix {
namespace {

constexpr size_t kMaxDecodeQueue = 90;                // about three seconds of one stream's video
constexpr auto kLaneIdle = std::chrono::seconds(10);  // a stream silent that long has stopped
constexpr size_t kMaxLanes = 1024;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string MediaSession::TakeReceiveBuffer(size_t bytes) {
  std::lock_guard<std::mutex> lock(pool_->mu);
  return pool_->buffers.Take(bytes + kDecoderPadding);  // the padding added below needs no new buffer
}

void MediaSession::QueueReceived(const MediaHeader& header, std::string&& bytes, int64_t now_ms,
                                 bool after_loss) {
  if (stopping()) return;
  ReceivedMedia m;
  m.header = header;
  m.size = bytes.size();
  m.arrival_ms = now_ms;
  m.after_drop = after_loss && header.kind == kKindVideo;
  bytes.resize(m.size + kDecoderPadding, '\0');  // decoders read a little past the end
  auto pooled = std::make_shared<PooledBytes>(pool_, std::move(bytes));  // one allocation
  m.bytes = ReceivedBytes(pooled, &pooled->bytes);
  CountReceived(m);
  if (header.kind == kKindVideo) QueueForDecoding(ReceivedMedia(m));  // the receiver's way shares the bytes
  ReceivedMedia dropped;                                              // let go of outside the inbox's lock
  std::lock_guard<std::mutex> lock(inbox_mu_);
  if (inbox_.size() >= kMaxDecodeQueue * 4) {
    // Nobody delivers (the callback thread is stuck in the owner's code): the oldest goes.
    dropped = std::move(inbox_.front());
    inbox_.erase(inbox_.begin());
  }
  inbox_.push_back(std::move(m));
}

MediaSession::PooledBytes::~PooledBytes() {
  std::lock_guard<std::mutex> lock(pool->mu);
  pool->buffers.Give(std::move(bytes));
}

void MediaSession::CountReceived(const ReceivedMedia& m) {
  std::lock_guard<std::mutex> lock(stats_mu_);
  auto& c = received_[m.header.ssrc];
  if (!c) {
    if (received_.size() > 1024) return;
    c = std::make_unique<Counters>();
  }
  const MediaHeader& h = m.header;
  if (c->have_sequence && h.sequence != c->next_sequence) {
    uint32_t gap = h.sequence - c->next_sequence;
    if (gap < 0x80000000u) c->lost += gap;  // frames the sender meant to send and never did
  }
  c->have_sequence = true;
  c->next_sequence = h.sequence + 1;
  c->frames++;
  c->bytes += m.size;
  if (h.key_frame) c->key_frames++;
  c->NoteTime(m.arrival_ms);
  // Interarrival jitter as in RTP: smoothed difference of transit times, in milliseconds.
  const double clock_khz = h.kind == kKindVideo ? 90.0 : 48.0;
  double transit = static_cast<double>(m.arrival_ms) - static_cast<double>(h.rtp_timestamp) / clock_khz;
  if (c->have_transit) {
    double d = std::abs(transit - c->last_transit);
    if (d < 10000) c->jitter_ms += (d - c->jitter_ms) / 16.0;
  }
  c->have_transit = true;
  c->last_transit = transit;
  if (h.kind == kKindAudio) c->codec_name = "opus";
}

void MediaSession::DeliverReceived() {
  {
    std::lock_guard<std::mutex> lock(inbox_mu_);
    if (inbox_.empty()) return;
    batch_.swap(inbox_);
  }
  ReapEndedLanes();
  for (auto& m : batch_) {
    if (stopping()) break;
    const MediaHeader& h = m.header;
    if (receiver_) {
      // The receiver may keep the buffer (and free it); one it leaves is used again.
      uint8_t* buffer = nullptr;
      if (spare_frame_ && spare_capacity_ >= m.size) {
        buffer = spare_frame_;
        spare_frame_ = nullptr;
      } else {
        std::free(spare_frame_);
        spare_frame_ = nullptr;
        spare_capacity_ = std::max<size_t>(m.size, 64 * 1024);
        buffer = static_cast<uint8_t*>(std::malloc(spare_capacity_));
      }
      if (buffer) {
        std::memcpy(buffer, m.bytes->data(), m.size);
        rtc::EncodedFrame frame;
        frame.kind = h.kind;
        frame.key_frame = h.key_frame != 0;
        frame.data = buffer;
        frame.size = static_cast<int32_t>(m.size);
        frame.timestamp = h.timestamp;
        frame.codec = h.codec;
        frame.rtp_timestamp = h.rtp_timestamp;
        frame.engine_time = h.capture_ntp_ms;
        try {
          receiver_->OnReceivedFrame(h.ssrc, frame);
        } catch (const std::exception& e) {
          MLOG(kError, "receiver threw: " << e.what());
        } catch (...) {
          MLOG(kError, "receiver threw");
        }
        if (frame.data == buffer) {
          spare_frame_ = buffer;
        } else {
          spare_capacity_ = 0;  // taken: the receiver frees it
        }
      }
    }
    if (h.kind == kKindAudio) {  // played by its own thread, at the playout device's pace
      if (!stopping()) {
        audio_.Receive(h.ssrc, h.sequence, reinterpret_cast<const uint8_t*>(m.bytes->data()), m.size,
                       m.arrival_ms);
      }
    }
  }
  batch_.clear();  // the buffers go back to the pool once their lanes are done with them too
}

void MediaSession::SetReceiveWait(uint32_t ssrc, int64_t picture_delay_ms, int64_t key_request_gap_ms) {
  std::lock_guard<std::mutex> lock(receive_wait_mu_);
  if (picture_delay_ms == 0 && key_request_gap_ms == kBaseKeyRequestGapMs) {
    receive_waits_.erase(ssrc);
  } else {
    receive_waits_[ssrc] = {picture_delay_ms, key_request_gap_ms};
  }
}

MediaSession::ReceiveWait MediaSession::ReceiveWaitOf(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(receive_wait_mu_);
  auto it = receive_waits_.find(ssrc);
  return it == receive_waits_.end() ? ReceiveWait{} : it->second;
}

void MediaSession::QueueForDecoding(ReceivedMedia&& m) {
  const uint64_t key = m.header.ssrc;
  const int64_t delay = ReceiveWaitOf(m.header.ssrc).picture_delay_ms;
  std::lock_guard<std::mutex> lock(decode_mu_);
  if (decode_stop_) return;
  auto it = lanes_.find(key);
  if (it != lanes_.end()) {
    std::unique_lock<std::mutex> lane_lock(it->second->mu);
    if (!it->second->ended) {
      DecodeLane& lane = *it->second;
      m.due_ms = lane.pacer.Due(m.header.timestamp, m.arrival_ms, delay);
      // Frames held to their pace (at most the picture delay's worth) are not the decoder's delay.
      const bool behind =
          lane.queue.size() >= kMaxDecodeQueue &&
          (lane.queue.front().due_ms <= m.arrival_ms || lane.queue.size() >= 4 * kMaxDecodeQueue);
      if (behind) {
        // The decoder cannot keep up: drop the oldest frame; its track waits for a key frame.
        const MediaHeader old = lane.queue.front().header;
        lane.queue.pop_front();
        if (lane.drops++ % 100 == 0)
          MLOG(kWarning, "decoder behind, frame of ssrc " << old.ssrc << " dropped");
        lane.need_key = lane.need_key || old.kind == kKindVideo;
      }
      lane.queue.push_back(std::move(m));
      lane_lock.unlock();
      lane.cv.notify_one();
      return;
    }
    // Its thread ended (the stream had stopped): a fresh lane takes the stream from here.
    lane_lock.unlock();
    if (it->second->thread.joinable()) it->second->thread.join();
    lanes_.erase(it);
  }
  if (lanes_.size() >= kMaxLanes) return;
  auto lane = std::make_shared<DecodeLane>();
  m.due_ms = lane->pacer.Due(m.header.timestamp, m.arrival_ms, delay);
  lane->queue.push_back(std::move(m));
  auto self = shared_from_this();
  lane->thread = std::thread([self, lane] { self->DecodeLoop(*lane); });
  lanes_.emplace(key, std::move(lane));
}

void MediaSession::ReapEndedLanes() {
  std::lock_guard<std::mutex> lock(decode_mu_);
  for (auto it = lanes_.begin(); it != lanes_.end();) {
    bool ended = false;
    {
      std::lock_guard<std::mutex> lane_lock(it->second->mu);
      ended = it->second->ended;
    }
    if (!ended) {
      ++it;
      continue;
    }
    if (it->second->thread.joinable()) it->second->thread.join();
    it = lanes_.erase(it);
  }
}

void MediaSession::DecodeLoop(DecodeLane& lane) {
  try {
    for (;;) {
      ReceivedMedia m;
      {
        std::unique_lock<std::mutex> lock(lane.mu);
        if (!lane.cv.wait_for(lock, kLaneIdle, [&] { return lane.stop || !lane.queue.empty(); })) {
          lane.ended = true;  // the stream stopped coming: its thread and decoder go
          break;
        }
        if (lane.stop) return;
        // A frame held to its sender's pace waits for its time (new frames queue behind it).
        const int64_t due = lane.queue.front().due_ms;
        if (due > NowMs()) {
          const std::chrono::steady_clock::time_point at{std::chrono::milliseconds(due)};
          if (lane.cv.wait_until(lock, at, [&] { return lane.stop; })) return;
        }
        m = std::move(lane.queue.front());
        lane.queue.pop_front();
        if (lane.need_key) m.after_drop = true;
        lane.need_key = false;
      }
      Decode(m, lane.video);
      if (stopping()) return;
    }
  } catch (const std::exception& e) {
    MLOG(kError, "decoding thread stopped: " << e.what());
  } catch (...) {
    MLOG(kError, "decoding thread stopped");
  }
  lane.video.reset();
}

void MediaSession::AskKeyFrame(uint32_t ssrc, int64_t now, DecoderState* state) {
  if (now - state->last_key_request_ms < ReceiveWaitOf(ssrc).key_request_gap_ms || stopping()) return;
  state->last_key_request_ms = now;
  transport_->SendKeyFrameRequest(ssrc);
}

void MediaSession::Decode(ReceivedMedia& m, std::unique_ptr<DecoderState>& state) {
  const MediaHeader& h = m.header;
  const int64_t now = NowMs();
  if (!state) state = std::make_unique<DecoderState>();
  if (m.after_drop) {  // a frame of this track was dropped before decoding
    state->waiting_for_key = true;
    AskKeyFrame(h.ssrc, now, state.get());
  }
  if (state->decoder.codec() != h.codec) {
    std::string error;
    if (!state->decoder.Open(h.codec, &error)) {
      MLOG(kError, "video decoder for ssrc " << h.ssrc << " not opened: " << error);
      return;
    }
    state->waiting_for_key = true;
    std::lock_guard<std::mutex> lock(stats_mu_);
    auto it = received_.find(h.ssrc);
    if (it != received_.end()) {
      it->second->codec_name = h.codec == 1 ? "hevc" : h.codec == 4 ? "av1" : "h264";
    }
  }
  if (state->waiting_for_key && !h.key_frame) {
    if (state->dropped++ % 30 == 0) {
      MLOG(kInfo, "frame of ssrc " << h.ssrc << " not decoded: waiting for a key frame");
    }
    AskKeyFrame(h.ssrc, now, state.get());
    return;
  }
  if (h.key_frame) state->waiting_for_key = false;
  void* window = nullptr;
  rtc::RemoteRenderParam param;
  const int64_t started = NowUs();
  int64_t decode_us = 0;
  int r = state->decoder.Decode(reinterpret_cast<const uint8_t*>(m.bytes->data()), m.size, h.timestamp,
                                [&](const uint8_t* i420, int width, int height, int64_t) {
                                  decode_us = NowUs() - started;
                                  {
                                    std::lock_guard<std::mutex> lock(stats_mu_);
                                    auto it = received_.find(h.ssrc);
                                    if (it != received_.end()) {
                                      it->second->decoded++;
                                      it->second->decode_us += decode_us;
                                      it->second->width = width;
                                      it->second->height = height;
                                    }
                                  }
                                  {
                                    std::lock_guard<std::mutex> lock(render_mu_);
                                    auto w = remote_windows_.find(h.ssrc);
                                    window = w == remote_windows_.end() ? nullptr : w->second;
                                    auto p = render_params_.find(h.ssrc);
                                    if (p != render_params_.end()) param = p->second;
                                  }
                                  if (window)
                                    RenderIntoWindow(window, h.ssrc, false, i420, width, height, param);
                                  if (!receiver_ || stopping()) return;
                                  rtc::DecodedFrame frame;
                                  frame.pixel_format = rtc::kPixelI420;
                                  frame.width = width;
                                  frame.height = height;
                                  frame.time = h.timestamp;
                                  frame.rtp_timestamp = h.rtp_timestamp;
                                  frame.engine_time = h.capture_ntp_ms;
                                  frame.data = i420;
                                  try {
                                    receiver_->OnDecodedFrame(h.ssrc, frame);
                                  } catch (const std::exception& e) {
                                    MLOG(kError, "receiver threw: " << e.what());
                                  } catch (...) {
                                    MLOG(kError, "receiver threw");
                                  }
                                });
  if (r < 0) {
    MLOG(kWarning, "frame of ssrc " << h.ssrc << " dropped: cannot decode " << m.size << " bytes ("
                                    << AvErrorText(r) << ")");
    AskKeyFrame(h.ssrc, now, state.get());
  }
}

}  // namespace nodrix
