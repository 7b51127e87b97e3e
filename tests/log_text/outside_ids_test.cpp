// Lines that quote several outside texts, and ids that many lines quote: a line's outside text stays
// within one budget, and a long id is quoted whole (to its cut) once, then by its short form.
#include "outside_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kCut = "\xe2\x80\xa6 (";

// An id of length bytes that no other case of this process quotes.
std::string FreshId(size_t length) {
  static int count = 0;
  std::string id = "id" + std::to_string(++count) + "-";
  id.resize(length, 'x');
  return id;
}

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

struct IdCase {
  const char* name;
  size_t length;
  size_t parts;
  size_t first;  // the bytes of the id the first quote keeps
  size_t later;  // and every later one
};

TEST(OutsideIds, LongIdIsQuotedWholeOnceThenShort) {
  const size_t shared = logtext::kOutsideTextLimit / 2;
  const IdCase cases[] = {
      {"a usual id", 36, 1, 36, 36},
      {"just the short form's length", logtext::kShortIdLength, 1, logtext::kShortIdLength,
       logtext::kShortIdLength},
      {"longer than the short form, not cut", 300, 1, 300, logtext::kShortIdLength},
      {"cut at the limit", 20000, 1, logtext::kOutsideTextLimit, logtext::kShortIdLength},
      {"cut at its share of a line", 20000, 2, shared, logtext::kShortIdLength},
  };
  for (const IdCase& c : cases) {
    const std::string id = FreshId(c.length);
    const std::string ending = c.first < c.length ? kCut + std::to_string(c.length) + " bytes)" : "";
    EXPECT_EQ(logtext::OutsideId(id, c.parts), id.substr(0, c.first) + ending) << c.name;
    const std::string short_ending = c.later < c.length ? kCut + std::to_string(c.length) + " bytes)" : "";
    for (int again = 0; again < 3; ++again)
      EXPECT_EQ(logtext::OutsideId(id, c.parts), id.substr(0, c.later) + short_ending) << c.name;
  }
}

TEST(OutsideIds, EachNewLongIdIsQuotedWholeOnceAndForgottenIdsWholeAgain) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < logtext::detail::RecentLongIds::kKeptIds + 1; ++i) ids.push_back(FreshId(5000));
  // Ids that differ only after the short form are different ids.
  const std::string same_start = ids[0].substr(0, 100) + std::string(4900, 'y');
  for (const std::string& id : {ids[0], ids[1], same_start}) {
    EXPECT_EQ(logtext::OutsideId(id).size(), logtext::kOutsideTextLimit + kCut.size() + 11);
    EXPECT_EQ(logtext::OutsideId(id).size(), logtext::kShortIdLength + kCut.size() + 11);
  }
  // The first id, quoted by no line while as many other long ids were, is quoted whole again.
  for (const std::string& id : ids) logtext::OutsideId(id);
  EXPECT_EQ(logtext::OutsideId(ids[0]).size(), logtext::kOutsideTextLimit + kCut.size() + 11);
  // Secrets in an id are masked in either form.
  const std::string secret = "{\"token\":\"" + std::string(500, 's') + "\"}";
  EXPECT_EQ(logtext::OutsideId(secret).find("ss"), std::string::npos);
  EXPECT_EQ(logtext::OutsideId(secret).find("ss"), std::string::npos);
}

}  // namespace
