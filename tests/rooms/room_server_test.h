#pragma once
// Base of the tests of engines in rooms of the shared testbed's room server: its address and its
// control endpoint.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "room_control.h"
#include "testbed_env.h"

namespace roomtest {

class RoomServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int port = testsupport::TestbedPort("KELO_ROOM_PORT");
    ASSERT_NE(port, 0) << "the testbed's room server is not running";
    url_ = "http://127.0.0.1:" + std::to_string(port);
    ctl_ = std::make_unique<siotest::RoomControl>(testsupport::TestbedPort("KELO_ROOM_CONTROL_PORT"));
  }

  std::string url_;
  std::unique_ptr<siotest::RoomControl> ctl_;
};

}  // namespace roomtest
