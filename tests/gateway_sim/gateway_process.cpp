/*
 * Renders a test clip with ffmpeg and runs the simulator as a child process, whose printed lines
 * supply both the control port and the sanitizer reports. The constructor launches the child
 * without waiting for it. control_ stays null until WaitJoined has read the port, so control()
 * must not be used before that.
 */
#include "gateway_process.h"

#include <cstdlib>

namespace gwtest {

bool MakeTestClip(const std::string& path, int seconds, const std::string& size) {
  // A GOP of exactly 30 frames with scene-cut detection off puts a key frame at each second of the
  // 30 fps clip.
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + size +
      ":rate=30 -f lavfi -i "
      "sine=frequency=440:sample_rate=48000 -t " +
      std::to_string(seconds) +
      " -c:v libx264 -profile:v baseline -bf 0 -g 30 -keyint_min 30 -sc_threshold 0 -pix_fmt yuv420p"
      " -preset ultrafast -c:a libopus -ar 48000 -ac 2 -f matroska '" +
      path + "'";
  return std::system(cmd.c_str()) == 0;
}

GatewayProcess::GatewayProcess(const std::string& room_url, const std::string& room, const std::string& user,
                               const std::string& clip, const std::string& record_dir,
                               const std::vector<std::string>& extra) {
  // KELO_GATEWAY_SIM_BIN names another build of the simulator: the ThreadSanitizer run uses the plain one,
  // so that the simulator answers as a gateway would rather than many times slower.
  const char* other = std::getenv("KELO_GATEWAY_SIM_BIN");
  // A variable that is set but empty counts as unset.
  const std::string sim = other != nullptr && *other != '\0' ? other : GATEWAY_SIM;
  std::vector<std::string> argv = {sim,  "--room-url", room_url, "--room-id",    room,       "--user-id",
                                   user, "--file",     clip,     "--record-dir", record_dir, "--control-port",
                                   "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = std::make_unique<testsupport::ChildProcess>(argv);
}

std::vector<std::string> GatewayProcess::SanitizerReports() const {
  std::vector<std::string> out;
  for (const std::string& line : process_->Lines()) {
    // UBSan's findings say "runtime error" without naming a sanitizer, hence the second pattern.
    if (line.find("Sanitizer") != std::string::npos || line.find("runtime error") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

bool GatewayProcess::WaitJoined(int timeout_ms, int joins) {
  // Later calls skip this step and reuse the endpoint; a first call may spend timeout_ms on each
  // of its two waits.
  if (!control_) {
    int line = process_->WaitForText("gateway_sim: control ", std::chrono::milliseconds(timeout_ms));
    if (line < 0) return false;
    const std::string text = process_->Lines()[line];
    // In "gateway_sim: control 5000" the match is at 13, so atoi starts at 21, on the 5.
    control_ = std::make_unique<siotest::RoomControl>(std::atoi(text.c_str() + text.find("control ") + 8));
  }
  return control_->WaitRecords(
      [joins](const siotest::json& r) {
        return r["joins"].size() >= static_cast<size_t>(joins) && r["state"]["joined"] == true;
      },
      timeout_ms);
}

}  // namespace gwtest
