/*
 * Runs one gateway stream as a real engine client, with a single feeder thread doing the periodic
 * sending. Test calls and engine callbacks leave sizes, clips and pending probe replies in shared
 * members, and the feeder picks them up on its next pass. Callbacks also record invites, users,
 * states and texts under one mutex, and the wait methods sleep on the condition variable until a
 * record matches. The feeder starts after the engine has been created and asked to join, and must
 * end before the engine is destroyed.
 */
#include "fake_gateway.h"

#include <nlohmann/json.hpp>

#include "time_scale.h"

namespace p2pmanagertest {

using json = nlohmann::json;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

FakeGateway::FakeGateway(const std::string& url, const std::string& room, const std::string& user,
                         int64_t lag_ms)
    : user_(user), lag_ms_(lag_ms) {
  engine_ = CreateStrovaEngineP2P(0, 0);
  engine_->RegisterMediaObserver(this, nullptr);
  engine_->CreateLocalMediaChannel("cam0", kMediaChannelVideo, true, 0);
  engine_->CreateLocalMediaChannel("mic0", kMediaChannelAudio, true, 0);
  engine_->SetSignalUrls(url.c_str());
  engine_->Join(7, room.c_str(), user.c_str(), "s", 0, false, nullptr);
  // The feeder also answers probes, so it runs from the start.
  feeder_ = std::thread([this] { Feed(); });
}

FakeGateway::~FakeGateway() {
  // The feeder calls into engine_, so it has to be stopped and joined before the engine is
  // destroyed.
  stop_ = true;
  if (feeder_.joinable()) feeder_.join();
  DestroyStrovaEngine(engine_);
}

void FakeGateway::StartMedia(int width, int height) { SetSize(width, height); }

void FakeGateway::SetSize(int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  width_ = width;
  height_ = height;
}

void FakeGateway::StopMedia() {
  // SetSize takes mutex_ itself and releases it on return. Calling it under the lock below would
  // deadlock, since the mutex is not recursive.
  SetSize(0, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  clip_.clear();
}

// The two vectors are read with the same index, so keys needs an entry for every unit.
void FakeGateway::StartClip(std::vector<std::vector<uint8_t>> units, std::vector<bool> keys) {
  std::lock_guard<std::mutex> lock(mutex_);
  clip_ = std::move(units);
  clip_keys_ = std::move(keys);
  clip_switched_ = true;
}

void FakeGateway::Feed() {
  std::vector<uint8_t> picture;
  // One block is 480 samples for each of two channels, 10 ms at 48 kHz, or 1920 bytes.
  std::vector<int16_t> pcm(480 * 2, 0);
  int64_t last_offset = 0;
  int index = 0;
  for (int i = 0; !stop_.load(); ++i) {
    std::vector<std::string> echoes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Swapping takes the whole queue and lets the lock go before sending. SendText locks mutex_
      // again through peer().
      echoes.swap(echoes_);
    }
    for (const std::string& echo : echoes) SendText(echo);
    std::vector<uint8_t> unit;
    bool key = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!clip_.empty()) {
        if (clip_switched_) {
          // The new clip starts at the key frame the feeder reaches in it.
          clip_switched_ = false;
          clip_at_ = 0;
        }
        // Wraps the position to loop the clip: with 3 units the indices run 0, 1, 2, 0. The empty
        // check above keeps the divisor from being zero.
        clip_at_ %= clip_.size();
        unit = clip_[clip_at_];
        key = clip_keys_[clip_at_];
        ++clip_at_;
      }
    }
    const bool clip = !unit.empty();
    if (clip) {
      MediaPacket packet{};
      packet.data = unit.data();
      packet.size = unit.size();
      packet.keyFrame = key;
      packet.timestamp = GatewayNow();
      packet.codec = kCodecH264;
      engine_->SendExternalVideoPacket(packet, "cam0");
    }
    const int w = width_.load(), h = height_.load();
    // A clip takes precedence over raw frames, even while a size is set.
    if (w > 0 && h > 0 && !clip) {
      // I420 needs 1.5 bytes a pixel, so 320x240 gives 115200. The loop below changes only luma
      // bytes, shifted by i so that successive frames differ.
      picture.resize(static_cast<size_t>(w) * h * 3 / 2, 128);
      for (size_t p = 0; p < static_cast<size_t>(w) * h; p += 7)
        picture[p] = static_cast<uint8_t>((p + i * 5) & 0xff);
      VideoFrame frame{};
      frame.data = picture.data();
      frame.width = w;
      frame.height = h;
      frame.type = kVideoFrameI420;
      frame.timestamp = GatewayNow();
      frame.length = static_cast<int32_t>(picture.size());
      engine_->SendExternalVideo(frame, "cam0");
      // Five 10 ms blocks fill the 50 ms pause between raw frames.
      for (int k = 0; k < 5; ++k) {
        AudioFrame audio{};
        audio.data = reinterpret_cast<uint8_t*>(pcm.data());
        audio.length = static_cast<int32_t>(pcm.size() * sizeof(int16_t));
        audio.channels = 2;
        audio.samplesPerSec = 48000;
        audio.timestamp = GatewayNow();
        engine_->SendExternalAudio(audio, "mic0");
      }
    }
    if ((clip || w > 0) && send_offsets_.load() && SteadyMs() - last_offset >= 1000) {
      last_offset = SteadyMs();
      SendText(
          json({{"time", GatewayNow()}, {"index", ++index}, {"offset", offset_.load()}, {"type", 1}}).dump());
    }
    // on purpose: the pace
    std::this_thread::sleep_for(std::chrono::milliseconds(clip ? 33 : w > 0 ? 50 : 10));
  }
}

int FakeGateway::SendText(const std::string& text, const std::string& to) {
  const std::string target = to.empty() ? peer() : to;
  // The extra byte is the terminating NUL that c_str() guarantees.
  return engine_->SendCustomDataViaDataChannel(target.c_str(), reinterpret_cast<const uint8_t*>(text.c_str()),
                                               static_cast<int>(text.size() + 1), nullptr);
}

std::string FakeGateway::peer() {
  std::lock_guard<std::mutex> lock(mutex_);
  return peer_;
}

std::vector<std::string> FakeGateway::invites() {
  std::lock_guard<std::mutex> lock(mutex_);
  return invites_;
}

std::vector<GatewayText> FakeGateway::Texts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return texts_;
}

std::vector<GatewayText> FakeGateway::TextsOfType(int type) {
  std::vector<GatewayText> out;
  for (const GatewayText& t : Texts()) {
    // With exceptions off, malformed text gives a discarded value, which is_object() rejects.
    const json j = json::parse(t.text, nullptr, false);
    if (j.is_object() && j.contains("type") && j["type"] == type) out.push_back(t);
  }
  return out;
}

bool FakeGateway::WaitText(const std::function<bool(const std::string&)>& pred, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Scans every text recorded so far, so one that arrived before the call also counts. pred runs
  // with mutex_ held and must not call methods that lock it, such as Texts().
  return cv_.wait_for(lock, testsupport::Scaled(std::chrono::milliseconds(timeout_ms)), [&] {
    for (const GatewayText& t : texts_) {
      if (pred(t.text)) return true;
    }
    return false;
  });
}

bool FakeGateway::WaitState(int state, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Compares only the latest state; one already replaced by another does not satisfy the wait.
  return cv_.wait_for(lock, testsupport::Scaled(std::chrono::milliseconds(timeout_ms)),
                      [&] { return last_state_ == state; });
}

std::string FakeGateway::StatesText() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (int s : states_) text += std::to_string(s) + " ";
  return text;
}

bool FakeGateway::onInvite(const char* userId, void*) {
  std::lock_guard<std::mutex> lock(mutex_);
  invites_.push_back(userId);
  // A refused invite is still recorded but leaves the previous peer in place.
  if (accept_.load()) peer_ = userId;
  cv_.notify_all();
  return accept_.load();
}

void FakeGateway::onJoined(const char* userId, bool success, void*) {
  // joined_ follows this gateway's own id only, while users_ collects every successful join.
  if (success && user_ == userId) joined_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (success) users_.push_back(userId);
}

bool FakeGateway::SawUser(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& u : users_) {
    if (u == user) return true;
  }
  return false;
}

void FakeGateway::onPeerConnectionState(const char*, PeerState state, void*) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_state_ = state;
  states_.push_back(state);
  cv_.notify_all();
}

void FakeGateway::onCustomDataFromDataChannel(const char*, const char* data, int length, bool, void*) {
  // A zero or negative length gives an empty text, which is recorded too.
  std::string text(data, static_cast<size_t>(length > 0 ? length : 0));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::lock_guard<std::mutex> lock(mutex_);
  texts_.push_back({text, SteadyMs()});
  if (echo_.load()) {
    const json j = json::parse(text, nullptr, false);
    // A missing type reads as -1 and is not echoed. A probe {"type":0,"time":5,"x":1} queues
    // {"time":5,"type":0}, which the feeder sends on a later pass.
    if (j.is_object() && j.value("type", -1) == 0 && j.contains("time")) {
      echoes_.push_back(json({{"time", j["time"]}, {"type", 0}}).dump());
    }
  }
  cv_.notify_all();
}

}  // namespace p2pmanagertest
