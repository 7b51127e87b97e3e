#pragma once
// One stream of a gateway for the peer-to-peer manager's tests: a peer-to-peer engine of strova
// joined to the stream's room under the stream's peer id. It accepts the operator's invite,
// offers a video channel (raw I420 frames it encodes, stamped with its own clock, which runs
// lag_ms behind this host's steady clock) and an audio channel, echoes the operator's latency
// probes, sends time offsets and reports on request, and records every data-channel text.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IMediaEngine.h"
#include "IMediaObserver.h"
#include "strova_api.h"

namespace p2pmanagertest {

int64_t SteadyMs();

struct GatewayText {
  std::string text;
  int64_t at_ms = 0;  // arrival, this host's steady clock
};

class FakeGateway : public IMediaObserver {
 public:
  // Joins room as user through the room server at url; lag_ms: how far the gateway's clock runs
  // behind this host's.
  FakeGateway(const std::string& url, const std::string& room, const std::string& user, int64_t lag_ms = 0);
  ~FakeGateway() override;
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  bool joined() const { return joined_.load(); }
  // True once user has been seen in the room.
  bool SawUser(const std::string& user);
  const std::string& user() const { return user_; }
  quvix::IMediaEngine* engine() { return engine_; }
  int64_t GatewayNow() const { return SteadyMs() - lag_ms_; }

  // Sends an H.264 clip's access units (Annex B, four-byte start codes, parameter sets at each
  // key frame) at 30 a second, stamped with the gateway's clock, in a loop, instead of raw
  // frames; a later call switches to another clip at its next key frame.
  void StartClip(std::vector<std::vector<uint8_t>> units, std::vector<bool> keys);
  // Starts sending raw frames of the given size (20 a second) and a tone; SetSize changes it.
  void StartMedia(int width, int height);
  void SetSize(int width, int height);
  void StopMedia();
  // Type-1 time offsets once a second while media runs, with this "offset" (the gateway's own
  // estimate of the clock difference).
  void SendOffsets(int64_t offset) {
    offset_ = offset;
    send_offsets_ = true;
  }
  // Echo the operator's probes (on by default).
  void set_echo(bool on) { echo_ = on; }
  void set_accept(bool on) { accept_ = on; }

  // Sends one text (with its NUL) to the peer that invited it, or to `to`; the engine's result.
  int SendText(const std::string& text, const std::string& to = std::string());
  // Invites a user of the room.
  int Invite(const std::string& user) { return engine_->Connect2Peer(user.c_str()); }

  std::string peer();
  std::vector<std::string> invites();
  std::vector<GatewayText> Texts();
  // The received texts whose JSON "type" is type.
  std::vector<GatewayText> TextsOfType(int type);
  bool WaitText(const std::function<bool(const std::string&)>& pred, int timeout_ms = 10000);
  bool WaitState(int state, int timeout_ms = 15000);
  // The peer connection states reported so far, "1 2 ..." (for failure messages).
  std::string StatesText();
  int audio_packets() const { return audio_packets_.load(); }

  bool onInvite(const char* userId, void*) override;
  void onJoined(const char* userId, bool success, void*) override;
  void onPeerConnectionState(const char* userId, PeerState state, void*) override;
  void onCustomDataFromDataChannel(const char* userId, const char* data, int length, bool, void*) override;
  void onRemoteEncodedAudio(const char*, const MediaPacket&, const char*, MediaChannelType, void*) override {
    ++audio_packets_;
  }

 private:
  void Feed();

  std::string user_;
  int64_t lag_ms_;
  quvix::IMediaEngine* engine_ = nullptr;
  std::atomic<bool> joined_{false};
  std::atomic<bool> echo_{true};
  std::atomic<bool> accept_{true};
  std::atomic<bool> send_offsets_{false};
  std::atomic<int64_t> offset_{0};
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> audio_packets_{0};
  std::thread feeder_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string peer_;
  std::vector<std::string> invites_;
  std::vector<std::string> users_;
  std::vector<GatewayText> texts_;
  std::vector<std::string> echoes_;         // probes to answer, sent by the feeder
  std::vector<std::vector<uint8_t>> clip_;  // guarded by mutex_
  std::vector<bool> clip_keys_;
  bool clip_switched_ = false;
  size_t clip_at_ = 0;
  int last_state_ = -1;
  std::vector<int> states_;  // every state reported, in order
};

}  // namespace p2pmanagertest
