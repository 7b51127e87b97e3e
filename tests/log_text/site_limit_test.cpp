// Each log site writes a burst of lines, then a few a second; the lines it holds back are told by
// its next line or at the flush. And texts of several lines cut line by line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <algorithm>
#include <vector>

#include "outside_lines.h"
#include "site_limit.h"

namespace {

using logtext::SiteLimit;

// One arrival at a site: when, and what became of it (-1: held back, else the count its line told).
struct Arrival {
  int64_t at_ms;
  int64_t told;
};

TEST(SiteLimit, ABurstThenAFewASecondAndTheNextLineTellsWhatWasHeldBack) {
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
  };
  const std::vector<Case> cases = {
      {"a burst of five is written", {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
      {"the rest of a burst waits for the bucket",
       {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, -1}, {0, -1}, {499, -1}, {500, 3}, {500, -1}, {1000, 1}}},
      {"two a second while it floods",
       {{0, 0},
        {0, 0},
        {0, 0},
        {0, 0},
        {0, 0},
        {100, -1},
        {200, -1},
        {300, -1},
        {400, -1},
        {500, 4},
        {600, -1},
        {700, -1},
        {800, -1},
        {900, -1},
        {1000, 4}}},
      {"a quiet site fills its bucket again",
       {{0, 0},
        {0, 0},
        {0, 0},
        {0, 0},
        {0, 0},
        {0, -1},
        {10000, 1},
        {10000, 0},
        {10000, 0},
        {10000, 0},
        {10000, 0},
        {10000, -1}}},
  };
  for (const Case& c : cases) {
    SiteLimit limit;
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      uint64_t held = 99;
      const bool written = limit.Admit("src/a.cpp", 10, c.arrivals[i].at_ms, 0, &held);
      EXPECT_EQ(written, c.arrivals[i].told >= 0) << c.name << ", arrival " << i;
      if (written) {
        EXPECT_EQ(held, static_cast<uint64_t>(c.arrivals[i].told)) << c.name << ", arrival " << i;
      }
    }
  }
}

TEST(SiteLimit, EachSiteHasItsOwnBucketWhateverItsLinesSay) {
  SiteLimit limit;
  for (int i = 0; i < 100; ++i) limit.Admit("/x/flood.cpp", 10, 0);
  // Another line of the same file and the same line of another file are other sites; the same file
  // by another path is the same site.
  EXPECT_TRUE(limit.Admit("/x/flood.cpp", 11, 0));
  EXPECT_TRUE(limit.Admit("/x/quiet.cpp", 10, 0));
  EXPECT_FALSE(limit.Admit("other/path/flood.cpp", 10, 0));
  EXPECT_FALSE(limit.Admit("flood.cpp", 10, 0));
}

TEST(SiteLimit, FlushTellsEachSiteThatHeldLinesBackOnce) {
  SiteLimit limit;
  for (int i = 0; i < 7; ++i) limit.Admit("a.cpp", 1, 0, 3);   // 2 held back
  for (int i = 0; i < 5; ++i) limit.Admit("b.cpp", 2, 0, 4);   // none held back
  for (int i = 0; i < 12; ++i) limit.Admit("c.cpp", 3, 0, 5);  // 7 held back
  std::vector<std::string> told;
  auto collect = [&told](const char* site, uint32_t route, uint64_t held) {
    told.push_back(std::string(site) + " route " + std::to_string(route) + " held " + std::to_string(held));
  };
  limit.Flush(collect);
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"a.cpp:1 route 3 held 2", "c.cpp:3 route 5 held 7"}));
  told.clear();
  limit.Flush(collect);
  EXPECT_TRUE(told.empty());
  // The flush tells, it does not fill the bucket; after Clear a site starts with a full bucket.
  EXPECT_FALSE(limit.Admit("a.cpp", 1, 0));
  limit.Clear();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limit.Admit("a.cpp", 1, 0));
  EXPECT_FALSE(limit.Admit("a.cpp", 1, 0));
}

TEST(SiteLimit, SitesBeyondTheTableShareItsLastEntry) {
  SiteLimit limit;
  const int sites = static_cast<int>(SiteLimit::kSites) + 200;
  int written = 0;
  for (int line = 0; line < sites; ++line) written += limit.Admit("many.cpp", line, 0) ? 1 : 0;
  // Every site the table holds writes its first line; the ones beyond it share one bucket.
  EXPECT_EQ(written, static_cast<int>(SiteLimit::kSites - 1 + SiteLimit::kBurst));
  std::vector<std::string> told;
  limit.Flush([&told](const char* site, uint32_t, uint64_t held) {
    told.push_back(std::string(site) + " " + std::to_string(held));
  });
  EXPECT_EQ(told, std::vector<std::string>{"other sites " + std::to_string(sites - written)});
}

// All sites share one byte budget: many sites that each keep within their own bucket still write
// no more than the budget's burst, then its rate, and what it refuses is held back at each site.
TEST(SiteLimit, SitesShareOneByteBudgetAndWhatItRefusesIsHeldBackAtItsSite) {
  constexpr size_t kCost = 1024;
  constexpr int64_t kBurstLines = SiteLimit::kByteBurst / kCost;
  SiteLimit limit;
  // One line on each of many sites at once: the burst of bytes, then nothing.
  int64_t written = 0;
  for (int line = 0; line < 100; ++line) written += limit.Admit("wide.cpp", line, 0, 0, nullptr, kCost);
  EXPECT_EQ(written, kBurstLines);
  // The budget fills at its rate: the time of one line lets one more through, on any site, even one
  // whose own bucket is far from empty.
  const int64_t line_ms = kCost * 1000 / SiteLimit::kBytesPerSecond;
  EXPECT_FALSE(limit.Admit("wide.cpp", 0, line_ms - 1, 0, nullptr, kCost));
  uint64_t held = 0;
  EXPECT_TRUE(limit.Admit("wide.cpp", 99, line_ms, 0, &held, kCost));
  EXPECT_EQ(held, 1u);  // the one line 99 had held back at the start
  EXPECT_FALSE(limit.Admit("other.cpp", 1, line_ms, 0, nullptr, kCost));
  EXPECT_TRUE(limit.Admit("other.cpp", 1, 2 * line_ms, 0, &held, kCost));
  EXPECT_EQ(held, 1u);
  // Every other refused line is told by the flush at the site that refused it.
  uint64_t told = 0;
  limit.Flush([&told](const char*, uint32_t, uint64_t count) { told += count; });
  EXPECT_EQ(told, static_cast<uint64_t>(100 - kBurstLines - 1 + 1));
  // Lines that cost nothing are not counted against it, only against their site.
  EXPECT_TRUE(limit.Admit("free.cpp", 1, 2 * line_ms, 0, nullptr, 0));
}

TEST(SiteLimit, ALineLongerThanTheBudgetIsWrittenWhenItIsFullThenPaidFor) {
  const size_t huge = static_cast<size_t>(SiteLimit::kByteBurst) * 3;
  const int64_t burst_ms = SiteLimit::kByteBurst * 1000 / SiteLimit::kBytesPerSecond;
  SiteLimit limit;
  EXPECT_TRUE(limit.Admit("long.cpp", 1, 0, 0, nullptr, huge));
  // It left a debt of two budgets: nothing more until it is paid and one byte is back.
  EXPECT_FALSE(limit.Admit("short.cpp", 1, 2 * burst_ms, 0, nullptr, 1));
  EXPECT_TRUE(limit.Admit("short.cpp", 1, 2 * burst_ms + 1000, 0, nullptr, 1));
  // A long line waits for a full budget, then goes.
  EXPECT_FALSE(limit.Admit("long.cpp", 1, 3 * burst_ms - 1000, 0, nullptr, huge));
  EXPECT_TRUE(limit.Admit("long.cpp", 1, 3 * burst_ms + 1000, 0, nullptr, huge));
}

// A steady flood on many sites at any rate, for an hour of the limit's time: the bytes written stay
// within the burst and the rate, and every line is written or counted as held back.
TEST(SiteLimit, AnHourOfFloodOnManySitesWritesNoMoreThanTheBudget) {
  for (int per_second : {2, 5, 50, 500}) {
    SCOPED_TRACE(per_second);
    SiteLimit limit;
    constexpr int64_t kHourMs = 3600 * 1000;
    const int64_t step_ms = 1000 / per_second;
    uint64_t bytes = 0, lines = 0, arrivals = 0, told = 0;
    size_t cost = 100;
    for (int64_t now = 0; now < kHourMs; now += step_ms) {
      // Each message fires twelve sites, with lines of growing lengths.
      for (int site = 0; site < 12; ++site, ++arrivals) {
        cost = 100 + (cost * 7 + static_cast<size_t>(site)) % 4000;
        uint64_t held = 0;
        if (!limit.Admit("flood.cpp", site, now, 0, &held, cost)) continue;
        bytes += cost;
        ++lines;
        told += held;
      }
    }
    limit.Flush([&told](const char*, uint32_t, uint64_t count) { told += count; });
    EXPECT_LE(bytes, static_cast<uint64_t>(SiteLimit::kByteBurst + SiteLimit::kBytesPerSecond * 3600 + 4100));
    EXPECT_GT(bytes, static_cast<uint64_t>(SiteLimit::kBytesPerSecond * 3600 / 2));
    EXPECT_EQ(lines + told, arrivals);
  }
}

TEST(SiteLimit, TheNoteNamesTheCount) {
  EXPECT_EQ(SiteLimit::HeldBackNote(1), " \xe2\x80\xa6 1 line like this held back");
  EXPECT_EQ(SiteLimit::HeldBackNote(37), " \xe2\x80\xa6 37 lines like this held back");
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
