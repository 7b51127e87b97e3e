/*
 * Turns engine callbacks into a history that a test on another thread can search or wait on. The
 * handlers format their arguments and pass the text to add(), which offers it to onLine, appends
 * it under mutex_ and wakes the waiters. Tests then take copies through lines(), linesWith() and
 * candidates(), or block in waitLine() and waitPrefix(). The history grows until clear(), so a
 * wait can be met by something that happened before it began.
 */
#pragma once
// An IMediaObserver of a peer-to-peer engine that writes each callback as one text line
// ("session <user> <sent> <event>", "pcstate <user> <state>", "cand <user>", "added <user>
// <channel> <type>", "first <user> <channel>", "video <user> <channel> <codec> <key>",
// "audio <user> <channel> <codec>", "frame <user> <channel> <w>x<h>", "playout <code> <device> <user>",
// "data <user> <text>", "stat <track> <isSend> <recvFrameInterval>" for each track of a statistics
// report, "capture <user> <channel>" for a frame reported as captured), and answers invites as told. onLine,
// when set, gets every line as it is written.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "time_scale.h"
#include "IMediaObserver.h"

namespace p2ptest {

class P2PObserver : public IMediaObserver {
 public:
  void onP2PSessionEvent(const char* userId, int sent, P2PSessionEvent event, void*) override {
    add("session " + std::string(userId) + " " + std::to_string(sent) + " " + std::to_string(event));
  }
  void onPeerConnectionState(const char* userId, PeerState state, void*) override {
    add("pcstate " + std::string(userId) + " " + std::to_string(state));
  }
  // The candidate text is left out of the line and kept in candidates_. add() must return before
  // the lock below is taken: it locks mutex_ itself, and a std::mutex is not recursive.
  void onIceCandidate(const char* userId, const char* candidate, bool flag, void*) override {
    add("cand " + std::string(userId) + (flag ? " 1" : " 0"));
    std::lock_guard<std::mutex> lock(mutex_);
    candidates_.push_back(candidate);
  }
  // The line is stored before the delay, so a test can see the invite while its answer is still
  // pending. accept is read after the delay, so a change made meanwhile decides the answer.
  bool onInvite(const char* userId, void*) override {
    add("invite " + std::string(userId));
    if (inviteDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(inviteDelayMs.load()));
    return accept;
  }
  void onJoined(const char* userId, bool success, void*) override {
    add("joined " + std::string(userId) + (success ? " 1" : " 0"));
  }
  void onRemoteMediaChannelAdded(const char* userId, const char* channelId, MediaChannelType type,
                                 void*) override {
    add("added " + std::string(userId) + " " + channelId + " " + std::to_string(type));
  }
  void onRemoteMediaChannelFirstPacket(const char* userId, const char* channelId, MediaChannelType,
                                       void*) override {
    add("first " + std::string(userId) + " " + channelId);
  }
  void onRemoteEncodedVideo(const char* userId, const MediaPacket& packet, const char* channelId,
                            MediaChannelType, void*) override {
    // The hook runs before the line is stored, so a test woken by that line knows the hook has
    // finished with this packet.
    if (onVideoPacket) onVideoPacket(channelId, packet);
    add("video " + std::string(userId) + " " + channelId + " " + std::to_string(packet.codec) + " " +
        std::to_string(packet.keyFrame ? 1 : 0));
  }
  void onRemoteEncodedAudio(const char* userId, const MediaPacket& packet, const char* channelId,
                            MediaChannelType, void*) override {
    add("audio " + std::string(userId) + " " + channelId + " " + std::to_string(packet.codec));
  }
  void onRemoteVideoFrame(const char* userId, const VideoFrame& frame, const char* channelId,
                          void*) override {
    if (onFrame) onFrame(frame);
    add("frame " + std::string(userId) + " " + channelId + " " + std::to_string(frame.width) + "x" +
        std::to_string(frame.height));
  }
  void onCaptureVideoFrame(const char* userId, const VideoFrame&, const char* channelId, void*) override {
    add("capture " + std::string(userId) + " " + channelId);
  }
  void onRTCStatistics(RTCStatistics* statistics) override {
    // The null test comes before count is read, so a null report writes no line.
    for (uint32_t i = 0; statistics != nullptr && i < statistics->count; ++i) {
      const RTCTrackStats& t = statistics->stats[i];
      add("stat " + std::string(t.trackId != nullptr ? t.trackId : "") + " " + std::to_string(t.isSend) +
          " " + std::to_string(t.recvFrameInterval));
    }
  }
  void onInitPlayOut(const char* userId, int code, DeviceInfo* info, void*) override {
    add("playout " + std::to_string(code) + " " +
        (info != nullptr && info->deviceName ? info->deviceName : "?") + " " + userId);
  }
  void onCustomDataFromDataChannel(const char* userId, const char* data, int length, bool, void*) override {
    // The explicit length keeps zero bytes in the payload and needs no terminator after it.
    add("data " + std::string(userId) + " " + std::string(data, static_cast<size_t>(length)));
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Matches only at the start of a line. End the prefix with a space where a longer word could
  // follow: "cand u1" also finds "cand u10 0".
  std::vector<std::string> linesWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> candidates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return candidates_;
  }
  // Scans the whole history on each wake, so a line that is already there returns true at once;
  // call clear() first to wait for a new occurrence. Returns false when the scaled timeout ends
  // without a match.
  bool waitLine(const std::string& line, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, testsupport::Scaled(std::chrono::milliseconds(timeoutMs)), [&] {
      for (const auto& l : lines_) {
        if (l == line) return true;
      }
      return false;
    });
  }
  bool waitPrefix(const std::string& prefix, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, testsupport::Scaled(std::chrono::milliseconds(timeoutMs)), [&] {
      for (const auto& l : lines_) {
        if (l.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    candidates_.clear();
  }

  // Set by the test while the engine's loop may be asking the observer.
  std::atomic<bool> accept{true};
  // Milliseconds; zero or less answers at once.
  std::atomic<int> inviteDelayMs{0};
  // The three hooks are read without a lock, so set them before callbacks that use them can
  // arrive.
  std::function<void(const VideoFrame&)> onFrame;
  std::function<void(const char* channelId, const MediaPacket&)> onVideoPacket;
  std::function<void(const std::string&)> onLine;

 private:
  // onLine runs outside mutex_, so it may call lines(), but callbacks on different threads can
  // enter it together.
  void add(const std::string& line) {
    if (onLine) onLine(line);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    // Waiters may look for different lines, so all of them must recheck.
    cv_.notify_all();
  }

  // Guards lines_ and candidates_.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> candidates_;
};

}  // namespace p2ptest
