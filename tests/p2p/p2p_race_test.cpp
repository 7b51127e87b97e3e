// Invites racing the invited engine's destruction, many rounds under a watchdog (slow).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "p2p_fixture.h"

namespace {

using namespace p2ptest;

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
