/*
 * Turns the callbacks of a signalling client into text lines that a test can wait for and compare,
 * and runs the client on a loop of its own. Engine creates, calls and destroys the client through
 * loop_, while RecordingObserver and EngineLog append lines under a mutex and wake waiting
 * threads. With join_on_open, state 2 reaches on_open, which posts joinOnSocketOpen back to the
 * loop. JoinedEngine shows the order a caller follows: build the Engine, set the URLs, call Join,
 * then wait for the join report.
 */
#include "signal_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "strova_api.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace sigtest {

// A null data is recorded as empty text whatever length says. Otherwise exactly length bytes are
// copied, so the payload needs no terminating zero.
void RecordingObserver::onCustomMessage(const std::string& srcUserId, const char* data, int length) {
  Add("custom " + srcUserId + " " + std::string(data ? data : "", data ? length : 0));
}
void RecordingObserver::onUserJoined(const std::string& userId, bool success) {
  Add("joined " + userId + " " + (success ? "1" : "0"));
}
void RecordingObserver::onUserLeaved(const std::string& userId) { Add("leaved " + userId); }
void RecordingObserver::onTrackPublish(const std::string& srcUserId, const std::string& mediaType,
                                       const std::string& trackId, const std::string& sessionId) {
  // The bars keep an empty field visible: without a track id the line reads "publish
  // u1|video||s1".
  Add("publish " + srcUserId + "|" + mediaType + "|" + trackId + "|" + sessionId);
}
void RecordingObserver::onTrackUnpublish(const std::string& srcUserId, const std::string& mediaType,
                                         const std::string& trackId, bool fromSync) {
  Add("unpublish " + srcUserId + "|" + mediaType + "|" + trackId + "|" + (fromSync ? "1" : "0"));
}
void RecordingObserver::onTrackMute(const std::string& srcUserId, const std::string& mediaType,
                                    const std::string& trackId, bool mute) {
  Add("mute " + srcUserId + "|" + mediaType + "|" + trackId + "|" + (mute ? "1" : "0"));
}
int RecordingObserver::onInvite(const std::string& srcUserId) {
  Add("invite " + srcUserId);
  return invite_result.load();
}
void RecordingObserver::onOffer(const std::string& srcUserId, const std::string& sdp) {
  Add("offer " + srcUserId + " " + sdp);
}
void RecordingObserver::onAnswer(const std::string& srcUserId, const std::string& sdp) {
  Add("answer " + srcUserId + " " + sdp);
}
void RecordingObserver::onCandidate(const std::string& srcUserId, const std::string& candidate) {
  Add("candidate " + srcUserId + " " + candidate);
}
void RecordingObserver::onDisconnect(const std::string& srcUserId) { Add("disconnect " + srcUserId); }
void RecordingObserver::onSignalingState(int state) {
  Add("state " + std::to_string(state));
  // on_open is read without a lock, so it has to be set before the client can report state 2.
  // Engine's constructor does that before a caller can set the URLs.
  if (state == 2 && on_open) on_open();
}
void RecordingObserver::getTrackInfo(sio::message_ptr array) {
  // Recorded before the lock is taken: Add locks mutex_ itself, and a std::mutex locked twice by
  // one thread would deadlock.
  Add("getTrackInfo");
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, type] : tracks) {
    auto t = sio::message::create_object();
    t->set("trackId", sio::message::create_string(id));
    t->set("mediaType", sio::message::create_string(type));
    array->push(t);
  }
}
void RecordingObserver::onLocalStreamAnswer(const std::string& sdp) { Add("local_answer " + sdp); }
void RecordingObserver::onRemoteStreamAnswer(const std::string& userId, const std::string& sdp) {
  Add("remote_answer " + userId + " " + sdp);
}
void RecordingObserver::onIceServer(std::vector<strova::IceServerInfo> servers) {
  std::ostringstream out;
  out << "ice " << servers.size();
  for (const auto& s : servers) {
    out << " [" << s.scheme << "|" << s.host << "|" << s.port << "|" << s.username << "|" << s.credential
        << "|" << s.protocol << "]";
  }
  Add(out.str());
}
void RecordingObserver::onKick(int code, const std::string& reason) {
  Add("kick " + std::to_string(code) + " " + reason);
}
void RecordingObserver::getStats(sio::message_ptr& stats) {
  std::string next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stats_queue.empty()) {
      next = stats_queue.front();
      stats_queue.erase(stats_queue.begin());
    }
  }
  Add("getStats");
  // With nothing queued, stats stays as the caller passed it. The parsing runs outside the lock,
  // on the copy taken from the front of the queue.
  if (!next.empty()) stats = sio::message::from_json(next);
}
void RecordingObserver::onReload(bool checkMedia) { Add(std::string("reload ") + (checkMedia ? "1" : "0")); }
void RecordingObserver::onDeleteSocketIo(sio::client* client) {
  // The line is written before the delete, so a test that has seen it cannot conclude that the
  // client is already gone.
  Add("delete_socketio");
  delete client;
}
void RecordingObserver::onEvent(const strova::EngineEvent& event) {
  Add("event " + std::to_string(event.event()) + " " + std::to_string(event.level()) + " " +
      event.attributeJson());
}

void RecordingObserver::Add(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  // Notified after the lock is released, so a woken waiter does not at once block on the mutex
  // again.
  cv_.notify_all();
}

std::vector<std::string> RecordingObserver::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> RecordingObserver::Matching(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& l : Lines()) {
    // rfind with position 0 matches at the start of the line or not at all. A prefix is not a
    // whole word: "state 2" would match "state 20" too.
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// Counts the lines since the last Clear, not since the call, so a line that is already there
// satisfies it at once. To wait for a second "state 2", pass times = 2.
bool RecordingObserver::WaitFor(const std::string& prefix, int timeout_ms, size_t times) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, testsupport::Scaled(std::chrono::milliseconds(timeout_ms)), [&] {
    size_t n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n >= times;
  });
}

void RecordingObserver::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

Engine::Engine(const Params& p, bool join_on_open) : loop_(strova::RunLoop::create()) {
  loop_->invoke([&] {
    client_ = std::make_unique<strova::SignallingClient>(
        p.user_sig, p.app_id, p.room, p.user, p.mode, p.auto_record, p.invisibility, p.schedule, p.version);
    client_->setObserver(&observer);
  });
  if (join_on_open) {
    observer.on_open = [this] {
      // Posted instead of called, so the join runs as a task of the loop. The client may have been
      // destroyed before that task runs, hence the check.
      loop_->postTask([this] {
        if (client_) client_->joinOnSocketOpen();
      });
    };
  }
}

Engine::~Engine() {
  // The client is reset by a task on the loop, so this must come before the loop is destroyed.
  Destroy();
  strova::RunLoop::destroy(loop_);
}

void Engine::Run(const std::function<void(strova::SignallingClient&)>& f) {
  loop_->invoke([&] {
    // After Destroy, f is skipped without notice, and Get then returns a value-initialised result,
    // such as false for bool.
    if (client_) f(*client_);
  });
}

void Engine::Destroy() {
  loop_->invoke([&] { client_.reset(); });
}

// Sink casts this pointer back, so the object must not move or go away while it is registered.
EngineLog::EngineLog() { MediaRegisterLogFunc(&EngineLog::Sink, this); }

EngineLog::~EngineLog() { MediaRegisterLogFunc(nullptr, nullptr); }

void EngineLog::Sink(const char* line, void* user) {
  auto* self = static_cast<EngineLog*>(user);
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line ? line : "");
  }
  self->cv_.notify_all();
}

bool EngineLog::WaitFor(const std::string& text, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, testsupport::Scaled(std::chrono::milliseconds(timeout_ms)), [&] {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

size_t EngineLog::Count(const std::string& text) const {
  size_t n = 0;
  // Counts lines, not occurrences: a line that holds text twice adds 1.
  for (const auto& l : Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::vector<std::string> EngineLog::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string RoomUrl(const std::string& key, const char* scheme) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(testsupport::TestbedPort(key));
}

std::unique_ptr<Engine> JoinedEngine(const std::string& room, const std::string& user) {
  Engine::Params p;
  p.room = room;
  p.user = user;
  auto e = std::make_unique<Engine>(p);
  e->Run([](auto& c) { c.setSignalUrls(RoomUrl()); });
  // The && skips Join when getConfig fails. EXPECT does not end the function, so a caller receives
  // an Engine even if joining failed.
  EXPECT_TRUE(e->Get<bool>([](auto& c) { return c.getConfig() && c.Join(); }));
  EXPECT_TRUE(e->observer.WaitFor("joined " + user + " 1", 10000));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return e->Get<bool>([](auto& c) { return c.isJoined(); }); },
                                     std::chrono::seconds(5)));
  return e;
}

siotest::RoomControl SharedRoom() {
  return siotest::RoomControl(testsupport::TestbedPort("KELO_ROOM_CONTROL_PORT"));
}

std::vector<json> Select(const json& records, const std::string& kind,
                         const std::function<bool(const json&)>& pred) {
  std::vector<json> out;
  // The key is checked first because operator[] on a const json must not be given a missing key.
  if (!records.contains(kind)) return out;
  for (const auto& e : records[kind]) {
    if (pred(e)) out.push_back(e);
  }
  return out;
}

std::vector<json> WaitEvents(const siotest::RoomControl& room, const std::string& name,
                             const std::string& user, size_t n, int timeout_ms) {
  std::vector<json> found;
  room.WaitRecords(
      [&](const json& r) {
        // Each poll replaces found. After a timeout it holds the last poll's matches, possibly
        // fewer than n, so callers must check the size.
        found = Select(r, "events", [&](const json& e) { return e["name"] == name && e["userId"] == user; });
        return found.size() >= n;
      },
      timeout_ms);
  return found;
}

}  // namespace sigtest
