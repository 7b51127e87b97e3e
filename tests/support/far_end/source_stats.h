#pragma once
// What the media-source program recorded of one received ssrc, and its line on the program's
// output: "stats <ssrc> <received> <decoded> <width> <height> <ts,ts,...|->".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace farend {

struct SourceStats {
  int received = 0;
  int decoded = 0;
  int width = 0;  // of the last decoded picture
  int height = 0;
  std::vector<int64_t> timestamps;  // of the received frames, in arrival order
};

std::string FormatStats(uint32_t ssrc, const SourceStats& s);
// Empty when the line is not a well-formed stats line.
std::optional<SourceStats> ParseStats(const std::string& line);

}  // namespace farend
