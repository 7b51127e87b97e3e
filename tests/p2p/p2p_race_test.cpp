// Invites racing the invited engine's destruction, many rounds under a watchdog (slow).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "p2p_fixture.h"

namespace {

using namespace p2ptest;

// An invite that arrives while the invited engine is destroyed ends: nothing hangs. Where the
// invitee's acknowledgement still reaches the room server, it is what the observer said if the
// observer was asked in time, and "ok" (as when no task could be run) otherwise; never an error.
// Every other round's observer refuses, so an invite the teardown ended shows as "ok".
TEST_F(P2PSession, InvitesRacingTheEnginesDestructionNeverHang) {
  struct Round {
    std::string user;
    bool accept;
    bool asked;  // the observer heard the invite
  };
  std::vector<Round> rounds;
  auto a = join("a");
  for (int round = 0; round < 50; ++round) {
    auto b = join("b");
    b->obs.inviteDelayMs = round % 5;
    b->obs.accept = round % 2 == 0;
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
      if (!WaitUntil([&] { return finished.load(); }, 20s)) {
        ADD_FAILURE() << "destruction hung in round " << round;
        std::abort();
      }
    });
    ASSERT_EQ(a->engine->Connect2Peer(b->user.c_str()), 0);
    // on purpose: a different moment each round
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
    DestroyStrovaEngine(b->engine);
    b->engine = nullptr;
    finished = true;
    watchdog.join();
    rounds.push_back({b->user, b->obs.accept, !b->obs.linesWith("invite ").empty()});
  }

  // Every invitee's socket has closed at the room server: an answer it gave came before the close,
  // so it is recorded.
  EXPECT_TRUE(ctl_->WaitRecords(
      [&](const json& r) {
        for (const Round& round : rounds) {
          const std::string sid = sidOf(r, round.user);
          bool closed = false;
          for (const auto& d : r["disconnects"]) closed = closed || d["sid"] == sid;
          if (!closed) return false;
        }
        return true;
      },
      15000));
  const json records = ctl_->Records();
  const json ok = json::array({{{"code", 0}, {"message", "ok"}}});
  const json reject = json::array({{{"code", -1}, {"message", "reject"}}});
  int answeredUnasked = 0, refused = 0;
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.user);
    // More than one: the inviter's connection failed while the invitee was going, and it invited again.
    for (const json& ack : acksIn(records, "invite", r.user)) {
      // Null: the socket closed before any answer (the room server's wait ended unanswered).
      if (ack.is_null()) continue;
      if (ack == reject) {
        EXPECT_TRUE(r.asked && !r.accept) << "a refusal the observer did not give";
        ++refused;
      } else {
        EXPECT_EQ(ack, ok) << "observer asked: " << r.asked << ", would accept: " << r.accept;
        if (!r.asked) ++answeredUnasked;
      }
    }
  }
  std::cout << "invites sent: " << sent("invite", a->user).size() << " in " << rounds.size()
            << " rounds; answered without the observer: " << answeredUnasked << ", refused by it: " << refused
            << std::endl;
}

}  // namespace
