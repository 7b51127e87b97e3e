// Outside text made safe for one log line: the escapes and replacements by table, and over random
// bytes the guarantees every log site relies on.
#include "log_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

const std::string kReplacement = "\xef\xbf\xbd";

struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(LogText, EscapesControlsAndReplacesBrokenUtf8) {
  const EscapeCase cases[] = {
      {"plain text stays", "gw-01 room 7 {\"a\":[1,2]}", "gw-01 room 7 {\"a\":[1,2]}"},
      {"empty", "", ""},
      {"forged line", "evil\n[9999 9999 17:00:00.000] Module[Init] : FORGED LINE",
       "evil\\n[9999 9999 17:00:00.000] Module[Init] : FORGED LINE"},
      {"CR LF and tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
      {"terminal escape", "\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {"other C0 codes and DEL", std::string("\x00\x01\x08\x0b\x0c\x1f\x7f", 7),
       "\\x00\\x01\\x08\\x0b\\x0c\\x1f\\x7f"},
      {"backslashes are kept", "C:\\temp\\n \\x41", "C:\\temp\\n \\x41"},
      {"valid UTF-8 of every length", "Z\xc3\xbcrich \xe2\x9c\x93 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       "Z\xc3\xbcrich \xe2\x9c\x93 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      {"C1 codes", "\xc2\x80\xc2\x85\xc2\x9b[2J\xc2\x9f", "\\u0080\\u0085\\u009b[2J\\u009f"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"neighbours of the C1 codes and separators stay", "\xc2\xa0\xc3\x80\xe2\x80\xa7\xe2\x80\xaa",
       "\xc2\xa0\xc3\x80\xe2\x80\xa7\xe2\x80\xaa"},
      {"stray continuation byte", "a\x80z", "a" + kReplacement + "z"},
      {"bytes never in UTF-8", "\xff\xfe\xc0\xc1\xf5",
       kReplacement + kReplacement + kReplacement + kReplacement + kReplacement},
      {"overlong slash", "\xc0\xaf", kReplacement + kReplacement},
      {"overlong three bytes", "\xe0\x80\xaf", kReplacement + kReplacement + kReplacement},
      {"surrogate", "\xed\xa0\x80", kReplacement + kReplacement + kReplacement},
      {"above U+10FFFF", "\xf4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
      {"cut at the end", "ok\xe2\x9c", "ok" + kReplacement + kReplacement},
      {"cut before a newline", "\xe2\x9c\n", kReplacement + kReplacement + "\\n"},
      {"lead byte before ASCII", "\xc3(", kReplacement + "("},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logtext::Escaped(c.in), c.out);
    std::string appended = "prefix ";
    logtext::AppendEscaped(appended, c.in.data(), c.in.size());
    EXPECT_EQ(appended, "prefix " + c.out);
  }
  EXPECT_EQ(logtext::Escaped(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(logtext::Escaped("a\nb"), "a\\nb");  // the C-string overload
}

// Whatever bytes arrive, the result has no control code, and escaping it again changes nothing
// (so it is valid UTF-8 by the rules checked above, and a line that passes through two libraries'
// loggers is escaped once).
TEST(LogText, AnyBytesGiveOneLineOfValidText) {
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 20000; ++round) {
    std::string in(static_cast<size_t>(length(random)), '\0');
    for (char& c : in) c = static_cast<char>(byte(random));
    const std::string out = logtext::Escaped(in);
    for (size_t i = 0; i < out.size(); ++i) {
      const auto c = static_cast<unsigned char>(out[i]);
      ASSERT_FALSE(c < 0x20 || c == 0x7f) << "round " << round;
      ASSERT_FALSE(c == 0xc2 && static_cast<unsigned char>(out[i + 1]) < 0xa0) << "round " << round;
    }
    ASSERT_EQ(logtext::Escaped(out), out) << "round " << round;
  }
}

}  // namespace
