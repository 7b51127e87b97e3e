#pragma once
// Test harness of the room signalling client: an engine stand-in (a task thread that owns the client,
// as the engine's loop does) with a recording observer, and a capture of the engine's log lines.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/RunLoop.h"
#include "room_control.h"
#include "signalling/SignallingClient.h"
#include "signalling/SignallingClientMsgObserver.h"

namespace sigtest {

using siotest::json;

// Every report of the client as one text line ("state 2", "joined u1 1", "event 200317 {...}", ...).
class RecordingObserver : public strova::SignallingClientMsgObserver {
 public:
  void onCustomMessage(const std::string& srcUserId, const char* data, int length) override;
  void onUserJoined(const std::string& userId, bool success) override;
  void onUserLeaved(const std::string& userId) override;
  void onTrackPublish(const std::string& srcUserId, const std::string& mediaType, const std::string& trackId,
                      const std::string& sessionId) override;
  void onTrackUnpublish(const std::string& srcUserId, const std::string& mediaType,
                        const std::string& trackId, bool fromSync) override;
  void onTrackMute(const std::string& srcUserId, const std::string& mediaType, const std::string& trackId,
                   bool mute) override;
  int onInvite(const std::string& srcUserId) override;
  void onOffer(const std::string& srcUserId, const std::string& sdp) override;
  void onAnswer(const std::string& srcUserId, const std::string& sdp) override;
  void onCandidate(const std::string& srcUserId, const std::string& candidate) override;
  void onDisconnect(const std::string& srcUserId) override;
  void onSignalingState(int state) override;
  int getLocalStreamState() override { return 5; }
  void getTrackInfo(sio::message_ptr tracks) override;
  void onLocalStreamAnswer(const std::string& sdp) override;
  void onRemoteStreamAnswer(const std::string& userId, const std::string& sdp) override;
  void onIceServer(std::vector<strova::IceServerInfo> servers) override;
  void onKick(int code, const std::string& reason) override;
  void getStats(sio::message_ptr& stats) override;
  void onReload(bool checkMedia) override;
  void onDeleteSocketIo(sio::client* client) override;
  bool isLeaved() override { return false; }
  void onEvent(const strova::EngineEvent& event) override;

  void Add(const std::string& line);
  std::vector<std::string> Lines() const;
  // Lines starting with prefix.
  std::vector<std::string> Matching(const std::string& prefix) const;
  size_t Count(const std::string& prefix) const { return Matching(prefix).size(); }
  bool WaitFor(const std::string& prefix, int timeout_ms, size_t times = 1) const;
  void Clear();

  // Called on state 2 (the engine sends the join from its task thread).
  std::function<void()> on_open;
  std::atomic<int> invite_result{0};
  // Filled into getTrackInfo's array and handed out by getStats (once each).
  std::vector<std::pair<std::string, std::string>> tracks;
  std::vector<std::string> stats_queue;  // JSON objects

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The engine stand-in: the client lives on a task thread and is driven there.
class Engine {
 public:
  struct Params {
    std::string user_sig = "sig-secret-0123";
    uint32_t app_id = 1400000001u;
    std::string room = "room";
    std::string user = "user";
    int mode = 1;
    int auto_record = 0;
    bool invisibility = false;
    std::string schedule;
    std::string version = "strova-test-1.0";
  };
  explicit Engine(const Params& params, bool join_on_open = true);
  ~Engine();

  // Runs f with the client on the task thread and waits for it.
  void Run(const std::function<void(strova::SignallingClient&)>& f);
  template <typename T>
  T Get(const std::function<T(strova::SignallingClient&)>& f) {
    T out{};
    Run([&](strova::SignallingClient& c) { out = f(c); });
    return out;
  }
  // Destroys the client on the task thread.
  void Destroy();

  RecordingObserver observer;

 private:
  strova::RunLoop* loop_;
  std::unique_ptr<strova::SignallingClient> client_;  // task thread only
};

// Captures the engine's log lines while alive (the sink delivers them on its own thread).
class EngineLog {
 public:
  EngineLog();
  ~EngineLog();
  bool WaitFor(const std::string& text, int timeout_ms = 5000) const;
  size_t Count(const std::string& text) const;
  std::vector<std::string> Lines() const;

 private:
  static void Sink(const char* line, void* user);
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A client of room on the shared room server (plain port), joined: waits for its own join report.
std::unique_ptr<Engine> JoinedEngine(const std::string& room, const std::string& user);

// Ports and addresses of the testbed's room server (shared, or a private one when control_port given).
std::string RoomUrl(const std::string& key = "KELO_ROOM_PORT", const char* scheme = "http");
siotest::RoomControl SharedRoom();
// Records of one kind whose entries satisfy pred.
std::vector<json> Select(const json& records, const std::string& kind,
                         const std::function<bool(const json&)>& pred);
// Waits until n events named name from user are recorded; returns them.
std::vector<json> WaitEvents(const siotest::RoomControl& room, const std::string& name,
                             const std::string& user, size_t n = 1, int timeout_ms = 10000);

}  // namespace sigtest
