#pragma once
// A test manager wired to a real signal client on the shared testbed's broker, with the simulator
// playing the service and the gateways "gw_sim_1" and "gw_sim_2".
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "signal_client_fixture.h"
#include "test_manager.h"
#include "wait_until.h"

namespace mctest {

using namespace std::chrono_literals;
using testsupport::SimRecord;

constexpr char kGateway[] = "gw_sim_1";

// The JSON library's formatted text of a flat object: {"k": v, ...} with tabs, one key a line.
inline std::string Formatted(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    out += "\t\"" + members[i].first + "\":\t" + members[i].second;
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out + "}";
}
inline std::string Quoted(const std::string& text) { return testsupport::JsonQuote(text); }

class ManagerCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(sim_.port(), 0) << "no simulator in the testbed";
    device_ = sctest::UniqueDeviceId("mc");
    ASSERT_TRUE(sim_.ResetFor(device_));
    manager_ = std::make_shared<testsupport::TestManager>();
    manager_->SizeWindows(4, device_);
    ASSERT_EQ(sctest::StartManagedClient(client_, thread_, device_, manager_), 0);
    since_ = LastSeq();
  }
  void TearDown() override {
    if (client_) client_->Stop();
    client_.reset();
    manager_.reset();
    sim_.ResetFor(device_);
  }

  int64_t LastSeq() const {
    auto all = sim_.Records(0);
    return all.empty() ? 0 : all.back().seq;
  }
  // Records of what this device sent to the gateways after the set-up, optionally of one envelope
  // type, once `count` are there (or the time-out passed).
  std::vector<SimRecord> Sent(size_t count, int type = -1, std::chrono::milliseconds timeout = 5s) const {
    std::vector<SimRecord> got;
    testsupport::WaitUntil(
        [&] {
          got.clear();
          for (const SimRecord& r : sim_.Records(since_, type))
            if (r.source == device_ && r.topic != "kelo/server") got.push_back(r);
          return got.size() >= count;
        },
        timeout, 30ms);
    return got;
  }
  // A message from a gateway (or the service) to this device.
  void FromGateway(int type, const std::string& msg, const std::string& source = kGateway) {
    ASSERT_TRUE(sim_.SendEnvelope(device_, type, msg, source));
  }
  // Waits until every message the simulator sent before has reached the manager, and the tasks
  // they posted have run.
  // resend: the barrier goes again every 10 s (scaled) until it is through, for a test whose MQTT
  // link may drop and come back meanwhile (a dropped link loses the message in flight).
  void Drain(std::chrono::seconds within = 10s, bool resend = false) {
    static std::atomic<int> n{0};
    const std::string session = "barrier-" + std::to_string(n++);
    const std::string barrier = "{\"type\":2,\"sessionId\":\"" + session + "\",\"streamId\":0}";
    FromGateway(6, barrier);
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          for (const auto& s : manager_->Sessions())
            if (s.session_id == session) return true;
          if (resend && std::chrono::steady_clock::now() - sent > testsupport::Scaled(10s)) {
            FromGateway(6, barrier);
            sent = std::chrono::steady_clock::now();
          }
          return false;
        },
        within))
        << "the barrier message " << session << " never came through";
    manager_->callback_thread().Post([] {}).get();
    manager_->control_thread().Post([] {}).get();
  }

  sctest::TimedLog log_;
  testsupport::SimControl sim_;
  std::string device_;
  std::shared_ptr<KeloThread> thread_ = std::make_shared<KeloThread>("kelo_globle");
  std::shared_ptr<testsupport::TestManager> manager_;
  std::shared_ptr<KeloSignalClient> client_;
  int64_t since_ = 0;
};

}  // namespace mctest
