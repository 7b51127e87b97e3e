// Two peer-to-peer engines in one room of the testbed's room server negotiate directly: the room
// server relays and records invite, offer, answer, candidates and hang-ups, each engine's
// observer records what the application hears, and the engines' log shows what nodrix is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "p2p_fixture.h"

namespace {

using namespace p2ptest;

TEST_F(P2PSession, InviteOfferAnswerAndCandidatesConnectBothSidesAndCarryData) {
  LogCollector log;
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
  // B accepted: its acknowledgement of the invite is "ok".
  const std::vector<json> bAcks = acksFrom("invite", b->user);
  ASSERT_EQ(bAcks.size(), 1u);
  EXPECT_EQ(bAcks[0], json::array({{{"code", 0}, {"message", "ok"}}}));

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

  // The ICE password of each side's description proves that a connectivity check belongs to this
  // session: no log line holds it (candidates carry no secret).
  for (const json& d : {sent("offer", b->user)[0], sent("answer", a->user)[0]}) {
    ASSERT_TRUE(d["sdp"].is_string()) << d.dump();
    const std::string sdp = d["sdp"];
    const size_t at = sdp.find("a=ice-pwd:");
    ASSERT_NE(at, std::string::npos) << sdp;
    const std::string password = sdp.substr(at + 10, sdp.find_first_of("\r\n", at) - at - 10);
    ASSERT_GE(password.size(), 22u) << sdp;
    EXPECT_TRUE(log.containing(password).empty());
  }

  // Messages arrive whole, a short one and one of many packets.
  std::string large(48 * 1024, ' ');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  for (const std::string& message : {std::string("hello over the direct connection"), large}) {
    EXPECT_EQ(a->engine->SendCustomDataViaDataChannel(b->user.c_str(),
                                                      reinterpret_cast<const uint8_t*>(message.data()),
                                                      static_cast<int>(message.size()), nullptr),
              0);
    EXPECT_TRUE(b->obs.waitLine("data " + a->user + " " + message)) << message.size();
  }
  // Both sides opened their playout on device "0"; the report names the peer, and the playout's
  // channel id, empty, is only logged.
  EXPECT_TRUE(a->obs.waitLine("playout 0 0 " + b->user));
  EXPECT_TRUE(b->obs.waitLine("playout 0 0 " + a->user));
  EXPECT_TRUE(WaitUntil([&] { return log.containing("open audio play, channelId=").size() >= 2; }, 10s));
  for (const auto& line : log.containing("open audio play, channelId=")) {
    EXPECT_NE(line.find("open audio play, channelId=, code=0, deviceName=0, "), std::string::npos) << line;
  }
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
    // Only B's socket counts: other engines of this room server acknowledge invites too.
    ASSERT_TRUE(WaitUntil([&] { return !acksFrom("invite", b->user).empty(); }, 10s));
    EXPECT_EQ(acksFrom("invite", b->user), std::vector<json>{json::array({c.ack})});
    if (c.offerFollows) {
      EXPECT_TRUE(a->obs.waitLine("pcstate " + b->user + " 2", 15000));
    } else {
      // on purpose: time for an offer that must not come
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
  ASSERT_TRUE(WaitUntil([&] { return !acksFrom("invite", server->user).empty(); }, 10s));
  EXPECT_EQ(acksFrom("invite", server->user),
            std::vector<json>{json::array({{{"code", -1}, {"message", "reject"}}})});
  EXPECT_TRUE(server->obs.linesWith("invite ").empty());
}

// The inviter has no connection until the offer comes: a candidate of its peer before that is
// dropped, and the session starts cleanly when the peer accepts a later invite.
TEST_F(P2PSession, CandidatesBeforeAConnectionAreDropped) {
  auto a = join("a");
  auto b = join("b");
  b->obs.accept = false;
  ASSERT_EQ(a->engine->Connect2Peer(b->user.c_str()), 0);
  ASSERT_TRUE(b->obs.waitLine("invite " + a->user));
  LogCollector log;
  const json candidate = {{"srcUserId", b->user},
                          {"sdpMid", "0"},
                          {"sdpMlineIndex", 0},
                          {"candidate", "candidate 1 host 127.0.0.1 9 9 0123456789abcdef0123"}};
  ctl_->Post("/send",
             {{"event", "candidate"}, {"args", json::array({candidate})}, {"user", a->user}, {"ack", true}});
  EXPECT_TRUE(log.waitFor("srcUserId:" + b->user + " candidate:"));
  // on purpose: time for a report that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(a->obs.linesWith("cand ").empty());
  b->obs.accept = true;
  connect(*a, *b);
}

// Without room signalling the session steps change the stream but send and report nothing.
TEST(P2PUnjoined, SessionStepsWithoutSignallingSendAndReportNothing) {
  P2PObserver obs;
  LogCollector log;
  quvix::IMediaEngine* engine = CreateStrovaEngineP2P(0, 0);
  engine->RegisterMediaObserver(&obs, nullptr);
  EXPECT_EQ(engine->Connect2Peer("far-user"), 0);
  EXPECT_TRUE(log.waitFor("P2PStream::connect2Peer getSignalling nullptr! m_desPeerId:far-user"));
  EXPECT_TRUE(log.waitFor("end!"));
  // The invite task made far-user the peer: the hang-up knows it, sends nothing and clears it.
  EXPECT_EQ(engine->DisconnectPeer(), 0);
  EXPECT_TRUE(log.waitFor("P2PStream::disconnectPeer getSignalling nullptr! m_desPeerId:far-user"));
  EXPECT_EQ(engine->DisconnectPeer(), 0);
  EXPECT_TRUE(log.waitFor("p2p dest peer is empty!"));
  EXPECT_TRUE(obs.linesWith("session ").empty());
  DestroyStrovaEngine(engine);
}

// A connection made while the engine has no room signalling gathers no candidates: ICE gathers
// for a description, and descriptions only come with signalling. Nothing is dropped, reported or
// kept for later: once joined, the engine sends only the candidates of its next connection.
TEST_F(P2PSession, CandidatesGatheredWithoutSignallingAreDroppedNotKept) {
  LogCollector log;
  Peer u;
  u.user = Unique("u");
  u.engine = CreateStrovaEngineP2P(0, 0);
  u.engine->RegisterMediaObserver(&u.obs, nullptr);
  // The hang-up after the invite makes the fresh connection.
  ASSERT_EQ(u.engine->Connect2Peer("far-user"), 0);
  ASSERT_EQ(u.engine->DisconnectPeer(), 0);
  const std::string dropped = "P2PStream::p2pGatherCandidate getSignalling nullptr! m_desPeerId:";
  // on purpose: the span a gathering takes, in which nothing may be gathered or reported
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(log.containing("<P2PStream::p2pGatherCandidate> candidate:").empty());
  EXPECT_TRUE(log.containing(dropped).empty());
  EXPECT_TRUE(u.obs.linesWith("cand ").empty());

  u.engine->SetSignalUrls(url_.c_str());
  ASSERT_EQ(u.engine->Join(7, room_.c_str(), u.user.c_str(), "s", 0, false, nullptr), 0);
  ASSERT_TRUE(
      waitRecord("events", [&](const json& e) { return e["name"] == "join" && e["userId"] == u.user; }));
  // on purpose: time for a candidate that must not go
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(sent("candidate", u.user).empty());
  EXPECT_TRUE(u.obs.linesWith("cand ").empty());

  auto b = join("b");
  connect(u, *b);
  EXPECT_FALSE(sent("candidate", u.user).empty());
  EXPECT_TRUE(log.containing(dropped).empty());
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
  ASSERT_TRUE(waitRecord("events",
                         [&](const json& e) { return e["name"] == "disconnect" && e["userId"] == a->user; }));

  ASSERT_EQ(a->engine->DisconnectPeer(), 0);
  EXPECT_TRUE(log.waitFor("p2p dest peer is empty!"));
  // on purpose: time for a hang-up that must not go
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
    json args = {
        {"srcUserId", intruder->user}, {"sdp", "v=0"}, {"candidate", "candidate 1 udp 1 127.0.0.1 9 host"}};
    ctl_->Post("/send", {{"event", event}, {"args", json::array({args})}, {"user", b->user}, {"ack", true}});
  }
  EXPECT_TRUE(WaitUntil([&] { return log.containing("!=  m_desPeerId:" + a->user).size() >= 4; }, 10s));
  // on purpose: time for answers that must not go
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(sent("answer", b->user).size() == offersBefore);
  EXPECT_TRUE(b->obs.linesWith("session " + intruder->user).empty());
  EXPECT_TRUE(b->obs.linesWith("pcstate " + a->user + " 3").empty());
  EXPECT_TRUE(b->obs.linesWith("cand " + intruder->user).empty());
  // An invite of the intruder that B's observer refuses leaves B's peer as it was.
  b->obs.accept = false;
  ASSERT_EQ(intruder->engine->Connect2Peer(b->user.c_str()), 0);
  EXPECT_TRUE(b->obs.waitLine("invite " + intruder->user));
  EXPECT_TRUE(WaitUntil([&] { return !acksFrom("invite", b->user).empty(); }, 10s));
  EXPECT_EQ(acksFrom("invite", b->user).back(), json::array({{{"code", -1}, {"message", "reject"}}}));
  // The session still carries data, and B's hang-up goes to A.
  const std::string message = "still here";
  a->engine->SendCustomDataViaDataChannel(b->user.c_str(), reinterpret_cast<const uint8_t*>(message.data()),
                                          static_cast<int>(message.size()), nullptr);
  EXPECT_TRUE(b->obs.waitLine("data " + a->user + " " + message));
  ASSERT_EQ(b->engine->DisconnectPeer(), 0);
  EXPECT_TRUE(a->obs.waitLine("session " + b->user + " 0 4"));
  ASSERT_EQ(sent("disconnect", b->user).size(), 1u);
  EXPECT_EQ(sent("disconnect", b->user)[0]["srcUserId"], a->user);
}

}  // namespace

namespace {

// What nodrix was handed, from its line per server ("ice server kept ...").
std::vector<std::string> usedServers(LogCollector& log) {
  std::vector<std::string> out;
  for (const auto& line : log.containing("ice server used: ")) {
    std::string text = line.substr(line.find("used: "));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    out.push_back(text);
  }
  return out;
}

TEST(P2PIceServers, UrlsAreParsedOrRefused) {
  struct Case {
    const char* url;
    const char* user;
    const char* credential;
    int result;
    const char* line;  // the parse line, or the refusal
  } cases[] = {
      {"turn:relay.example:3480?transport=tcp", "u1", "c1", 1,
       "schema=turn, host=relay.example, port=3480, protocol=tcp"},
      {"stuns:stun.example", "u2", "c2", 1, "schema=stuns, host=stun.example, port=5349, protocol=udp"},
      {"stun:stun.example", nullptr, nullptr, 1, "schema=stun, host=stun.example, port=3478, protocol=udp"},
      {"turn:relay.example?foo=bar", nullptr, nullptr, 1,
       "schema=turn, host=relay.example, port=3478, protocol=udp"},
      {"turns:relay.example", nullptr, nullptr, 1,
       "schema=turns, host=relay.example, port=5349, protocol=udp"},
      {"stun:relay.example:x", nullptr, nullptr, 1, "schema=stun, host=relay.example, port=0, protocol=udp"},
      {"turn:h?transport=udp&transport=tcp", nullptr, nullptr, 1, "protocol=udp"},
      {"turn:h?transport=tcp&transport=udp", nullptr, nullptr, 1, "protocol=udp"},
      {"TURN:relay.example", nullptr, nullptr, -1, "schema invalid, index=0, url=TURN:relay.example"},
      {"relay.example:3478", nullptr, nullptr, -1, "schema invalid, index=0, url=relay.example:3478"},
      {"nocolon", nullptr, nullptr, -1, "schema not found, index=0, url=nocolon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    quvix::IMediaEngine* engine = CreateStrovaEngineP2P(0, 0);
    LogCollector log;
    const IceServerConfig server{c.url, c.user, c.credential};
    EXPECT_EQ(engine->SetIceServers(&server, 1), c.result);
    EXPECT_TRUE(log.waitFor(c.line));
    if (c.credential != nullptr) {
      EXPECT_TRUE(log.containing(c.credential).empty());
    }
    DestroyStrovaEngine(engine);
  }
}

class P2PIce : public P2PSession {};

// The list a connection gets: the default relay when none is set, hosts as addresses, names
// resolved, lists given later from the next connection on; no line holds a credential.
TEST_F(P2PIce, ConnectionsGetResolvedServersTheFirstListAndTheExternalAddress) {
  LogCollector log;
  auto a = join("a");
  auto b = join("b");
  // A refused list is dropped whole, even its good elements, and fixes nothing.
  const IceServerConfig refused[] = {{"stun:127.0.0.5:1", nullptr, nullptr},
                                     {"TURN:127.0.0.5", nullptr, nullptr}};
  ASSERT_EQ(b->engine->SetIceServers(refused, 2), -1);
  connect(*a, *b);
  // Both connections got exactly the default relay, resolved to its IPv4 address.
  EXPECT_TRUE(WaitUntil([&] { return usedServers(log).size() >= 2; }, 10s));
  for (const auto& kept : usedServers(log)) EXPECT_EQ(kept, "used: turn:127.0.0.1:9922 udp with credentials");

  // A list given mid-session applies from the next connection (the hang-up makes one).
  // An empty list is taken and fixes nothing.
  ASSERT_EQ(b->engine->SetIceServers(nullptr, 0), 1);
  // A stun server's user and credential are not taken.
  const IceServerConfig servers[] = {{"turn:127.0.0.1:3478", "listuser", "listsecret55"},
                                     {"stun:localhost:3479", "stunuser", "stunsecret33"}};
  ASSERT_EQ(b->engine->SetIceServers(servers, 2), 1);
  // The first accepted list wins.
  const IceServerConfig later[] = {{"stun:127.0.0.9:1", nullptr, nullptr}};
  ASSERT_EQ(b->engine->SetIceServers(later, 1), 1);
  EXPECT_TRUE(log.waitFor("ice server already set, skip"));
  EXPECT_EQ(log.containing("ice server already set, skip").size(), 1u);
  b->engine->SetExternalCandidateAddr("127.0.0.2", 0);
  b->engine->SetExternalCandidateAddr(nullptr, 5000);
  EXPECT_TRUE(log.waitFor(
      "MediaEngine::SetExternalCandidateAddr, set m_extCandidateIpPort, ip=127.0.0.2, port=5000"));
  log.clear();
  a->obs.clear();
  b->obs.clear();
  ASSERT_EQ(a->engine->DisconnectPeer(), 0);
  ASSERT_TRUE(b->obs.waitLine("session " + a->user + " 0 4"));
  connect(*a, *b);
  EXPECT_TRUE(log.waitFor("start dns name:localhost port:3479"));
  EXPECT_TRUE(log.waitFor("getaddrinfo ip:127.0.0.1 port:3479"));
  EXPECT_TRUE(log.containing("start dns name:127.0.0.1").empty());
  EXPECT_TRUE(log.waitFor("used: turn:127.0.0.1:3478 udp with credentials"));
  EXPECT_TRUE(log.waitFor("used: stun:127.0.0.1:3479 udp"));
  for (const auto& kept : usedServers(log))
    EXPECT_EQ(kept.find("stun:127.0.0.1:3479 udp with"), std::string::npos);
  // The external address is among B's candidates of the new connection.
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& c : b->obs.candidates()) {
          if (c.find("127.0.0.2 5000") != std::string::npos) return true;
        }
        return false;
      },
      10s));
  for (const char* secret : {"relaysecret77", "listsecret55", "stunsecret33"}) {
    EXPECT_TRUE(log.containing(secret).empty()) << secret;
  }
}

// The built-in relay name does not resolve here: the connection gets no server and no line.
class P2PBuiltInRelay : public P2PSession {
 protected:
  bool keepBuiltInRelay() const override { return true; }
};

TEST_F(P2PBuiltInRelay, AnUnresolvableDefaultRelayGivesNoServer) {
  // The relay setting is process-wide; ctest runs each test in a process of its own.
  if (relayChanged()) GTEST_SKIP() << "an earlier test of this process moved the default relay";
  LogCollector log;
  auto a = join("a");
  auto b = join("b");
  connect(*a, *b);
  EXPECT_TRUE(usedServers(log).empty());
  EXPECT_TRUE(log.containing("getaddrinfo ip:").empty());
  EXPECT_TRUE(log.containing("start dns name:").empty());
}

// B sends raw video and audio of an external channel; A gets the channel, its first packet,
// encoded video (H.264, CodecType 0) and audio (5), and decoded frames of the sent size.
TEST_F(P2PSession, ThePeersMediaReachesTheObserver) {
  auto a = join("a");
  auto b = join("b");
  ASSERT_EQ(b->engine->CreateLocalMediaChannel("cam0", kMediaChannelVideo, true, 0), 0);
  ASSERT_EQ(b->engine->CreateLocalMediaChannel("mic0", kMediaChannelAudio, true, 0), 0);
  std::atomic<int64_t> lastTimestamp{-1};
  std::atomic<bool> decreasing{false};
  a->obs.onFrame = [&](const VideoFrame& f) {
    if (f.timestamp < lastTimestamp.load()) decreasing = true;
    lastTimestamp = f.timestamp;
  };
  connect(*a, *b);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    std::vector<uint8_t> picture(320 * 240 * 3 / 2, 90);
    std::vector<int16_t> pcm(480 * 2, 0);
    for (int i = 0; i < 300 && !stop.load(); ++i) {
      for (size_t p = 0; p < 320 * 240; ++p) picture[p] = static_cast<uint8_t>((p + i * 7) & 0xff);
      VideoFrame frame{};
      frame.data = picture.data();
      frame.width = 320;
      frame.height = 240;
      frame.type = 0;
      frame.timestamp = i * 33;
      frame.length = static_cast<int32_t>(picture.size());
      b->engine->SendExternalVideo(frame, "cam0");
      for (int k = 0; k < 3; ++k) {
        AudioFrame audio{};
        audio.data = reinterpret_cast<uint8_t*>(pcm.data());
        audio.length = static_cast<int32_t>(pcm.size() * sizeof(int16_t));
        audio.channels = 2;
        audio.samplesPerSec = 48000;
        b->engine->SendExternalAudio(audio, "mic0");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(33));  // on purpose: a frame interval
    }
  });
  EXPECT_TRUE(a->obs.waitLine("added " + b->user + " cam0 2"));
  EXPECT_TRUE(a->obs.waitLine("added " + b->user + " mic0 1"));
  EXPECT_TRUE(a->obs.waitLine("first " + b->user + " cam0"));
  EXPECT_TRUE(a->obs.waitLine("video " + b->user + " cam0 0 1"));
  EXPECT_TRUE(a->obs.waitLine("frame " + b->user + " cam0 320x240"));
  EXPECT_TRUE(a->obs.waitPrefix("audio " + b->user + " mic0 5"));
  // The sender's captured frames carry its own user id, not its peer's.
  EXPECT_TRUE(b->obs.waitLine("capture " + b->user + " cam0"));
  stop = true;
  feeder.join();
  EXPECT_EQ(b->obs.linesWith("capture " + a->user), std::vector<std::string>());
  // The first video packet reported is a key frame.
  const auto video = a->obs.linesWith("video ");
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(video.front(), "video " + b->user + " cam0 0 1");
  EXPECT_FALSE(decreasing.load());
}

}  // namespace
