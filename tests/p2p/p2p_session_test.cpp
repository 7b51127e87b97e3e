// Two peer-to-peer engines in one room of the testbed's room server negotiate directly: the room
// server relays and records invite, offer, answer, candidates and hang-ups, each engine's
// observer records what the application hears, and the engines' log shows what nodrix is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "IMediaEngine.h"
#include "host_support.h"
#include "p2p_observer.h"
#include "room_control.h"
#include "session.h"
#include "strova_api.h"
#include "testbed_env.h"

namespace {

using hosttest::eventually;
using hosttest::LogCollector;
using p2ptest::P2PObserver;
using siotest::json;
using siotest::RoomControl;
using siotest::Unique;

struct Peer {
  quvix::IMediaEngine* engine = nullptr;
  P2PObserver obs;
  std::string user;
  ~Peer() {
    if (engine != nullptr) DestroyStrovaEngine(engine);
  }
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
    RtcSetDefaultTurnRelay("localhost", 9922, "relayuser", "relaysecret77");
  }

  // A joined engine: a peer-to-peer one unless serverMode.
  std::unique_ptr<Peer> join(const std::string& name, bool withObserver = true, bool serverMode = false) {
    auto peer = std::make_unique<Peer>();
    peer->user = Unique(name);
    peer->engine = serverMode ? CreateStrovaEngine(false, 0) : CreateStrovaEngineP2P(0, 0);
    peer->engine->RegisterMediaObserver(withObserver ? &peer->obs : nullptr, nullptr);
    peer->engine->SetSignalUrls(url_.c_str());
    EXPECT_EQ(peer->engine->Join(7, room_.c_str(), peer->user.c_str(), "s", 0, false, nullptr), 0);
    EXPECT_TRUE(waitRecord("events", [&](const json& e) { return e["name"] == "join" && e["userId"] == peer->user; }))
        << peer->user;
    return peer;
  }

  bool waitRecord(const std::string& kind, const std::function<bool(const json&)>& pred, int timeoutMs = 10000) {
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
  std::vector<json> acks(const std::string& name) {
    std::vector<json> out;
    const json records = ctl_->Records();
    for (const auto& e : records["client_acks"]) {
      if (e["name"] == name) out.push_back(e["args"]);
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

TEST_F(P2PSession, InviteOfferAnswerAndCandidatesConnectBothSidesAndCarryData) {
  auto a = join("a");
  auto b = join("b");
  connect(*a, *b);

  ASSERT_EQ(sent("invite", a->user).size(), 1u);
  EXPECT_EQ(sent("invite", a->user)[0]["srcUserId"], b->user);
  ASSERT_EQ(sent("offer", b->user).size(), 1u);
  EXPECT_EQ(sent("offer", b->user)[0]["srcUserId"], a->user);
  ASSERT_EQ(sent("answer", a->user).size(), 1u);
  for (const auto* side : {a.get(), b.get()}) {
    const auto candidates = sent("candidate", side->user);
    ASSERT_FALSE(candidates.empty()) << side->user;
    for (const auto& c : candidates) {
      EXPECT_EQ(c["sdpMid"], "0");
      EXPECT_EQ(c["sdpMlineIndex"], 0);
      EXPECT_TRUE(c["candidate"].is_string());
    }
  }
  EXPECT_EQ(acks("invite").at(0).at(0), json({{"code", 0}, {"message", "ok"}}));

  const std::vector<std::string> expectA = {"session " + a->user + " 1 0", "session " + b->user + " 0 1",
                                            "session " + a->user + " 1 2"};
  const std::vector<std::string> expectB = {"session " + a->user + " 0 0", "session " + b->user + " 1 1",
                                            "session " + a->user + " 0 2"};
  EXPECT_EQ(a->obs.linesWith("session "), expectA);
  EXPECT_EQ(b->obs.linesWith("session "), expectB);
  EXPECT_EQ(b->obs.linesWith("invite "), std::vector<std::string>{"invite " + a->user});

  // Local candidates carry the own id, the peer's candidates the peer's id; the flag is false.
  for (Peer* side : {a.get(), b.get()}) {
    const std::string other = side == a.get() ? b->user : a->user;
    EXPECT_FALSE(side->obs.linesWith("cand " + side->user + " 0").empty()) << side->user;
    EXPECT_FALSE(side->obs.linesWith("cand " + other + " 0").empty()) << side->user;
  }

  const std::string message = "hello over the direct connection";
  EXPECT_EQ(a->engine->SendCustomDataViaDataChannel(b->user.c_str(), reinterpret_cast<const uint8_t*>(message.data()),
                                                    static_cast<int>(message.size()), nullptr),
            0);
  EXPECT_TRUE(b->obs.waitLine("data " + a->user + " " + message));
  // Both sides opened their playout on device "0".
  EXPECT_TRUE(a->obs.waitPrefix("playout 0 0"));
  EXPECT_TRUE(b->obs.waitPrefix("playout 0 0"));
}

TEST_F(P2PSession, InviteAnswersFollowTheObserverAndTheEngineKind) {
  struct Case {
    const char* name;
    bool observer;
    bool accept;
    json ack;
    bool offerFollows;
  } cases[] = {
      {"refusing observer", true, false, {{"code", -1}, {"message", "reject"}}, false},
      {"no observer", false, true, {{"code", 0}, {"message", "ok"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    room_ = Unique("p2p");
    auto a = join("a");
    auto b = join("b", c.observer);
    b->obs.accept = c.accept;
    ASSERT_EQ(a->engine->Connect2Peer(b->user.c_str()), 0);
    ASSERT_TRUE(waitRecord("client_acks", [&](const json& e) {
      return e["name"] == "invite" && e["args"].size() == 1 && e["args"][0] == c.ack;
    }));
    if (c.offerFollows) {
      EXPECT_TRUE(a->obs.waitLine("pcstate " + b->user + " 2", 15000));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_TRUE(sent("offer", b->user).empty());
      EXPECT_TRUE(b->obs.linesWith("session ").empty());
      // B's peer is unchanged: a hang-up finds none.
      LogCollector log;
      EXPECT_EQ(b->engine->DisconnectPeer(), 0);
      EXPECT_TRUE(log.waitFor("p2p dest peer is empty!"));
    }
  }

  // A server-mode engine refuses both operations and rejects invites.
  room_ = Unique("p2p");
  auto a = join("a");
  auto server = join("srv", true, true);
  EXPECT_EQ(server->engine->Connect2Peer(a->user.c_str()), -1);
  EXPECT_EQ(server->engine->DisconnectPeer(), -1);
  ASSERT_EQ(a->engine->Connect2Peer(server->user.c_str()), 0);
  EXPECT_TRUE(waitRecord("client_acks", [&](const json& e) {
    return e["name"] == "invite" && e["args"].size() == 1 && e["args"][0] == json({{"code", -1}, {"message", "reject"}});
  }));
  EXPECT_TRUE(server->obs.linesWith("invite ").empty());
}

TEST_F(P2PSession, HangUpReachesThePeerOnceAndASecondOneSendsNothing) {
  auto a = join("a");
  auto b = join("b");
  connect(*a, *b);
  LogCollector log;
  ASSERT_EQ(a->engine->DisconnectPeer(), 0);
  ASSERT_TRUE(b->obs.waitLine("session " + a->user + " 0 4"));
  EXPECT_TRUE(a->obs.waitLine("session " + a->user + " 1 4"));
  // The state report comes before the session event.
  const auto lines = b->obs.lines();
  const auto state = std::find(lines.begin(), lines.end(), "pcstate " + a->user + " 3");
  const auto event = std::find(lines.begin(), lines.end(), "session " + a->user + " 0 4");
  EXPECT_LT(state - lines.begin(), event - lines.begin());
  ASSERT_TRUE(waitRecord("events", [&](const json& e) { return e["name"] == "disconnect" && e["userId"] == a->user; }));

  ASSERT_EQ(a->engine->DisconnectPeer(), 0);
  EXPECT_TRUE(log.waitFor("p2p dest peer is empty!"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sent("disconnect", a->user).size(), 1u);
}

// Messages from anyone but the peer are dropped: the session goes on and nothing is sent.
TEST_F(P2PSession, AnIntrudersMessagesAreDroppedMidSession) {
  auto a = join("a");
  auto b = join("b");
  auto intruder = join("x");
  connect(*a, *b);
  LogCollector log;
  const size_t offersBefore = sent("answer", b->user).size();
  for (const char* event : {"offer", "answer", "candidate", "disconnect"}) {
    json args = {{"srcUserId", intruder->user}, {"sdp", "v=0"}, {"candidate", "candidate 1 udp 1 127.0.0.1 9 host"}};
    ctl_->Post("/send", {{"event", event}, {"args", json::array({args})}, {"user", b->user}, {"ack", true}});
  }
  EXPECT_TRUE(eventually([&] { return log.containing("!=  m_desPeerId:" + a->user).size() >= 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(sent("answer", b->user).size() == offersBefore);
  EXPECT_TRUE(b->obs.linesWith("session " + intruder->user).empty());
  EXPECT_TRUE(b->obs.linesWith("pcstate " + a->user + " 3").empty());
  EXPECT_TRUE(b->obs.linesWith("cand " + intruder->user).empty());
  // The session still carries data.
  const std::string message = "still here";
  a->engine->SendCustomDataViaDataChannel(b->user.c_str(), reinterpret_cast<const uint8_t*>(message.data()),
                                          static_cast<int>(message.size()), nullptr);
  EXPECT_TRUE(b->obs.waitLine("data " + a->user + " " + message));
}

// An invite that arrives while the invited engine is destroyed ends: nothing hangs.
TEST_F(P2PSession, InvitesRacingTheEnginesDestructionNeverHang) {
  auto a = join("a");
  for (int round = 0; round < 50; ++round) {
    auto b = join("b");
    b->obs.inviteDelayMs = round % 5;
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 1500 && !finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!finished.load()) {
        ADD_FAILURE() << "destruction hung in round " << round;
        std::abort();
      }
    });
    ASSERT_EQ(a->engine->Connect2Peer(b->user.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
    DestroyStrovaEngine(b->engine);
    b->engine = nullptr;
    finished = true;
    watchdog.join();
  }
}

}  // namespace
