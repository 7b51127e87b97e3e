// A whole log line as the sinks write it: escaped first, then cut to the line limit in bytes of the
// escaped text, then masked; and a text of several lines, cut line by line.
#include "log_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kEllipsis = "\xe2\x80\xa6";

std::string Tail(size_t total) { return kEllipsis + " (" + std::to_string(total) + " bytes)"; }

std::string Repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct LineCase {
  const char* name;
  std::string in;
  size_t limit;
  std::string kept;
  bool cut;  // then "… (N bytes)" follows, N the length of in
};

TEST(LogLine, EscapesThenCutsThenMasks) {
  const LineCase cases[] = {
      {"a short line stays", "Module[kelo] : ok", 4096, "Module[kelo] : ok", false},
      {"C1 codes and separators are escaped",
       "a\xc2\x9b"
       "b\xe2\x80\xa8",
       4096, "a\\u009bb\\u2028", false},
      {"escapes count towards the limit", std::string(20, '\x01'), 16, Repeated("\\x01", 4), true},
      {"an escape is never split", "ab" + std::string(4, '\x1b'), 8, "ab\\x1b", true},
      {"nor a character", "abc\xe2\x9c\x93z", 4, "abc", true},
      {"nor the escape of a C1 code", "abcd\xc2\x85", 8, "abcd", true},
      {"broken UTF-8 counts as its replacement", "\xff\xff\xff\xff", 7, "\xef\xbf\xbd\xef\xbf\xbd", true},
      {"a secret the cut runs through is masked to its end", R"({"token":"SECRET-0123456789"})", 16,
       R"({"token":"******)", true},
      {"a query the cut runs through", "url:https://h/?token=SECRET-0123456789", 30,
       "url:https://h/?token=******", true},
      {"a mask longer than its value is cut once more", R"({"pwd":1,"sig":2})", 17, R"({"pwd":******,"si)",
       true},
      {"the tail of an earlier cut is kept", "abcd" + Tail(99), 12, "abcd" + Tail(99), false},
      {"a tail behind more than the limit is cut again", "abcdefghijklmn" + Tail(99), 12, "abcdefghijkl",
       true},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = logtext::SafeLogLine(c.in, c.limit);
    EXPECT_EQ(line, c.kept + (c.cut ? Tail(c.in.size()) : ""));
    EXPECT_EQ(logtext::SafeLogLine(line, c.limit), line) << "a line passes a second sink unchanged";
  }
  EXPECT_EQ(logtext::SafeLogLine(static_cast<const char*>(nullptr)), "");
}

// However long and whatever a line holds, it ends within the bound, with the length that came.
TEST(LogLine, HostileLinesEndWithinTheBound) {
  const std::string cases[] = {
      std::string(2048, '\x01'),
      std::string(65536, 't'),
      Repeated("\xc2\x9b"
               "31m\xc2\x85",
               1500),
      Repeated("\xe2\x80\xa8\xe2\x80\xa9", 1500),
      Repeated("\xff\xc3(\xe2\x9c", 2000),
      "https://sched.example/?token=SECRET&gwid=" + std::string(16384, 'g'),
      R"({"lumoData":{"a":[)" + std::string(1 << 20, '[') + "\"SECRET",
  };
  for (const std::string& text : cases) {
    const std::string line = logtext::SafeLogLine(text);
    EXPECT_LE(line.size(), logtext::kLogLineLimit + logtext::kLogTailLimit);
    EXPECT_EQ(logtext::Escaped(line), line);
    EXPECT_EQ(line.find("SECRET"), std::string::npos);
    EXPECT_NE(line.find(Tail(text.size())), std::string::npos);
  }
  // The longest tail there is still fits the bound.
  EXPECT_EQ(Tail(static_cast<size_t>(-1)).size(), logtext::kLogTailLimit);
}

TEST(LogLine, SeveralLinesKeepTheirBreaksAndAreCutLineByLine) {
  const LineCase cases[] = {
      {"breaks and tabs kept, other codes escaped", "a\r\n\tb\x1b\n\xc2\x85", 4096, "a\r\n\tb\\x1b\n\\u0085",
       false},
      {"a NUL is escaped", std::string("a\0b\nc", 5), 4096, "a\\x00b\nc", false},
      {"a value that spans lines is masked whole",
       "{\n  \"credentials\": [\n    \"SECRET\"\n  ],\n  \"x\": 1\n}", 4096,
       "{\n  \"credentials\": ******,\n  \"x\": 1\n}", false},
      {"each line is cut on its own", "first\n" + std::string(20, 'b') + "\nlast", 16,
       "first\n" + std::string(16, 'b') + Tail(20) + "\nlast", false},
      {"the text is cut as a whole at four times the limit", Repeated("aaaaaaa\n", 10), 8,
       Repeated("aaaaaaa\n", 4) + Tail(80), false},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logtext::SafeLogLines(c.in, c.limit), c.kept);
  }
  EXPECT_EQ(logtext::SafeLogLines(static_cast<const char*>(nullptr)), "");
}

}  // namespace
