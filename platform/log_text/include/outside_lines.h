#pragma once
// A text of several lines that quotes outside text (a report the library prints with the values it
// was given): each line through Outside, so that no line of it is longer than the limit, and the
// line breaks are kept.
#include <cstddef>
#include <string>

#include "outside_text.h"

namespace logtext {

inline std::string OutsideLines(const std::string& text, size_t limit = kOutsideTextLimit) {
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    out += Outside(text.substr(from, end - from), limit);
    if (end == text.size()) return out;
    out += '\n';
    from = end + 1;
  }
}

}  // namespace logtext
