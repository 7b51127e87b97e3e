#pragma once
// How deeply a JSON text nests its arrays and objects, found by one pass without recursion, so that
// text from outside the process can be refused before a JSON library (whose parser, printer or
// destructor may recurse once per level) builds anything from it.
#include <cstddef>
#include <string_view>

namespace jsondepth {

// The deepest nesting that outside JSON may have: 64 levels of arrays and objects are plenty for
// every message the system exchanges ({"a":[{}]} nests 3 levels, a scalar alone 0).
constexpr int kMaxJsonDepth = 64;

// The nesting depth of text, counted up to limit + 1 (the scan stops there). Brackets inside strings
// do not count; the text need not be valid JSON (a parser refuses what is malformed), and unbalanced
// closing brackets never make the depth negative.
inline int NestingDepth(std::string_view text, int limit = kMaxJsonDepth) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

// True when text nests no deeper than limit.
inline bool WithinDepth(std::string_view text, int limit = kMaxJsonDepth) {
  return NestingDepth(text, limit) <= limit;
}

}  // namespace jsondepth
