// Lines that quote several outside texts, and ids that many lines quote: a line's outside text stays
// within one budget.
#include "outside_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kCut = "\xe2\x80\xa6 (";

TEST(OutsideIds, TextsOfOneLineShareOneBudget) {
  const std::string huge(20000, 'u');
  for (size_t parts = 1; parts <= 4; ++parts) {
    size_t line = 0;
    for (size_t i = 0; i < parts; ++i) line += logtext::OutsideShare(huge, parts).size();
    // Each part may end in "… (20000 bytes)"; the texts themselves share kOutsideTextLimit.
    EXPECT_LE(line, logtext::kOutsideTextLimit + parts * (kCut.size() + 12)) << parts;
    EXPECT_GE(line, logtext::kOutsideTextLimit - parts) << parts;
  }
  EXPECT_EQ(logtext::OutsideShare("short", 4), "short");
  EXPECT_EQ(logtext::OutsideShare("{\"pwd\":\"s\"}", 2), "{\"pwd\":\"******\"}");
}

// An id is quoted as its share of the line every time: the log sink, not a memory of the ids quoted,
// limits how often the lines that quote it are written.
TEST(OutsideIds, AnIdIsQuotedAsItsShareEveryTime) {
  const std::string id(20000, 'x');
  for (int time = 0; time < 3; ++time) {
    EXPECT_EQ(logtext::OutsideId(id), logtext::OutsideShare(id, 1));
    EXPECT_EQ(logtext::OutsideId(id, 2), logtext::OutsideShare(id, 2));
    EXPECT_EQ(logtext::OutsideId("gw-7", 3), "gw-7");
  }
  // Secrets in an id are masked.
  const std::string secret = "{\"token\":\"" + std::string(500, 's') + "\"}";
  EXPECT_EQ(logtext::OutsideId(secret).find("ss"), std::string::npos);
}

}  // namespace
