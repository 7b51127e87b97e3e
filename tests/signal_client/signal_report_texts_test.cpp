// The version text of report headers and the level names of events.
#include <gtest/gtest.h>

#include "signal/signal_report_texts.h"

namespace {

// The match starts at the first single digit directly followed by a dot and more digits, so
// "v10.12.3" gives "0.12". Without a digit after the dot, as in "2.", the text comes back whole.
TEST(SignalReportTexts, ReportVersionIsTheFirstDigitDotDigitsMatchOrTheWholeText) {
  const struct {
    const char* version;
    const char* expected;
  } rows[] = {
      {"v2.4.0_r155", "2.4"},
      {"v10.12.3", "0.12"},
      {"3.14159", "3.14159"},
      {"vX", "vX"},
      {"2.", "2."},
      {"release", "release"},
      {"", ""},
      {"x1.2", "1.2"},
  };
  for (const auto& row : rows) EXPECT_EQ(ReportVersionText(row.version), row.expected) << row.version;
}

TEST(SignalReportTexts, EventLevelNamesFallBackToTrace) {
  const char* names[] = {"Trace", "Debug", "Info", "Warn", "Error"};
  for (int level = 0; level < 5; ++level) EXPECT_STREQ(EventLevelName(level), names[level]);
  // Values just outside both ends, -1 and 5, must not index past the names.
  for (int level : {-1, 5, 9}) EXPECT_STREQ(EventLevelName(level), "Trace");
}

}  // namespace
