#pragma once
// One nodrix connection of the gateway simulator with one user in one direction: "sub" (the user
// subscribes: the simulator sends the file on the subscribed channels) or "pub" (the user
// publishes: the simulator stores what arrives). Data-channel messages are recorded and echoed.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clip_switch.h"
#include "journal.h"
#include "link_config.h"
#include "media_file.h"
#include "opus_store.h"
#include "rtc/peer_connection_interface.h"

namespace gateway {

struct LinkSettings {
  uint16_t min_port = 0;
  uint16_t max_port = 0;
  std::string record_dir;  // where published video (Annex B) and audio (Matroska) are stored
  // Sees each data-channel message first (user, direction, label, bytes); true: handled, no echo.
  std::function<bool(const std::string&, const std::string&, const std::string&, const uint8_t*, uint32_t)>
      on_data;
  // The capture time stamped on each sent frame, NTP ms (default: now by the wall clock).
  std::function<int64_t()> capture_ntp_ms;
  // The clip switches of the control endpoint (clip_switch.h); none: the link's file throughout.
  const ClipSwitch* clips = nullptr;
  // A TURN server ("host:port", UDP) that every connection must go through (relay-only policy), with
  // its user and password; empty: host candidates.
  std::string relay_turn;
  std::string turn_user, turn_password;
};

struct Channel {
  std::string id;
  int kind = 1;  // 0 audio, 1 video
  uint32_t ssrc = 0;
};

class MediaLink : public rtc::PeerConnectionObserver, public rtc::Receiver {
 public:
  MediaLink(std::string user, std::string direction, const LinkSettings& settings, const MediaFile* file,
            Journal* journal, std::atomic<bool>* echo);
  ~MediaLink() override;
  MediaLink(const MediaLink&) = delete;
  MediaLink& operator=(const MediaLink&) = delete;

  bool Create();
  // Applies the far end's offer and fills answer. kRtcErrorInvalidState when the offer belongs to
  // another connection of the far end (the caller replaces this link). With stages, the
  // milliseconds each step took go there ("offer": applying it, "answer": making the answer).
  int Negotiate(const std::string& offer, std::string* answer, StageTimes* stages = nullptr);
  // The other way round (a peer-to-peer link, where this side is invited and offers): the offer
  // with the given data channels, then the far end's answer.
  int Offer(const std::vector<std::pair<std::string, rtc::DataChannelInit>>& channels, std::string* offer);
  int Accept(const std::string& answer);
  // Sending channels ("sub" links): a new channel joins the running stream (see SendLoop).
  void AddChannel(const Channel& channel);
  // Returns how many sending channels are left.
  size_t RemoveChannel(const std::string& id);
  // Published tracks ("pub" links) the far end withdrew; returns how many are left.
  size_t RemovePublished(const std::string& track_id);
  void NotePublished(const std::string& track_id);
  // What a replaced connection of the same user and direction carried: its sending channels and
  // published tracks stay with the user on this one.
  void TakeOver(const MediaLink& old);
  int SendData(const std::string& label, const std::string& bytes);
  void Close();
  // Finishes the files of the received audio (later packets are not stored); Close does it too.
  void FinishFiles();
  json Describe() const;

  const std::string& user() const { return user_; }
  const std::string& direction() const { return direction_; }

  // rtc::PeerConnectionObserver
  void OnTrack(const rtc::TrackInfo& track, const rtc::CodecInfo& codec) override;
  void OnConnectionStateChange(int state) override;
  void OnRequestPLI(uint32_t ssrc) override;
  void OnBitrateEstimateChanged(int) override {}
  void ReceivedDataMessage(const std::string& label, const uint8_t* data, uint32_t length) override;
  int state() const { return state_.load(); }
  void OnDataChannelSendThreshold(uint32_t, uint32_t) override {}
  void OnLocalAddressChanged(const rtc::LocalAddress&) override {}
  // rtc::Receiver
  void OnReceivedFrame(uint32_t ssrc, rtc::EncodedFrame& frame) override;
  int OnDecodedFrame(uint32_t, const rtc::DecodedFrame&) override { return 0; }

 private:
  struct Sent {
    int64_t frames = 0, keys = 0;
    int64_t first_capture_ms = 0;
  };
  struct Received {
    std::string track_id;
    int kind = 0;
    int64_t frames = 0, keys = 0, bytes = 0;
    std::string file;
    std::unique_ptr<OpusStore> audio;
    int64_t first_ms = -1;
  };
  void SendLoop();
  void StoreFrame(Received& r, const rtc::EncodedFrame& frame);

  const std::string user_, direction_;
  const LinkSettings settings_;
  const MediaFile* file_;
  Journal* journal_;
  std::atomic<bool>* echo_;
  std::unique_ptr<rtc::PeerConnectionInterface> pc_;
  std::atomic<int> state_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t restart_ = 0;  // bumped by every connect
  std::map<std::string, Channel> channels_;
  std::map<std::string, Sent> sent_;
  std::map<uint32_t, Received> received_;
  std::map<std::string, bool> published_;
  int64_t pli_ = 0;
  uint64_t clip_ = 0;  // the clip switches the sender has followed
  std::thread sender_;
};

}  // namespace gateway
