// Sending side of the media session: encoders, encoded frames, audio, capture devices, render
// bindings and statistics.
#include "media_session.h"
#include "media_session_parts.h"

#include <algorithm>
#include <cstring>

#include "audio_codec.h"
#include "cameras.h"
#include "webrtc/connection.h"
#include "log.h"
#include "media_packet.h"
#include "periodic_worker.h"
#include "picture_source.h"
#include "pixel_convert.h"
#include "render_registry.h"
#include "screens.h"
#include "video_codec.h"
#include "virtual_devices.h"

// Needs the session's this in scope, also inside lambdas: the line carries it as its object and
// obeys its severity_.
#define MLOG(level, stream_expr) NLOG_AT(level, severity_, this, stream_expr)

namespace nodrix {

// The transport, observer and receiver are kept as plain pointers, so they must outlive the
// session and the threads it starts.
MediaSession::MediaSession(MediaTransport* transport, rtc::PeerConnectionObserver* observer,
                           rtc::Receiver* receiver, int log_severity)
    : transport_(transport),
      observer_(observer),
      receiver_(receiver),
      severity_(log_severity),
      audio_([transport](std::function<void()> fn) { transport->PostCallback(std::move(fn)); }, log_severity,
             this) {}

MediaSession::~MediaSession() {
  // The threads must be gone before members are destroyed. spare_frame_ is the malloc'ed buffer
  // that received frames are copied into, hence free; null is fine.
  Stop();
  std::free(spare_frame_);
}

// Ends the threads in order: captures, audio, decoding lanes, then the windows they drew into.
// stopping_ is set first so that work already under way gives up early. A second call finds the
// maps empty.
void MediaSession::Stop() {
  stopping_ = true;
  std::map<uint32_t, std::unique_ptr<PeriodicWorker>> captures;
  {
    std::lock_guard<std::mutex> lock(devices_mu_);
    // Taken out under the lock but stopped outside it, so that devices_mu_ is not held for as long
    // as a worker needs to end.
    captures.swap(captures_);
  }
  for (auto& kv : captures) kv.second->Stop();
  audio_.Stop();
  std::map<uint64_t, std::shared_ptr<DecodeLane>> lanes;
  {
    std::lock_guard<std::mutex> lock(decode_mu_);
    // Set under the lock that QueueForDecoding checks it under, so no lane can be added after the
    // swap and be left running.
    decode_stop_ = true;
    lanes.swap(lanes_);
  }
  for (auto& kv : lanes) {
    DecodeLane& lane = *kv.second;
    {
      std::lock_guard<std::mutex> lock(lane.mu);
      // Set under the lane's mutex: otherwise the lane could test the flag, miss the change and go
      // to sleep after the notification.
      lane.stop = true;
    }
    lane.cv.notify_all();
    if (!lane.thread.joinable()) continue;
    // A thread cannot join itself. The detached thread holds its own references to the session and
    // the lane, so both last until its loop returns.
    if (lane.thread.get_id() == std::this_thread::get_id()) {
      lane.thread.detach();  // stopped from a decoded-frame callback; ends when it returns
    } else {
      lane.thread.join();
    }
  }
  // Nothing of this session renders any more: its windows' drawing ends unless others draw there.
  ReleaseRenderWindows();
}

// Logs a refusal when its code differs from the last one kept for that ssrc, then hands the code
// back for the caller to return. A muted track fed 30 frames a second gives one line, not 30 a
// second.
int MediaSession::Refuse(uint32_t ssrc, int code, const char* what) {
  std::lock_guard<std::mutex> lock(senders_mu_);
  auto it = refusals_.find(ssrc);
  if (it == refusals_.end() || it->second != code) {
    // Once 1024 ssrcs are remembered, a new one is not stored, so each of its refusals is logged.
    if (refusals_.size() < 1024 || it != refusals_.end()) refusals_[ssrc] = code;
    MLOG(kWarning, what << " for ssrc " << ssrc << " not sent, code " << code
                        << (code == rtc::kRtcErrorInvalidArgument ? " (no local track with that ssrc)"
                            : code == rtc::kRtcErrorInvalidState ? " (track inactive, muted or not connected)"
                                                                 : ""));
  }
  return code;
}

// Creates the sender on first use. The shared pointer lets the caller drop senders_mu_ and encode
// under the sender's own mutex, so a slow encode does not block other tracks or the setters.
std::shared_ptr<MediaSession::VideoSender> MediaSession::GetVideoSender(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(senders_mu_);
  auto& s = video_senders_[ssrc];
  if (!s) s = std::make_shared<VideoSender>();
  return s;
}

// Leaves a flag that EncodeAndSend takes with the next frame. An ssrc without a sender needs none,
// since opening its encoder forces a key frame.
void MediaSession::RequestKeyFrame(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(senders_mu_);
  auto it = video_senders_.find(ssrc);
  if (it != video_senders_.end()) it->second->force_key = true;
}

// Overrides the bitrate of the track's encode config from the next frame on. Zero or less removes
// the override, so the config's rate counts again; other values are held to 50..100000, so 20
// becomes 50.
void MediaSession::SetTrackBitrate(uint32_t ssrc, int kbps) {
  std::lock_guard<std::mutex> lock(senders_mu_);
  if (kbps <= 0) {
    track_bitrates_.erase(ssrc);
  } else if (track_bitrates_.size() < 1024 || track_bitrates_.count(ssrc)) {
    track_bitrates_[ssrc] = std::clamp(kbps, 50, 100000);
  }
  MLOG(kInfo, "track bitrate ssrc:" << ssrc << " target:" << kbps << " kbit/s");
}

void MediaSession::SetEstimatedBitrate(uint32_t ssrc, int kbps) {
  std::lock_guard<std::mutex> lock(senders_mu_);
  if (kbps <= 0) {
    // Without an estimate the encoder goes back to its configured rate at the next frame.
    estimated_bitrates_.erase(ssrc);
  } else if (video_senders_.count(ssrc)) {
    // Accepted just for ssrcs that have a video sender, which also bounds this table by the number
    // of senders.
    estimated_bitrates_[ssrc] = std::clamp(kbps, 50, 100000);
  }
}

std::map<uint32_t, int> MediaSession::ConfiguredVideoBitrates() {
  std::map<uint32_t, int> out;
  std::lock_guard<std::mutex> lock(senders_mu_);
  for (const auto& kv : video_senders_) {
    // This is the rate before an estimate lowers it, as EncodeAndSend last stored it, so an
    // estimator can see what the track would use if the network allowed.
    const int kbps = kv.second->configured_kbps;
    if (kbps > 0) out[kv.first] = kbps;
  }
  return out;
}

// Stores the config without touching a running encoder: EncodeAndSend compares settings at the
// next frame and reopens if needed. StartCamera and StartDesktopCapture read it once, when they
// start.
int MediaSession::SetVideoEncodeConfig(uint32_t ssrc, const rtc::VideoEncodeConfig& c) {
  MLOG(kInfo, "video encode config ssrc:" << ssrc << " bitrate:" << c.bitrate << " low:" << c.low_bitrate
                                          << " high:" << c.high_bitrate << " fps:" << c.fps << " size:"
                                          << c.width << "x" << c.height << " profile:" << c.video_profile
                                          << " rotation:" << c.rotation << " roi:" << c.roi_rects.size());
  std::lock_guard<std::mutex> lock(senders_mu_);
  // A full table still takes updates for an ssrc it already holds.
  if (encode_configs_.size() >= 1024 && !encode_configs_.count(ssrc)) return rtc::kRtcErrorInvalidState;
  encode_configs_[ssrc] = c;
  return rtc::kRtcOk;
}

bool MediaSession::GetVideoEncodeConfig(uint32_t ssrc, rtc::VideoEncodeConfig* out) {
  std::lock_guard<std::mutex> lock(senders_mu_);
  auto it = encode_configs_.find(ssrc);
  if (it == encode_configs_.end()) return false;
  *out = it->second;
  return true;
}

// Checks the frame, converts it to I420 if needed, draws the local preview, then encodes and
// sends. Captures come through here as well as the owner's own frames.
int MediaSession::SendVideoFrame(const rtc::VideoFrame& frame, uint32_t ssrc) {
  if (stopping()) return rtc::kRtcErrorClosed;
  const size_t need = RawFrameSize(frame.format, frame.width, frame.height);
  if (!frame.data || need == 0 || frame.width > 8192 || frame.height > 8192) {
    MLOG(kError, "video frame refused: format " << frame.format << " size " << frame.width << "x"
                                                << frame.height << (frame.data ? "" : " without data"));
    return rtc::kRtcErrorInvalidArgument;
  }
  // The sign is tested before the cast, which would turn a negative length into a huge one that
  // passes. An I420 frame of 640x480 needs 460800 bytes.
  if (frame.length < 0 || static_cast<size_t>(frame.length) < need) {
    MLOG(kError, "video frame refused: " << frame.length << " bytes for " << frame.width << "x"
                                         << frame.height << " format " << frame.format << " needs " << need);
    return rtc::kRtcErrorInvalidArgument;
  }
  int kind = 0;
  int rc = transport_->CheckSendable(ssrc, &kind);
  // A video frame for an audio track is answered like an unknown ssrc.
  if (rc == rtc::kRtcOk && kind != kKindVideo) rc = rtc::kRtcErrorInvalidArgument;
  // A track that cannot be sent yet (not negotiated, muted, not connected) is still previewed.
  if (rc != rtc::kRtcOk && rc != rtc::kRtcErrorInvalidState) return Refuse(ssrc, rc, "video frame");
  auto sender = GetVideoSender(ssrc);
  {
    // Held through conversion, preview and encoding, because the converted buffer and the encoder
    // belong to the sender. Threads sending on one ssrc take turns; different ssrcs run side by
    // side.
    std::lock_guard<std::mutex> lock(sender->mu);
    const uint8_t* i420 = frame.data;
    if (frame.format != rtc::kPixelI420) {
      sender->converted.resize(I420Size(frame.width, frame.height));
      ConvertToI420(frame.format, frame.data, frame.width, frame.height, sender->converted.data());
      i420 = sender->converted.data();
    }
    RenderLocal(ssrc, i420, frame.width, frame.height);
    if (rc == rtc::kRtcOk)
      return EncodeAndSend(*sender, ssrc, i420, frame.width, frame.height, frame.timestamp);
  }
  // Reached with kRtcErrorInvalidState: the preview has been drawn, but nothing was encoded or
  // sent.
  return Refuse(ssrc, rc, "video frame");
}

// The caller holds the sender's mutex. Works out the settings wanted for this frame, adjusts or
// reopens the encoder if they differ from the current ones, then encodes and sends each packet
// from the callback.
int MediaSession::EncodeAndSend(VideoSender& s, uint32_t ssrc, const uint8_t* i420, int width, int height,
                                int64_t timestamp_ms) {
  EncoderSettings want;
  want.codec = transport_->VideoSendCodec();
  // An odd size is encoded without its last row or column.
  want.width = width & ~1;
  want.height = height & ~1;
  {
    std::lock_guard<std::mutex> lock(senders_mu_);
    auto it = encode_configs_.find(ssrc);
    if (it != encode_configs_.end()) {
      want.fps = it->second.fps > 0 ? it->second.fps : 30;
      want.bitrate_kbps = it->second.bitrate > 0 ? it->second.bitrate : 0;
      want.profile = std::clamp(it->second.video_profile, 0, 2);
    }
    auto rate = track_bitrates_.find(ssrc);
    // The track bitrate wins over the config's, and an estimate can lower the result but not raise
    // it. With config 2000, track 1500 and estimate 900, configured is 1500 and the encoder gets
    // 900; an estimate of 1800 leaves it at 1500.
    if (rate != track_bitrates_.end()) want.bitrate_kbps = rate->second;
    int configured =
        want.bitrate_kbps > 0 ? want.bitrate_kbps : DefaultBitrateKbps(want.width, want.height, want.fps);
    s.configured_kbps = configured;
    auto estimated = estimated_bitrates_.find(ssrc);
    if (estimated != estimated_bitrates_.end() && estimated->second < configured)
      want.bitrate_kbps = estimated->second;
  }
  if (want.width < 2 || want.height < 2) return rtc::kRtcErrorInvalidArgument;
  const EncoderSettings& have = s.encoder.settings();
  // The frame rate is compared after the clamp, so a config asking for 300 matches an encoder
  // running at 240 and does not reopen it on every frame.
  const bool same_stream = s.encoder.is_open() && have.codec == want.codec && have.width == want.width &&
                           have.height == want.height && have.fps == std::clamp(want.fps, 1, 240) &&
                           have.profile == want.profile;
  // A change of rate alone is tried on the open encoder first, because reopening costs a key
  // frame. If SetBitrate refuses, the next test reopens it. A wanted rate of 0 means no preference
  // and changes nothing.
  if (same_stream && want.bitrate_kbps && have.bitrate_kbps != want.bitrate_kbps &&
      s.encoder.SetBitrate(want.bitrate_kbps)) {
    MLOG(kDebug, "video encoder for ssrc " << ssrc << " now at " << want.bitrate_kbps << " kbit/s");
  }
  if (!same_stream || (want.bitrate_kbps && have.bitrate_kbps != want.bitrate_kbps)) {
    std::string error;
    if (!s.encoder.Open(want, &error)) {
      MLOG(kError, "video encoder for ssrc " << ssrc << " not opened: " << error);
      return rtc::kRtcErrorNotAvailable;
    }
    MLOG(kInfo, "video encoder " << s.encoder.name() << " for ssrc " << ssrc << ": " << want.width << "x"
                                 << want.height << " " << s.encoder.settings().fps << " fps "
                                 << s.encoder.settings().bitrate_kbps << " kbit/s");
    // A fresh encoder shares no reference pictures with the one before, so its stream has to begin
    // with a key frame.
    s.force_key = true;
  }
  // Read and cleared in one step: a request that arrives during this encode stays set for the next
  // frame.
  const bool key = s.force_key.exchange(false);
  // The plane layout comes from the full size, since that is how the rows lie in memory; the
  // encoded size is cut afterwards. Using the even width here would shift every row of a picture
  // with an odd width.
  I420Planes planes = ContiguousPlanes(i420, width, height);
  planes.width = want.width;
  planes.height = want.height;
  int result = rtc::kRtcOk;
  const int codec = want.codec;
  const char* name = s.encoder.name();
  int r = s.encoder.Encode(
      planes, timestamp_ms, key, [&](const uint8_t* data, size_t size, bool is_key, int64_t ts) {
        MediaHeader h;
        h.ssrc = ssrc;
        // Video RTP time runs at 90 kHz, so 1000 ms becomes 90000. It wraps at 32 bits by design:
        // 50000000 ms gives 4500000000, sent as 205032704.
        h.rtp_timestamp = static_cast<uint32_t>(static_cast<uint64_t>(ts) * 90);
        h.timestamp = ts;
        h.kind = kKindVideo;
        h.key_frame = is_key ? 1 : 0;
        h.codec = static_cast<uint8_t>(codec);
        int sent = transport_->SendMediaFrame(h, data, size);
        if (sent == rtc::kRtcOk) {
          CountSent(ssrc, size, is_key, want.width, want.height, name);
        } else {
          // Kept even if a later packet of the same call is sent, so the caller learns of the
          // failure.
          result = sent;
          s.force_key = true;  // the far end misses this frame; start again from a key frame
        }
      });
  if (r < 0) {
    MLOG(kError, "video frame of ssrc " << ssrc << " not encoded: " << AvErrorText(r));
    return rtc::kRtcErrorInvalidArgument;
  }
  return result;
}

// Sends a frame the caller has encoded itself. No encoder or sender is involved, so bitrate
// settings and RequestKeyFrame have no effect on this path.
int MediaSession::SendEncodedPacket(uint32_t ssrc, const rtc::EncodedFrame& frame) {
  if (stopping()) return rtc::kRtcErrorClosed;
  if (!frame.data || frame.size <= 0 || static_cast<uint32_t>(frame.size) > kMaxMediaFrameBytes ||
      (frame.kind != kKindAudio && frame.kind != kKindVideo)) {
    MLOG(kError, "encoded frame refused: kind " << frame.kind << " size " << frame.size
                                                << (frame.data ? "" : " without data"));
    return rtc::kRtcErrorInvalidArgument;
  }
  int kind = 0;
  int rc = transport_->CheckSendable(ssrc, &kind);
  // The frame's kind must be the track's kind: audio on a video ssrc is refused.
  if (rc == rtc::kRtcOk && kind != frame.kind) rc = rtc::kRtcErrorInvalidArgument;
  if (rc != rtc::kRtcOk) return Refuse(ssrc, rc, "encoded frame");
  MediaHeader h;
  h.ssrc = ssrc;
  h.kind = static_cast<uint8_t>(frame.kind);
  h.key_frame = frame.key_frame ? 1 : 0;
  h.timestamp = frame.timestamp;
  h.capture_ntp_ms = frame.engine_time;
  if (frame.kind == kKindVideo) {
    // Callers leave the codec 0 and rely on the connection's configured codec.
    h.codec = static_cast<uint8_t>(frame.codec == rtc::kVideoCodecH265 || frame.codec == rtc::kVideoCodecAV1
                                       ? frame.codec
                                       : transport_->VideoSendCodec());
    h.rtp_timestamp = static_cast<uint32_t>(static_cast<uint64_t>(frame.timestamp) * 90);
    // AV1 has no Annex-B start codes, so the check is for H.264 and H.265. Raw or length-prefixed
    // NAL units are refused here, before the far end would fail to decode them.
    if (h.codec != rtc::kVideoCodecAV1 &&
        !IsAnnexBAccessUnit(frame.data, static_cast<size_t>(frame.size), h.codec == rtc::kVideoCodecH265)) {
      MLOG(kError, "encoded video frame of ssrc " << ssrc << " refused: " << frame.size
                                                  << " bytes that are not an Annex-B access unit");
      return rtc::kRtcErrorInvalidArgument;
    }
  } else {
    h.codec = kAudioCodecOpus;
    // Opus uses a 48 kHz RTP clock whatever the input rate, so 20 ms is 960 ticks.
    h.rtp_timestamp = static_cast<uint32_t>(static_cast<uint64_t>(frame.timestamp) * 48);
  }
  rc = transport_->SendMediaFrame(h, frame.data, static_cast<size_t>(frame.size));
  if (rc == rtc::kRtcOk) CountSent(ssrc, static_cast<size_t>(frame.size), frame.key_frame, 0, 0, "");
  return rc;
}

int MediaSession::SendAudioFrame(const rtc::PcmFrame& frame, uint32_t ssrc) {
  if (stopping()) return rtc::kRtcErrorClosed;
  // Without a sample count the frame is taken as 10 ms: 480 samples at 48000 Hz.
  int samples = frame.samples_per_channel > 0 ? frame.samples_per_channel : frame.sample_rate / 100;
  // The samples are held to one second before they are multiplied, so the byte count is at most
  // 192000 * 2 * 2 = 768000 and fits an int. Ten milliseconds of 48000 Hz stereo need 1920 bytes.
  if (!frame.data || (frame.channels != 1 && frame.channels != 2) || frame.sample_rate < 8000 ||
      frame.sample_rate > 192000 || samples <= 0 || samples > frame.sample_rate ||
      frame.length < samples * frame.channels * 2) {
    MLOG(kError, "audio frame refused: rate " << frame.sample_rate << " channels " << frame.channels
                                              << " samples " << samples << " length " << frame.length
                                              << (frame.data ? "" : " without data"));
    return rtc::kRtcErrorInvalidArgument;
  }
  return SendAudio(reinterpret_cast<const int16_t*>(frame.data), frame.sample_rate, frame.channels, samples,
                   frame.timestamp, ssrc);
}

// Shared by SendAudioFrame and the microphone callback; both give interleaved samples, with the
// count per channel.
int MediaSession::SendAudio(const int16_t* pcm, int rate, int channels, int samples, int64_t timestamp_ms,
                            uint32_t ssrc) {
  int kind = 0;
  int rc = transport_->CheckSendable(ssrc, &kind);
  if (rc == rtc::kRtcOk && kind != kKindAudio) rc = rtc::kRtcErrorInvalidArgument;
  if (rc != rtc::kRtcOk) return Refuse(ssrc, rc, "audio frame");
  std::shared_ptr<AudioSender> sender;
  {
    std::lock_guard<std::mutex> lock(senders_mu_);
    auto& s = audio_senders_[ssrc];
    if (!s) s = std::make_shared<AudioSender>();
    // Copied out so that encoding runs under the sender's mutex and not under senders_mu_.
    sender = s;
  }
  std::lock_guard<std::mutex> lock(sender->mu);
  // A change of rate or channels reopens the encoder, while the RTP clock below carries on from
  // where it was.
  if (!sender->encoder.Matches(rate, channels)) {
    std::string error;
    if (!sender->encoder.Open(rate, channels, &error)) {
      MLOG(kError, "audio encoder for ssrc " << ssrc << " not opened: " << error);
      return rtc::kRtcErrorNotAvailable;
    }
    MLOG(kInfo, "audio encoder opus for ssrc " << ssrc << ": " << rate << " Hz " << channels << " channels");
  }
  // The caller's timestamp sets the clock once; from then on it advances by encoded samples, so
  // uneven caller timestamps do not reach the receiver. Starting at 1000 ms gives 48000, and after
  // a 960-sample packet 48960, which is 1020 ms.
  if (!sender->started) {
    sender->started = true;
    sender->rtp = static_cast<uint32_t>(static_cast<uint64_t>(timestamp_ms) * 48);
  }
  int result = rtc::kRtcOk;
  int r = sender->encoder.Encode(pcm, samples, [&](const uint8_t* data, size_t size, int packet_samples) {
    MediaHeader h;
    h.ssrc = ssrc;
    h.kind = kKindAudio;
    h.codec = kAudioCodecOpus;
    h.rtp_timestamp = sender->rtp;
    h.timestamp = sender->rtp / 48;
    // Advances even if the send fails, so a lost packet leaves a gap in time and later audio keeps
    // its place.
    sender->rtp += static_cast<uint32_t>(packet_samples);
    int sent = transport_->SendMediaFrame(h, data, size);
    if (sent == rtc::kRtcOk) {
      CountSent(ssrc, size, false, 0, 0, "opus");
    } else {
      result = sent;
    }
  });
  if (r < 0) {
    MLOG(kError, "audio frame of ssrc " << ssrc << " not encoded: " << AvErrorText(r));
    return rtc::kRtcErrorInvalidArgument;
  }
  return result;
}

void MediaSession::CountSent(uint32_t ssrc, size_t bytes, bool key, int width, int height,
                             const char* encoder) {
  std::lock_guard<std::mutex> lock(stats_mu_);
  auto& c = sent_[ssrc];
  if (!c) {
    if (sent_.size() > 1024) return;
    c = std::make_unique<Counters>();
  }
  c->frames++;
  c->bytes += bytes;
  if (key) c->key_frames++;
  // Zero sizes and an empty encoder name mean unknown and keep the earlier values, as with frames
  // the caller encoded.
  if (width) c->width = width;
  if (height) c->height = height;
  if (encoder && *encoder) c->codec_name = encoder;
  c->NoteTime(NowMs());
}

// Totals come straight from the counters, while bitrate, loss and decode cost cover the time since
// the previous call for this ssrc. Each call moves those marks, so two callers polling the same
// track would shorten each other's spans.
void MediaSession::FillStats(uint32_t ssrc, bool local, rtc::TrackStatsRecord* r) {
  std::lock_guard<std::mutex> lock(stats_mu_);
  auto& table = local ? sent_ : received_;
  auto it = table.find(ssrc);
  if (it == table.end()) return;
  Counters& c = *it->second;
  int64_t now = NowMs();
  // Zero marks the first report, which has no span and therefore no bitrate. Later spans are at
  // least 1 ms, so two calls in the same millisecond do not divide by zero.
  int64_t span = c.last_stats_ms ? std::max<int64_t>(1, now - c.last_stats_ms) : 0;
  r->frameCount = static_cast<int64_t>(c.frames);
  r->keyFrameCount = static_cast<int32_t>(c.key_frames);
  r->width = c.width;
  r->height = c.height;
  // Bits per millisecond are kbit/s: 250000 bytes in 1000 ms give 2000.
  if (span) r->bitrate = static_cast<int32_t>((c.bytes - c.bytes_at_last) * 8 / static_cast<uint64_t>(span));
  const int fps = c.Fps(now);
  if (local) {
    r->totalSendPkts = static_cast<int64_t>(c.frames);
    r->sendFps = fps;
    r->captureFps = fps;
    r->videoEncoderName = c.codec_name;
    r->videoEncoderPlatform = c.codec_name.empty() ? "" : "software";
    r->audioEncoderName = c.codec_name == "opus" ? "opus" : "";
  } else {
    r->recvFps = fps;
    r->jitter = static_cast<int32_t>(c.jitter_ms + 0.5);
    uint64_t lost = c.lost - c.lost_at_last;
    uint64_t got = c.frames - c.frames_at_last;
    // A percentage of the frames expected: 5 lost and 95 received give 5. With nothing expected it
    // is 0.
    r->lostRate = static_cast<uint8_t>(lost + got ? lost * 100 / (lost + got) : 0);
    uint64_t decoded = c.decoded - c.decoded_at_last;
    // Mean decode time per frame since the previous report, in microseconds.
    r->decodeCost = decoded ? (c.decode_us - c.decode_us_at_last) / static_cast<int64_t>(decoded) : 0;
    r->videoDecoderName = c.codec_name;
    r->videoDecoderPlatform = c.codec_name.empty() ? "" : "software";
    c.lost_at_last = c.lost;
    c.frames_at_last = c.frames;
    c.decoded_at_last = c.decoded;
    c.decode_us_at_last = c.decode_us;
  }
  c.bytes_at_last = c.bytes;
  c.last_stats_ms = now;
}

// ---------------------------------------------------------------- rendering

int MediaSession::SetRenderWindow(uint32_t ssrc, void* window, bool local) {
  void* previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(render_mu_);
    auto& map = local ? local_windows_ : remote_windows_;
    MLOG(kInfo, (local ? "local" : "remote") << " render window of ssrc " << ssrc << ": " << window);
    auto it = map.find(ssrc);
    if (it != map.end()) previous = it->second;
    // Binding the same window again must not take a second hold, since a single release follows
    // later.
    if (previous == window) return rtc::kRtcOk;
    if (!window) {
      // The iterator is valid here: without an entry, previous would be null like window and the
      // call would have returned above.
      map.erase(it);
    } else {
      if (map.size() >= 1024 && it == map.end()) return rtc::kRtcErrorInvalidState;
      map[ssrc] = window;
      // Held under the lock, so a ReleaseRenderWindows that takes the maps finds the hold already
      // in place.
      HoldRenderWindow(window);
    }
  }
  ReleaseRenderWindow(previous);  // outside the lock: it may wait for the window's drawing to end
  return rtc::kRtcOk;
}

// Emptying the maps under the lock makes later pictures find no window; the releases, which may
// wait for drawing, come after it.
void MediaSession::ReleaseRenderWindows() {
  std::map<uint32_t, void*> local, remote;
  {
    std::lock_guard<std::mutex> lock(render_mu_);
    local.swap(local_windows_);
    remote.swap(remote_windows_);
  }
  for (const auto& kv : local) ReleaseRenderWindow(kv.second);
  for (const auto& kv : remote) ReleaseRenderWindow(kv.second);
}

int MediaSession::SetRenderParam(uint32_t ssrc, const rtc::RemoteRenderParam& p) {
  MLOG(kInfo, "render param of ssrc " << ssrc << ": rotation " << p.rotation << " fill " << p.fill_mode
                                      << " mirror " << p.mirror_type << " size " << p.width << "x"
                                      << p.height);
  // Just quarter turns are accepted; a refused call leaves the earlier parameters in force.
  if (p.rotation != 0 && p.rotation != 90 && p.rotation != 180 && p.rotation != 270) {
    MLOG(kError, "render param refused: rotation " << p.rotation);
    return rtc::kRtcErrorInvalidArgument;
  }
  std::lock_guard<std::mutex> lock(render_mu_);
  if (render_params_.size() >= 1024 && !render_params_.count(ssrc)) return rtc::kRtcErrorInvalidState;
  // One entry serves both the local and the remote window of an ssrc, and is read again for each
  // picture.
  render_params_[ssrc] = p;
  return rtc::kRtcOk;
}

void MediaSession::RenderLocal(uint32_t ssrc, const uint8_t* i420, int width, int height) {
  void* window = nullptr;
  rtc::RemoteRenderParam param;
  {
    // Window and parameters are copied under the lock and the drawing is done outside it, so a
    // slow window does not block SetRenderWindow or the decoding lanes.
    std::lock_guard<std::mutex> lock(render_mu_);
    auto it = local_windows_.find(ssrc);
    if (it == local_windows_.end()) return;
    window = it->second;
    auto p = render_params_.find(ssrc);
    if (p != render_params_.end()) param = p->second;
  }
  RenderIntoWindow(window, ssrc, true, i420, width, height, param);
}

// ---------------------------------------------------------------- devices

int MediaSession::StartPlayout(const std::string& device, rtc::DeviceOpenCallback done) {
  return audio_.StartPlayout(device, std::move(done));
}

int MediaSession::StartRecording(const std::string& device, rtc::DeviceOpenCallback done) {
  if (stopping()) return rtc::kRtcErrorInvalidState;
  // The callback is handed to audio_, a member of this session. A strong pointer there would make
  // the session keep itself alive.
  std::weak_ptr<MediaSession> weak = shared_from_this();
  return audio_.StartRecording(device, std::move(done), [weak](const int16_t* pcm, int samples, uint64_t n) {
    auto self = weak.lock();
    if (!self || self->stopping()) return;
    // The tracks are asked for with each block, so one that becomes sendable or muted during
    // recording is picked up or left out. Block n stands for 10 ms: block 100 has timestamp 1000.
    for (uint32_t ssrc : self->transport_->SendableAudioSsrcs()) {
      self->SendAudio(pcm, kMicrophoneRate, kMicrophoneChannels, samples, static_cast<int64_t>(n * 10), ssrc);
    }
  });
}

void MediaSession::StartCapture(uint32_t ssrc, int width, int height, int fps, int style, uint32_t mark) {
  StartCapture(ssrc, width, height, fps, MakePatternSource(width, height, fps, style, mark), nullptr);
}

void MediaSession::StartCapture(uint32_t ssrc, int width, int height, int fps,
                                std::shared_ptr<PictureSource> source,
                                std::function<void(const std::string&)> on_lost) {
  // One buffer serves every picture of the capture. That works because SendVideoFrame has finished
  // with the data before the worker asks for the next picture.
  auto buffer = std::make_shared<std::vector<uint8_t>>(I420Size(width, height));
  StartSourceCapture(ssrc, fps, [buffer, source, on_lost, width, height](uint64_t n, rtc::VideoFrame* frame) {
    std::string reason;
    const auto got = source->Next(n, buffer->data(), &frame->timestamp, &reason);
    if (got == PictureSource::kLost && on_lost) on_lost(reason);
    if (got != PictureSource::kPicture) return got;
    frame->format = rtc::kPixelI420;
    frame->width = width;
    frame->height = height;
    frame->data = buffer->data();
    frame->length = static_cast<int>(buffer->size());
    return got;
  });
}

// Runs source once per frame interval on a worker of its own and sends what it gives. fps must be
// above zero. The worker's function holds the session, so Stop, not the destructor, is what ends a
// running capture.
void MediaSession::StartSourceCapture(uint32_t ssrc, int fps, FrameSource source) {
  auto self = shared_from_this();
  auto worker = std::make_unique<PeriodicWorker>();
  // The period is in microseconds: 33333 at 30 fps.
  worker->Start(1000000 / fps, [self, source, ssrc, fps](uint64_t n) {
    if (self->stopping()) return false;
    rtc::VideoFrame frame;
    // Computed from the frame number, so the rounding of the period does not add up: frame 30 at
    // 30 fps is at exactly 1000 ms.
    frame.timestamp =
        static_cast<int64_t>(n * 1000 / static_cast<uint64_t>(fps));  // a source may set its own
    const auto got = source(n, &frame);
    // No picture this time, for example nothing new from the device; the capture goes on.
    if (got == PictureSource::kNone) return true;
    if (got == PictureSource::kLost) return false;  // the device is gone (the source told why)
    self->observer_->OnSsrcFrameStat(ssrc, &frame);
    // The result is ignored on purpose of flow: a muted or unconnected track still gets its
    // preview, and sending resumes once the track allows it.
    self->SendVideoFrame(frame, ssrc);
    return true;
  });
  std::unique_ptr<PeriodicWorker> old;
  {
    std::lock_guard<std::mutex> lock(devices_mu_);
    // Stop sets stopping_ before it takes this lock. So either the worker is in the map when Stop
    // empties it, or the flag is seen here and the worker is ended below.
    if (stopping()) {
      old = std::move(worker);
    } else {
      auto& slot = captures_[ssrc];
      old = std::move(slot);
      slot = std::move(worker);
    }
  }
  // Ends the replaced capture, or the new one if the session is stopping, outside the lock. A
  // replaced worker may still deliver a frame beside the new one for a moment; the sender's mutex
  // keeps them apart.
  if (old) old->Stop();
}

int MediaSession::StartCamera(uint32_t ssrc, const std::string& device_id, rtc::CameraOpenCallback done) {
  int w = 640, h = 480, fps = kCameraFps;
  {
    std::lock_guard<std::mutex> lock(senders_mu_);
    auto it = encode_configs_.find(ssrc);
    if (it != encode_configs_.end()) {
      // Sizes below 16 keep the 640x480 default. Others are made even and limited side by side:
      // 1921x1081 becomes 1920x1080, and 5000x3000 becomes 3840x2160, which changes its
      // proportions.
      if (it->second.width >= 16 && it->second.height >= 16) {
        w = std::min(3840, it->second.width & ~1);
        h = std::min(2160, it->second.height & ~1);
      }
      if (it->second.fps > 0) fps = std::clamp(it->second.fps, 1, 60);
    }
  }
  // These starting values are the answer when the session is stopping and OpenCamera is not
  // called.
  int code = rtc::kRtcErrorInvalidArgument;
  std::string name, error = "stopped";
  std::shared_ptr<PictureSource> source;
  if (!stopping()) source = OpenCamera(device_id, w, h, fps, &code, &name, &error);
  if (!source) {
    MLOG(kError, "camera refused, " << error << ": " << device_id);
    // Posted to the callback thread, not called from here, so the owner's code does not run inside
    // its own StartCamera call.
    if (done) transport_->PostCallback([done, device_id, code] { done(code, device_id, {}); });
    return code;
  }
  MLOG(kInfo, "camera " << device_id << " started for ssrc " << ssrc << ": " << w << "x" << h << " " << fps
                        << " fps");
  // A plain this is enough: the lambda runs inside the capture worker's function, which holds the
  // session. done can therefore run again after a successful start, with kRtcErrorDeviceLost.
  auto lost = [this, done, device_id, ssrc](const std::string& reason) {
    MLOG(kWarning, "camera " << device_id << " of ssrc " << ssrc << " lost, capture ended: " << reason);
    if (done) transport_->PostCallback([done, device_id] { done(rtc::kRtcErrorDeviceLost, device_id, {}); });
  };
  StartCapture(ssrc, w, h, fps, std::move(source), lost);
  if (done)
    transport_->PostCallback([done, device_id, w, h] {
      done(rtc::kRtcOk, device_id, rtc::VideoResolution{w, h});
    });
  return rtc::kRtcOk;
}

int MediaSession::StartDesktopCapture(uint32_t ssrc, uint64_t screen_index) {
  // A stopping session gets an empty choice, which is refused like an index with no screen.
  ScreenChoice screen = stopping() ? ScreenChoice{} : ChooseScreen(screen_index);
  if (!screen.found) {
    MLOG(kError, "desktop capture refused, no screen " << screen_index);
    return rtc::kRtcErrorInvalidArgument;
  }
  int fps = kDesktopFps;  // the track's frame rate when its encoder has one
  {
    std::lock_guard<std::mutex> lock(senders_mu_);
    auto it = encode_configs_.find(ssrc);
    if (it != encode_configs_.end() && it->second.fps > 0) fps = std::clamp(it->second.fps, 1, 60);
  }
  MLOG(kInfo, "desktop " << screen_index << " captured for ssrc " << ssrc << ": " << screen.name << " " << fps
                         << " fps");
  // A real monitor brings its own frame source, which sets the size of each frame. A virtual
  // screen is a generated pattern of fixed size, marked by its position so that screens can be
  // told apart.
  if (screen.monitor) {
    StartSourceCapture(ssrc, fps, std::move(screen.monitor));
  } else {
    StartCapture(ssrc, kDesktopWidth, kDesktopHeight, fps, 1, ScreenMark(screen.virtual_position));
  }
  return rtc::kRtcOk;
}

}  // namespace nodrix
