#pragma once
// The gateway simulator (testbed/gateway_sim) run by a test: the media file it streams, made
// with ffmpeg at test time, and the program itself joined to a room of the room server.
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "room_control.h"

namespace gwtest {

// 1280x720 30 fps H.264 (constrained baseline, no B-frames, a key frame with SPS and PPS every 30
// frames) and 48 kHz stereo Opus in Matroska, `seconds` long; false when ffmpeg fails. `size`
// ("WxH") makes another picture size, such as the 1920x1080 clip of a switch.
bool MakeTestClip(const std::string& path, int seconds = 4, const std::string& size = "1280x720");

class GatewayProcess {
 public:
  // Starts the simulator in room `room` as user `user` against the room server at room_url;
  // extra: further options ("--channels", ...).
  GatewayProcess(const std::string& room_url, const std::string& room, const std::string& user,
                 const std::string& clip, const std::string& record_dir,
                 const std::vector<std::string>& extra = {});
  // Waits for the control endpoint and for the room's join; false on time-out.
  bool WaitJoined(int timeout_ms = 15000, int joins = 1);
  // The simulator's sanitizer reports so far (lines of ASan, UBSan or TSan).
  std::vector<std::string> SanitizerReports() const;
  siotest::RoomControl& control() { return *control_; }
  testsupport::ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<testsupport::ChildProcess> process_;
  std::unique_ptr<siotest::RoomControl> control_;
};

}  // namespace gwtest
