#pragma once
// Media that the test programs feed into connections: access units of an encoded clip and the moving
// raw test pattern.
#include <cstdint>
#include <string>
#include <vector>

namespace mediafeed {

// One encoded access unit of a clip, in file order.
struct AccessUnit {
  std::vector<uint8_t> data;
  bool key = false;
};

// The access units of a file read by libavformat (format: a demuxer name such as "h264", or empty to
// let libavformat probe); empty when the file does not open.
std::vector<AccessUnit> ReadAccessUnits(const std::string& path, const std::string& format);

// Frame i of the moving test pattern: a diagonal luma ramp that moves 4 pixels per frame and a chroma
// level that changes with i, as a contiguous I420 picture of width × height (resized to fit).
void FillPattern(std::vector<uint8_t>& i420, int width, int height, int i);

// The wall clock as NTP milliseconds (what a sender puts into EncodedFrame::engine_time).
int64_t NtpNowMs();

}  // namespace mediafeed
