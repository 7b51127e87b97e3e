// The application hears a server-mode window's state once per change, on every path that reports
// it: a subscription that fails takes the window down once, and KELO_destroy afterwards finds
// nothing left to report. Against the testbed's broker, service simulator and room server, with the
// gateway simulator publishing the stream.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway_process.h"
#include "registered_init.h"
#include "server_live.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using serverlive::json;
using testsupport::WaitUntil;

class WindowStates : public serverlive::ServerLive {
 protected:
  struct Heard {
    std::string gwid;
    int stream_id, conn_fd, state;
  };
  static void OnState(void* user, const char* gwid, int stream_id, int conn_fd, int state) {
    auto* self = static_cast<WindowStates*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->heard_.push_back({gwid, stream_id, conn_fd, state});
  }
  // The states window conn_fd reported for gwid, in order.
  std::vector<int> StatesOf(const std::string& gwid, int conn_fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> states;
    for (const Heard& h : heard_)
      if (h.gwid == gwid && h.conn_fd == conn_fd) states.push_back(h.state);
    return states;
  }

  testsupport::TempDir dir_;
  std::mutex mutex_;
  std::vector<Heard> heard_;
};

TEST_F(WindowStates, AFailedSubscriptionReportsConnectingThenDisconnectedOnce) {
  struct Case {
    const char* name;
    json ack;  // the room server's answer to the operator's subscription
  };
  const Case cases[] = {{"refused by the room", {{"code", 1}, {"msg", "no such track"}}},
                        {"never answered", {{"none", true}}}};
  const std::string clip = dir_.path() + "/clip.mkv";
  ASSERT_TRUE(gwtest::MakeTestClip(clip, 4));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gwid = serverlive::Unique("gw-refused");
    room_->Script(json{{"acks", {{"subscribe@" + gwid, c.ack}}}});
    ASSERT_EQ(testsupport::InitRegistered(Config("server", "127.0.0.1", room_port_)), 1);
    KELO_registerOnState(this, &WindowStates::OnState);
    gwtest::GatewayProcess gateway("http://127.0.0.1:" + std::to_string(room_port_), gwid, gwid, clip,
                                   dir_.path(), std::vector<std::string>{"--channels", "track_video0"});
    ASSERT_TRUE(gateway.WaitJoined());
    int streams[] = {0};
    int windows[] = {0};
    ASSERT_EQ(KELO_connect(gwid.c_str(), "", 1, streams, windows), 1);
    EXPECT_FALSE(Wait("events", [&](const json& e) {
                   return e["name"] == "subscribe" && e["userId"] == device_ &&
                          e.dump().find(gwid) != std::string::npos;
                 }).empty());
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::vector<int> states = StatesOf(gwid, 0);
          return !states.empty() && states.back() == 0;
        },
        20s));
    // on purpose: time for the engine's further notices about the failed connection, which must
    // not report the window again
    std::this_thread::sleep_for(2s);
    KELO_destroy();
    EXPECT_EQ(StatesOf(gwid, 0), (std::vector<int>{1, 0}));
    room_->Script(json{{"acks", {{"subscribe@" + gwid, nullptr}}}});
  }
}

}  // namespace
