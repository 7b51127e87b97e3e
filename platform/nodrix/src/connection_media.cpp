// The connection's part in media: checking and queueing sent frames, and taking received ones.
#include "connection.h"
#include "log.h"
#include "media_packet.h"

#define CLOG(level, stream_expr) NLOG_AT(level, config_.log_severity, this, stream_expr)

namespace nodrix {
namespace {

// Queued bytes beyond which media frames are dropped rather than queued (a frame lost this way
// shows as loss at the far end and makes the sender start again from a key frame).
constexpr size_t kMediaQueueLimit = 8u * 1024 * 1024;

}  // namespace

// Writes *kind as soon as the ssrc matches, before the direction, mute and link tests, so it is
// set even when those return kRtcErrorInvalidState; on a closed connection or an unknown ssrc it
// stays untouched. The lock ends with the call, so the answer can be outdated by the time a frame
// is sent: SendMediaFrame tests closed_ and link_ again, but not the track's mute or direction.
int Connection::CheckSendable(uint32_t ssrc, int* kind) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return rtc::kRtcErrorClosed;
  for (const auto& kv : local_tracks_) {
    const LocalTrack& t = kv.second;
    if (t.info.ssrc != ssrc) continue;
    *kind = t.info.kind ? kKindVideo : kKindAudio;
    if (t.direction != rtc::kTrackSend || t.muted) return rtc::kRtcErrorInvalidState;
    if (link_ != LinkState::kEstablished) return rtc::kRtcErrorInvalidState;
    return rtc::kRtcOk;
  }
  return rtc::kRtcErrorInvalidArgument;
}

// Applies the same tests as CheckSendable to the audio tracks, and returns a copy that the caller
// can walk without holding mu_.
std::vector<uint32_t> Connection::SendableAudioSsrcs() {
  std::vector<uint32_t> out;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || link_ != LinkState::kEstablished) return out;
  for (const auto& kv : local_tracks_) {
    const LocalTrack& t = kv.second;
    if (t.info.kind == 0 && t.direction == rtc::kTrackSend && !t.muted) out.push_back(t.info.ssrc);
  }
  return out;
}

// The order of config_.codecs decides: the first video entry with one of these three codecs wins,
// and H.264 is the answer when there is none.
int Connection::VideoSendCodec() {
  for (const auto& c : config_.codecs) {
    if (c.kind == 1 && (c.codec == rtc::kVideoCodecH264 || c.codec == rtc::kVideoCodecH265 ||
                        c.codec == rtc::kVideoCodecAV1)) {
      return c.codec;
    }
  }
  return rtc::kVideoCodecH264;
}

int Connection::SendMediaFrame(MediaHeader header, const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return rtc::kRtcErrorClosed;
  if (link_ != LinkState::kEstablished) return rtc::kRtcErrorInvalidState;
  auto seq = send_sequence_.find(header.ssrc);
  if (seq == send_sequence_.end()) {
    // Numbers run separately for each ssrc and start at 0; the cap bounds the map, while an ssrc
    // already in it goes on sending.
    if (send_sequence_.size() >= 4096) return rtc::kRtcErrorInvalidState;
    seq = send_sequence_.emplace(header.ssrc, 0).first;
  }
  // The number is used up before the queue test on purpose of the gap: if frame 7 is dropped
  // below, the next one leaves as 8 and the far end can tell that 7 is missing.
  header.sequence = seq->second++;
  // Only bytes already waiting count, not the new frame, so a backlog of exactly 8 MiB still takes
  // one more frame whole.
  if (out_.size() - out_offset_ > kMediaQueueLimit) {
    CLOG(kWarning, "media frame of ssrc " << header.ssrc << " dropped: " << (out_.size() - out_offset_)
                                          << " bytes wait for the link");
    return rtc::kRtcErrorBufferFull;
  }
  media_head_.clear();
  WriteMediaHeader(header, &media_head_);
  if (!QueueFrame(FrameType::kMedia, media_head_, data, size)) return rtc::kRtcErrorIo;
  return rtc::kRtcOk;
}

void Connection::SendKeyFrameRequest(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || link_ != LinkState::kEstablished) return;
  std::string p;
  ByteWriter(&p).U32(ssrc);
  CLOG(kInfo, "key frame of ssrc " << ssrc << " requested");
  QueueFrame(FrameType::kKeyFrameRequest, p);
}

bool Connection::RemoteSsrcAccepted(uint32_t ssrc) const {
  if (!remote_desc_) return false;
  for (const auto& t : remote_desc_->tracks) {
    if (t.ssrc == ssrc) return !remote_off_.count(t.track_id);
  }
  // Reached only when the description lists no such ssrc; a match there has already decided, even
  // if the track was off. In this search an ssrc of 0 matches nothing.
  for (const auto& kv : remote_tracks_) {
    if (kv.second.ssrc == ssrc && ssrc != 0) return !remote_off_.count(kv.first);
  }
  return false;
}

void Connection::HandleMedia(std::string& payload, int64_t now) {
  MediaPacketView view;
  const char* error = "";
  if (!ParseMediaPacket(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &view, &error)) {
    CLOG(kWarning, "media frame of " << payload.size() << " bytes dropped: " << error);
    return;
  }
  if (!RemoteSsrcAccepted(view.header.ssrc)) {
    // Media of a track the far end did not announce, or one switched off here: dropped, with
    // a line per track every few seconds.
    auto it = unknown_ssrc_logged_.find(view.header.ssrc);
    // A line logged at 10000 silences this ssrc up to and including 15000. The cap of 1024 keeps
    // out new entries only; a known ssrc still renews its time.
    if (it == unknown_ssrc_logged_.end() || now - it->second > 5000) {
      if (unknown_ssrc_logged_.size() < 1024 || it != unknown_ssrc_logged_.end()) {
        unknown_ssrc_logged_[view.header.ssrc] = now;
      }
      CLOG(kInfo, "media of ssrc " << view.header.ssrc << " dropped: no such remote track, or it is off");
    }
    return;
  }
  // The view points into payload's own buffer, so the position is handed on as an offset: it stays
  // right if the string is moved, where a raw pointer might not.
  size_t offset = static_cast<size_t>(view.data - reinterpret_cast<const uint8_t*>(payload.data()));
  media_->QueueReceived(view.header, &payload, offset, view.size, now);
}

}  // namespace nodrix
