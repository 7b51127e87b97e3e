#include "source_stats.h"

#include <sstream>

namespace farend {

std::string FormatStats(uint32_t ssrc, const SourceStats& s) {
  std::string ts;
  for (int64_t v : s.timestamps) ts += (ts.empty() ? "" : ",") + std::to_string(v);
  return "stats " + std::to_string(ssrc) + " " + std::to_string(s.received) + " " +
         std::to_string(s.decoded) + " " + std::to_string(s.width) + " " + std::to_string(s.height) + " " +
         (ts.empty() ? "-" : ts);
}

std::optional<SourceStats> ParseStats(const std::string& line) {
  SourceStats s;
  std::istringstream is(line);
  std::string word, ts;
  uint32_t ssrc = 0;
  if (!(is >> word >> ssrc >> s.received >> s.decoded >> s.width >> s.height >> ts) || word != "stats") {
    return std::nullopt;
  }
  if (ts == "-") return s;
  std::istringstream list(ts);
  std::string item;
  while (std::getline(list, item, ',')) {
    try {
      s.timestamps.push_back(std::stoll(item));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return s;
}

}  // namespace farend
