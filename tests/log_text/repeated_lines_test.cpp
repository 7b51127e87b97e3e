// Lines that quote outside text and come again: written the first time, then counted at the 2nd,
// 4th, 8th ... time; and texts of several lines cut line by line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outside_lines.h"
#include "repeat_counter.h"

namespace {

const std::string kAgain = " \xe2\x80\xa6 again ";

// What one site writes when the same line arrives n times in a row.
std::vector<std::string> Written(logtext::RepeatCounter& counter, const std::string& site,
                                 const std::string& line, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string written = line;
    if (counter.Admit(site, written)) out.push_back(written);
  }
  return out;
}

TEST(RepeatedLines, WrittenOnceThenCountedAtPowersOfTwo) {
  struct Case {
    int arrivals;
    std::vector<std::string> endings;  // after the line, in the order written
  };
  const std::vector<Case> cases = {
      {1, {""}},
      {2, {"", kAgain + "1 time"}},
      {3, {"", kAgain + "1 time"}},
      {4, {"", kAgain + "1 time", kAgain + "3 times"}},
      {300,
       {"", kAgain + "1 time", kAgain + "3 times", kAgain + "7 times", kAgain + "15 times",
        kAgain + "31 times", kAgain + "63 times", kAgain + "127 times", kAgain + "255 times"}},
  };
  for (const Case& c : cases) {
    logtext::RepeatCounter counter;
    const std::string line = "onTrackPublish src usrId:" + std::string(2048, 'U');
    std::vector<std::string> expected;
    for (const std::string& ending : c.endings) expected.push_back(line + ending);
    EXPECT_EQ(Written(counter, "a.cpp:10", line, c.arrivals), expected) << c.arrivals << " arrivals";
  }
}

TEST(RepeatedLines, OtherSitesAndOtherTextsRunOnTheirOwn) {
  logtext::RepeatCounter counter;
  EXPECT_EQ(Written(counter, "a.cpp:10", "tag=x", 3).size(), 2u);
  // The same text at another site, another text at the same site: each written in full first.
  EXPECT_EQ(Written(counter, "b.cpp:20", "tag=x", 1), std::vector<std::string>{"tag=x"});
  EXPECT_EQ(Written(counter, "a.cpp:10", "tag=y", 1), std::vector<std::string>{"tag=y"});
  // The first key goes on counting where it was.
  EXPECT_EQ(Written(counter, "a.cpp:10", "tag=x", 1), std::vector<std::string>{"tag=x" + kAgain + "3 times"});
  // A site is not a prefix of another one's key: "a.cpp:1" + "0\ntag=x" is not "a.cpp:10" + "tag=x".
  EXPECT_EQ(Written(counter, "a.cpp:1", "0\ntag=x", 1).size(), 1u);
  std::string line = "0\ntag=x";
  EXPECT_TRUE(counter.Admit("a.cpp:1", line));
  EXPECT_EQ(line, "0\ntag=x" + kAgain + "1 time");
}

TEST(OutsideLines, EachLineIsCutOnItsOwnAndBreaksAreKept) {
  const std::string cut = "\xe2\x80\xa6 (12 bytes)";
  struct Case {
    std::string text, shown;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"short\nlines\n", "short\nlines\n"},
      {"abcdefghijkl\nabcdefghijkl", "abcdefgh" + cut + "\nabcdefgh" + cut},
      {"\n\n", "\n\n"},
      {"{\"password\":\"p\"}\nx", "{\"passwo" + std::string("\xe2\x80\xa6 (16 bytes)") + "\nx"},
  };
  for (const Case& c : cases) EXPECT_EQ(logtext::OutsideLines(c.text, 8), c.shown) << c.text;
  // A secret is masked in whatever line it stands; a long line of a report stays within the limit.
  EXPECT_EQ(logtext::OutsideLines("a\n\"password\":\"p\"\nb"), "a\n\"password\":\"******\"\nb");
  const std::string report = "{\n\t\"Msg\":\t\"" + std::string(20000, 'U') + "\"\n}";
  const std::string shown = logtext::OutsideLines(report);
  EXPECT_LT(shown.size(), 2048u + 64u);
  EXPECT_EQ(shown.substr(0, 2), "{\n");
  EXPECT_EQ(shown.substr(shown.size() - 2), "\n}");
}

}  // namespace
