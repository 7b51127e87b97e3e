#pragma once
// Peer-to-peer engines in one room of the testbed's room server: engines of this process (Peer)
// and the peer program in a process of its own (FarPeer), and what the room server recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IMediaEngine.h"
#include "host_support.h"
#include "p2p_observer.h"
#include "peer_process.h"
#include "room_control.h"
#include "session.h"
#include "strova_api.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace p2ptest {

using hosttest::LogCollector;
using siotest::json;
using siotest::RoomControl;
using siotest::Unique;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

struct Peer {
  quvix::IMediaEngine* engine = nullptr;
  P2PObserver obs;
  std::string user;
  ~Peer() {
    if (engine != nullptr) DestroyStrovaEngine(engine);
  }
};

// The peer program (p2p_peer.cpp) joined to a room: its observer's lines, its commands.
class FarPeer {
 public:
  FarPeer(const std::string& url, const std::string& room, const std::string& user, bool builtInRelay = false)
      : user(user),
        process_(P2P_PEER_PROGRAM, builtInRelay ? std::vector<std::string>{url, room, user, "builtin-relay"}
                                                : std::vector<std::string>{url, room, user}) {}
  bool ready() { return !process_.WaitFor("ready", std::chrono::seconds(15)).empty(); }
  void send(const std::string& command) { process_.Send(command); }
  // Waits for a line that begins with prefix and takes it (earlier other lines stay).
  bool waitFor(const std::string& prefix, int timeoutMs = 15000) {
    return !process_.WaitFor(prefix, std::chrono::milliseconds(timeoutMs)).empty();
  }
  std::string take(const std::string& prefix, int timeoutMs = 15000) {
    return process_.WaitFor(prefix, std::chrono::milliseconds(timeoutMs));
  }
  std::vector<std::string> takeAll(const std::string& prefix) { return process_.TakeAll(prefix); }
  void kill() {
    process_.Kill(SIGKILL);
    process_.Wait();
  }

  const std::string user;

 private:
  nodrixtest::PeerProcess process_;
};

class P2PSession : public ::testing::Test {
 protected:
  void SetUp() override {
    const int port = testsupport::TestbedPort("KELO_ROOM_PORT");
    ASSERT_NE(port, 0) << "the testbed's room server is not running";
    url_ = "http://127.0.0.1:" + std::to_string(port);
    ctl_ = std::make_unique<RoomControl>(testsupport::TestbedPort("KELO_ROOM_CONTROL_PORT"));
    room_ = Unique("p2p");
    // The default relay points at this host, so no connection waits on DNS.
    if (!keepBuiltInRelay()) {
      RtcSetDefaultTurnRelay("localhost", 9922, "relayuser", "relaysecret77");
      relayChanged() = true;
    }
  }
  virtual bool keepBuiltInRelay() const { return false; }
  // True once a test of this process pointed the default relay elsewhere.
  static bool& relayChanged() {
    static bool changed = false;
    return changed;
  }

  // A joined engine: a peer-to-peer one unless serverMode.
  std::unique_ptr<Peer> join(const std::string& name, bool withObserver = true, bool serverMode = false) {
    auto peer = std::make_unique<Peer>();
    peer->user = Unique(name);
    peer->engine = serverMode ? CreateStrovaEngine(false, 0) : CreateStrovaEngineP2P(0, 0);
    peer->engine->RegisterMediaObserver(withObserver ? &peer->obs : nullptr, nullptr);
    peer->engine->SetSignalUrls(url_.c_str());
    EXPECT_EQ(peer->engine->Join(7, room_.c_str(), peer->user.c_str(), "s", 0, false, nullptr), 0);
    EXPECT_TRUE(waitRecord("events", [&](const json& e) {
      return e["name"] == "join" && e["userId"] == peer->user;
    })) << peer->user;
    return peer;
  }
  // The peer program joined to this test's room as user (a fresh name when empty).
  std::unique_ptr<FarPeer> farPeer(const std::string& user, bool builtInRelay = false) {
    auto far = std::make_unique<FarPeer>(url_, room_, user, builtInRelay);
    EXPECT_TRUE(far->ready()) << user;
    return far;
  }

  bool waitRecord(const std::string& kind, const std::function<bool(const json&)>& pred,
                  int timeoutMs = 10000) {
    return ctl_->WaitRecords(
        [&](const json& r) {
          for (const auto& e : r[kind]) {
            if (pred(e)) return true;
          }
          return false;
        },
        timeoutMs);
  }
  // The relayed messages named name that user sent.
  std::vector<json> sent(const std::string& name, const std::string& user) {
    std::vector<json> out;
    const json records = ctl_->Records();
    for (const auto& e : records["events"]) {
      if (e["name"] == name && e["userId"] == user) out.push_back(e["args"][0]);
    }
    return out;
  }
  // The socket id of user's latest join.
  static std::string sidOf(const json& records, const std::string& user) {
    std::string sid;
    for (const auto& e : records["events"]) {
      if (e["name"] == "join" && e["userId"] == user) sid = e["sid"];
    }
    return sid;
  }
  // The acknowledgements that user's client gave to messages named name.
  std::vector<json> acksFrom(const std::string& name, const std::string& user) {
    return acksIn(ctl_->Records(), name, user);
  }
  static std::vector<json> acksIn(const json& records, const std::string& name, const std::string& user) {
    const std::string sid = sidOf(records, user);
    std::vector<json> out;
    for (const auto& e : records["client_acks"]) {
      if (e["name"] == name && e["sid"] == sid) out.push_back(e["args"]);
    }
    return out;
  }
  // A connected session, A the inviter.
  void connect(Peer& a, Peer& b) {
    ASSERT_EQ(a.engine->Connect2Peer(b.user.c_str()), 0);
    ASSERT_TRUE(a.obs.waitLine("pcstate " + b.user + " 2", 15000));
    ASSERT_TRUE(b.obs.waitLine("pcstate " + a.user + " 2", 15000));
  }

  std::string url_;
  std::string room_;
  std::unique_ptr<RoomControl> ctl_;
};

}  // namespace p2ptest
