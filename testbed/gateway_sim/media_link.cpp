/*
 * Drives one peer connection: sets it up, pushes a clip's frames out on the added channels from a
 * thread of its own, and counts and stores the frames that come in. Create has to succeed before
 * the calls that use pc_, such as the offer and answer exchange, channels and data. Callers, the
 * connection's callbacks and the sending thread meet in the maps under mu_, and cv_ wakes the
 * thread for a new channel, a state change or the stop. SendLoop alone decides which frame goes
 * out and when; the callbacks just feed it the connection state and a restart count. Close ends
 * the thread before it closes the connection.
 */
#include "media_link.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <tuple>
#include <vector>

#include "ntp_clock.h"

namespace gateway {
namespace {

// Makes a user or track name fit to be part of a file name: "cam/0" becomes "cam_0", so a slash in
// it cannot point to another directory. An empty name becomes "_". The cast matters because
// isalnum is undefined for a negative char.
std::string SafeName(const std::string& text) {
  std::string out;
  for (char c : text)
    out.push_back((isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_');
  return out.empty() ? "_" : out;
}

}  // namespace

// Lower-case hex, high half of the byte first: 0x3f gives "3f".
std::string ToHex(const uint8_t* data, size_t size) {
  static const char k[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(k[data[i] >> 4]);
    out.push_back(k[data[i] & 15]);
  }
  return out;
}

// Takes digits of either case. An odd length fails before out is touched; a bad digit fails with
// the bytes before it already in out, so callers must look at the result first.
bool FromHex(const std::string& text, std::string* out) {
  if (text.size() % 2) return false;
  out->clear();
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

MediaLink::MediaLink(std::string user, std::string direction, const LinkSettings& settings,
                     const MediaFile* file, Journal* journal, std::atomic<bool>* echo)
    : user_(std::move(user)),
      direction_(std::move(direction)),
      settings_(settings),
      file_(file),
      journal_(journal),
      echo_(echo) {}

MediaLink::~MediaLink() { Close(); }

bool MediaLink::Create() {
  rtc::Configuration config =
      LinkConfiguration("gateway-" + direction_ + "-" + user_, settings_.min_port, settings_.max_port);
  rtc::IceServerInfo turn;
  // Split at the last colon, so a host that contains colons itself stays whole: "host:3478" gives
  // "host" and 3478. Without a colon no relay is set up.
  const size_t colon = settings_.relay_turn.rfind(':');
  if (colon != std::string::npos) {
    turn = {"turn",
            settings_.relay_turn.substr(0, colon),
            static_cast<uint16_t>(std::atoi(settings_.relay_turn.c_str() + colon + 1)),
            settings_.turn_user,
            settings_.turn_password,
            "udp"};
    config.turn_enabled = 1;
    config.options.push_back("ice-transport-policy=relay");
  }
  pc_ = rtc::PeerConnectionInterface::CreatePeerConnection(config, this, this);
  if (!pc_) return false;
  if (config.turn_enabled) pc_->SetIceServers({turn}, nullptr, nullptr, nullptr);
  // Started last because SendLoop uses pc_. A link of another direction has no sending thread, so
  // channels added to it are listed by Describe but carry no frames.
  if (direction_ == "sub" || direction_ == "p2p") sender_ = std::thread([this] { SendLoop(); });
  return true;
}

// The data channels of the offering side open in band; this side sends on them by label.
int MediaLink::Negotiate(const std::string& offer, std::string* answer, StageTimes* stages) {
  // The answer is made from the applied offer, so a failure here ends the exchange. The stage is
  // marked before the check, which gives a refused offer its time too; answer is written only on
  // success.
  int rc = pc_->SetRemoteDescription({"offer", offer});
  if (stages) stages->Mark("offer");
  if (rc != rtc::kRtcOk) return rc;
  rtc::SessionDescription d;
  rc = pc_->CreateSdp(d);
  if (stages) stages->Mark("answer");
  if (rc == rtc::kRtcOk) *answer = d.sdp;
  return rc;
}

int MediaLink::Offer(const std::vector<std::pair<std::string, rtc::DataChannelInit>>& channels,
                     std::string* offer) {
  // Created before the offer is made, so that the offer already covers the data channels.
  for (const auto& ch : channels) pc_->CreateDataChannel(ch.first, ch.second);
  rtc::SessionDescription d{"offer", ""};
  const int rc = pc_->CreateOffer(d);
  if (rc == rtc::kRtcOk) *offer = d.sdp;
  return rc;
}

int MediaLink::Accept(const std::string& answer) { return pc_->SetRemoteDescription({"answer", answer}); }

void MediaLink::AddChannel(const Channel& channel) {
  {
    // The lock ends before pc_ is called, since the connection's callbacks take mu_ as well.
    // Adding an id that is already there replaces its entry.
    std::lock_guard<std::mutex> lock(mu_);
    channels_[channel.id] = channel;
  }
  pc_->AddLocalTracks({{channel.id, channel.ssrc, channel.kind, "webrtc_group"}});
  // Wakes SendLoop, which may be sleeping until the next frame is due, so the new channel is seen
  // at once.
  cv_.notify_all();
}

size_t MediaLink::RemoveChannel(const std::string& id) {
  pc_->RemoveLocalTrack(id);
  std::lock_guard<std::mutex> lock(mu_);
  // The counters in sent_ stay, which lets Describe still report what the removed channel sent.
  channels_.erase(id);
  return channels_.size();
}

// Copies under the old link's lock and releases it before this link's lock is taken, so the two
// are never held together. Create must have succeeded here, as AddChannel uses pc_. Frame counters
// stay with the old link.
void MediaLink::TakeOver(const MediaLink& old) {
  std::map<std::string, Channel> channels;
  std::map<std::string, bool> published;
  {
    std::lock_guard<std::mutex> lock(old.mu_);
    channels = old.channels_;
    published = old.published_;
  }
  for (const auto& kv : channels) AddChannel(kv.second);
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& kv : published) published_[kv.first] = kv.second;
}

void MediaLink::NotePublished(const std::string& track_id) {
  std::lock_guard<std::mutex> lock(mu_);
  published_[track_id] = true;
}

size_t MediaLink::RemovePublished(const std::string& track_id) {
  std::lock_guard<std::mutex> lock(mu_);
  published_.erase(track_id);
  return published_.size();
}

int MediaLink::SendData(const std::string& label, const std::string& bytes) {
  return pc_->SendData(label, bytes.data(), static_cast<uint32_t>(bytes.size()), rtc::SendDataOptions());
}

void MediaLink::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_, so that SendLoop cannot miss it between testing stop_ and starting to wait.
    stop_ = true;
  }
  cv_.notify_all();
  // The thread sends through pc_, so it has to end before the connection closes. A second Close,
  // as from the destructor, finds nothing left to join.
  if (sender_.joinable()) sender_.join();
  if (pc_) pc_->Close();
  FinishFiles();
}

void MediaLink::FinishFiles() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& kv : received_) {
    // The closed store stays in its entry, so StoreFrame does not open the same file again for a
    // late packet.
    if (kv.second.audio) kv.second.audio->Close();
  }
}

json MediaLink::Describe() const {
  std::lock_guard<std::mutex> lock(mu_);
  json out = {
      {"user", user_}, {"direction", direction_}, {"state", state_.load()}, {"pli", pli_}, {"clip", clip_}};
  json channels = json::object();
  for (const auto& kv : channels_) {
    const auto it = sent_.find(kv.first);
    // A channel that has sent nothing yet has no entry in sent_ and is shown with zeros.
    Sent s = it == sent_.end() ? Sent() : it->second;
    channels[kv.first] = {{"kind", kv.second.kind == 0 ? "audio" : "video"},
                          {"ssrc", kv.second.ssrc},
                          {"frames", s.frames},
                          {"keys", s.keys},
                          {"first_capture_ms", s.first_capture_ms}};
  }
  out["channels"] = channels;
  // What every channel ever subscribed on this link has sent, the unsubscribed ones included.
  json sent = json::object();
  for (const auto& kv : sent_) {
    sent[kv.first] = {{"frames", kv.second.frames},
                      {"keys", kv.second.keys},
                      {"first_capture_ms", kv.second.first_capture_ms}};
  }
  out["sent"] = sent;
  json received = json::object();
  for (const auto& kv : received_) {
    received[kv.second.track_id] = {{"kind", kv.second.kind == 0 ? "audio" : "video"},
                                    {"ssrc", kv.first},
                                    {"frames", kv.second.frames},
                                    {"keys", kv.second.keys},
                                    {"bytes", kv.second.bytes},
                                    {"file", kv.second.file}};
  }
  out["received"] = received;
  json published = json::array();
  for (const auto& kv : published_) published.push_back(kv.first);
  out["published"] = published;
  return out;
}

void MediaLink::OnTrack(const rtc::TrackInfo& track, const rtc::CodecInfo&) {
  std::lock_guard<std::mutex> lock(mu_);
  // Entries are keyed by SSRC, the one thing a received frame brings along to find its track. An
  // entry that already has a name is left as it is, so its file stays the same.
  Received& r = received_[track.ssrc];
  if (!r.track_id.empty()) return;
  r.track_id = track.track_id;
  r.kind = track.kind;
  if (!settings_.record_dir.empty()) {
    // User "u1" with video track "cam/0" records to "u1_cam_0.h264" in record_dir. An empty file
    // name means the track is counted but not stored.
    r.file = settings_.record_dir + "/" + SafeName(user_) + "_" + SafeName(track.track_id) +
             (track.kind == 0 ? ".mka" : ".h264");
  }
}

void MediaLink::OnConnectionStateChange(int state) {
  state_ = state;
  journal_->Add("links", {{"user", user_}, {"direction", direction_}, {"state", state}});
  std::cout << "gateway_sim: " << direction_ << " link of " << user_ << " state " << state << std::endl;
  if (state == rtc::kConnectionConnected) {
    std::lock_guard<std::mutex> lock(mu_);
    // SendLoop compares this count with the one it saw last, so a reconnect is noticed even if the
    // loop never saw the link down.
    ++restart_;
  }
  cv_.notify_all();
}

void MediaLink::OnRequestPLI(uint32_t) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only counted for Describe; the stream goes on unchanged and is not moved to a key frame.
  ++pli_;
}

void MediaLink::ReceivedDataMessage(const std::string& label, const uint8_t* data, uint32_t length) {
  // Recorded before on_data is asked, so handled messages are in the journal too.
  journal_->Add("data", {{"user", user_},
                         {"direction", direction_},
                         {"label", label},
                         {"size", length},
                         {"hex", ToHex(data, length)}});
  if (settings_.on_data && settings_.on_data(user_, direction_, label, data, length)) return;
  // The echo goes back on the label it came on, with the same bytes. The flag is read for each
  // message, so it can be switched while the link is up.
  if (echo_->load()) {
    pc_->SendData(label, data, length, rtc::SendDataOptions());
  }
}

void MediaLink::OnReceivedFrame(uint32_t ssrc, rtc::EncodedFrame& frame) {
  std::lock_guard<std::mutex> lock(mu_);
  Received& r = received_[ssrc];
  // A frame whose SSRC has no named track yet gets a name made from it, such as "ssrc1234", and
  // the kind of the frame.
  if (r.track_id.empty()) {
    r.track_id = "ssrc" + std::to_string(ssrc);
    r.kind = frame.kind;
  }
  r.frames++;
  r.keys += frame.key_frame ? 1 : 0;
  r.bytes += frame.size;
  // Called with mu_ held, which keeps the write apart from FinishFiles closing the same store.
  StoreFrame(r, frame);
}

void MediaLink::StoreFrame(Received& r, const rtc::EncodedFrame& frame) {
  if (r.file.empty() || !frame.data || frame.size <= 0) return;
  if (frame.kind == 1) {
    // Annex B units can simply follow one another, so each frame is appended and the file needs no
    // finishing.
    std::ofstream out(r.file, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(frame.data), frame.size);
    return;
  }
  // The store is made with the first packet and kept even if opening fails, so the error is
  // printed once and not for every packet.
  if (!r.audio) {
    r.audio = std::make_unique<OpusStore>();
    if (!r.audio->Open(r.file)) std::cerr << "gateway_sim: cannot store audio in " << r.file << std::endl;
  }
  // Times in the file count from the first packet: stamps 5000 and 5020 are written as 0 and 20. A
  // negative first_ms means no packet so far.
  if (r.first_ms < 0) r.first_ms = frame.timestamp;
  r.audio->Write(frame.data, frame.size, frame.timestamp - r.first_ms);
}

// Streams the file on the subscribed channels while connected (every video channel the same
// access units, every audio channel the same packets): video at the file's rate, audio at its
// packets' own times, each frame stamped with its capture time in NTP milliseconds. Every
// (re)connection starts again from the middle of a GOP; a kind that was not sent so far starts
// when its first channel comes (video in the middle of a GOP, audio at the video's time), and
// further channels join the running stream without disturbing it. The file loops. A clip switch
// goes on with the new clip from its next key frame.
void MediaLink::SendLoop() {
  using Clock = std::chrono::steady_clock;
  const MediaFile* clip = file_;
  uint64_t switches = 0;
  if (settings_.clips) std::tie(clip, switches) = settings_.clips->Current();
  uint64_t seen = 0;
  size_t vi = 0, ai = 0;
  bool sending_video = false, sending_audio = false;  // the kinds of the round before
  Clock::time_point video_due, audio_due;
  // mu_ is held for the whole loop except during the waits and while frames are being sent.
  std::unique_lock<std::mutex> lock(mu_);
  clip_ = switches;
  while (!stop_) {
    if (state_ != rtc::kConnectionConnected || channels_.empty()) {
      // The timeout makes the loop look at the state again even without a notify.
      cv_.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    if (settings_.clips && settings_.clips->Current().second != switches) {
      const MediaFile* before = clip;
      std::tie(clip, switches) = settings_.clips->Current();
      // The place in the new clip is worked out from the old clip and its video index, so both
      // must still be unchanged here. The due times are kept, and the rhythm goes on across the
      // switch.
      const ClipPosition at = NextKeyFrameAfterSwitch(*before, vi, *clip);
      vi = at.video;
      ai = at.audio;
      clip_ = switches;
    }
    const auto& video = clip->video();
    const auto& audio = clip->audio();
    // In microseconds to keep the rounding small: 30 fps gives 33333.
    const auto frame_time = std::chrono::microseconds(1000000 / clip->fps());
    // Every subscribed channel of a kind carries the same unit: a gateway's cameras all show the clip.
    std::vector<std::pair<std::string, uint32_t>> video_targets, audio_targets;
    for (const auto& kv : channels_) {
      if (kv.second.kind == 1) {
        video_targets.emplace_back(kv.first, kv.second.ssrc);
      } else if (kv.second.kind == 0 && !audio.empty()) {
        audio_targets.emplace_back(kv.first, kv.second.ssrc);
      }
    }
    const bool want_video = !video_targets.empty(), want_audio = !audio_targets.empty();
    if (seen != restart_) {
      seen = restart_;
      vi = clip->MidGopIndex();
      // Audio follows the video index just chosen, so vi must be set first. The same order holds
      // in the branch below when both kinds start in one round.
      ai = audio.empty() ? 0 : clip->AudioIndexAt(video[vi].pts_ms);
      video_due = audio_due = Clock::now();
    } else {
      if (want_video && !sending_video) {
        vi = clip->MidGopIndex();
        video_due = Clock::now();
      }
      if (want_audio && !sending_audio) {
        ai = clip->AudioIndexAt(video[vi].pts_ms);
        audio_due = Clock::now();
      }
    }
    sending_video = want_video;
    sending_audio = want_audio;
    Clock::time_point due = Clock::time_point::max();
    if (want_video) due = video_due;
    if (want_audio && audio_due < due) due = audio_due;
    if (Clock::now() < due) {
      // The wait can end early by a notify or for no reason, so the round starts over and works
      // out channels, clip and due times afresh.
      cv_.wait_until(lock, due);
      continue;
    }
    // One unit goes out per round, the one due first, and video wins a tie: with both due at 40 ms
    // video is sent now and audio in the next round.
    const bool send_video =
        want_video && video_due <= Clock::now() && (!want_audio || video_due <= audio_due);
    const MediaUnit& unit = send_video ? video[vi] : audio[ai];
    const auto& targets = send_video ? video_targets : audio_targets;
    // Taken once per unit, so every channel that carries it gets the same capture time.
    const int64_t capture = settings_.capture_ntp_ms ? settings_.capture_ntp_ms() : NtpNowMs();
    // Sending runs without mu_, which leaves callbacks and callers free to take it. The targets
    // are copies and the unit belongs to the clip, so a channel removed meanwhile does no harm to
    // this round.
    lock.unlock();
    std::vector<bool> sent(targets.size(), false);
    for (size_t t = 0; t < targets.size(); ++t) {
      rtc::EncodedFrame f;
      f.kind = send_video ? 1 : 0;
      f.key_frame = unit.key;
      f.data = const_cast<uint8_t*>(unit.bytes.data());
      f.size = static_cast<int32_t>(unit.bytes.size());
      f.timestamp = capture;
      f.engine_time = capture;  // carried to the receiver as the capture time
      sent[t] = pc_->SendEncodedPacket(targets[t].second, f) == rtc::kRtcOk;
    }
    lock.lock();
    for (size_t t = 0; t < targets.size(); ++t) {
      // A packet the connection did not accept is not counted, and the first capture time is that
      // of the first accepted one.
      if (!sent[t]) continue;
      Sent& s = sent_[targets[t].first];
      if (s.frames == 0) s.first_capture_ms = capture;
      s.frames++;
      s.keys += unit.key ? 1 : 0;
    }
    if (send_video) {
      vi = (vi + 1) % video.size();
      // Added to the due time and not to the present time, so a late round does not slow the
      // stream: the next frames follow sooner until it has caught up.
      video_due += frame_time;
    } else {
      const size_t next = (ai + 1) % audio.size();
      // Packets at 100 and 140 ms give a step of 40. At the wrap to the first packet the
      // difference would be negative, so 20 is used, as it is for a step of zero or one above
      // 1000.
      int64_t step = next > ai ? audio[next].pts_ms - audio[ai].pts_ms : 20;
      if (step <= 0 || step > 1000) step = 20;
      ai = next;
      audio_due += std::chrono::milliseconds(step);
    }
  }
}

}  // namespace gateway
