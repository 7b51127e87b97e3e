// Clocks, CPU and memory figures against the operating system's own readings, version parsing,
// the host-name test and the configuration-file read.
#include "common/system_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/clock_helpers.h"
#include "common/sdk_logger.h"
#include "log_capture.h"
#include "log_site_clock.h"
#include "temp_dir.h"

using testsupport::TempDir;
using testsupport::WriteWholeFile;

namespace {

// Whole milliseconds of CLOCK_MONOTONIC, with the nanosecond remainder cut off: 12 s and 3,999,999
// ns give 12003.
int64_t ClockMonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Both counts are running totals in clock ticks, so only the difference between two readings means
// anything. The system total sums the time of all CPUs.
struct CpuTicks {
  uint64_t process = 0;
  uint64_t system = 0;
};

// The test's own reading of /proc, independent of the code under test.
CpuTicks ReadCpuTicks() {
  CpuTicks t;
  std::ifstream self("/proc/self/stat");
  std::string line;
  std::getline(self, line);
  // The command name in field 2 may itself hold spaces or parentheses, so the line is cut at its
  // last ')'. Adding 2 skips that bracket and the space, which makes field 3 the first one read.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string f;
  for (int i = 3; i <= 15; ++i) {
    fields >> f;
    // Fields 14 and 15 are the user and kernel time of the process. The fields before them must
    // still be read to reach these two, and not all of them are numbers.
    if (i == 14 || i == 15) t.process += std::stoull(f);
  }
  std::ifstream stat("/proc/stat");
  std::string cpu;
  stat >> cpu;
  // The eight values run from user to steal time. The guest columns after them are left out
  // because the kernel already counts guest time within user and nice.
  for (int i = 0; i < 8; ++i) {
    uint64_t v = 0;
    stat >> v;
    t.system += v;
  }
  return t;
}

double MeminfoUsedPercent() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  double total = 0;
  double available = 0;
  // The loop stops at the first line that does not fit key, number and unit, such as a huge-page
  // count without a unit. MemTotal and MemAvailable stand near the top, so both have been read by
  // then.
  while (in >> key >> value >> unit) {
    if (key == "MemTotal:") total = static_cast<double>(value);
    if (key == "MemAvailable:") available = static_cast<double>(value);
  }
  // Both figures are in the same unit, so it cancels out: 8000 in total and 3000 available give
  // 62.5.
  return (1.0 - available / total) * 100.0;
}

}  // namespace

TEST(SteadyClock, MillisecondsOfTheMonotonicClock) {
  // The four readings are taken in this order so that each bounds the next. Equality has to be
  // allowed, since several calls can fall within the same millisecond.
  const int64_t before = ClockMonotonicMs();
  const int64_t a = GetSteadyTimeMs();
  const int64_t b = SteadyClockMs();
  const int64_t after = ClockMonotonicMs();
  EXPECT_LE(before, a);
  EXPECT_LE(a, b);
  EXPECT_LE(b, after);
  // Read after b, so cutting it down to milliseconds can give the same value or a later one, but
  // not an earlier one.
  const int64_t ns = MonotonicNowNs();
  EXPECT_GE(ns / 1000000, b);
}

TEST(MemoryUsage, FormulaRoundsToTwoDecimals) {
  const uint64_t gib = 1024ull * 1024 * 1024;
  EXPECT_FLOAT_EQ(MemoryUsageFromTotals(8 * gib, 3 * gib), 62.5f);
  // The second argument is the part not in use: (3 - 1) / 3 is 66.666..., which rounds to 66.67.
  EXPECT_FLOAT_EQ(MemoryUsageFromTotals(3, 1), 66.67f);
  EXPECT_FLOAT_EQ(MemoryUsageFromTotals(100, 100), 0.0f);
  // A total of zero must give 0 and not the NaN of a division by zero.
  EXPECT_FLOAT_EQ(MemoryUsageFromTotals(0, 0), 0.0f);
}

TEST(MemoryUsage, AgreesWithProcMeminfoReadAroundTheCall) {
  const double before = MeminfoUsedPercent();
  const float got = GetMemoryUsage();
  const double after = MeminfoUsedPercent();
  // Memory use can move between the three readings, so the figure may lie up to 0.2 percentage
  // points outside the range of the outer two.
  EXPECT_GE(got, std::min(before, after) - 0.2);
  EXPECT_LE(got, std::max(before, after) + 0.2);
  // Two decimals at most.
  EXPECT_NEAR(got * 100.0, std::round(got * 100.0), 1e-2);
}

TEST(CpuUsage, ZeroWhenTheSystemTimeDidNotAdvance) {
  EXPECT_EQ(CpuUsageFromDeltas(5, 0), 0.0f);
  EXPECT_EQ(CpuUsageFromDeltas(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(CpuUsageFromDeltas(25, 100), 25.0f);
}

TEST(CpuUsage, BusyThreadShareMatchesProcReadAroundTheCalls) {
  // The test reads /proc right before and after each call, so the figure the call computes lies
  // between the bounds those readings allow, however loaded the machine is.
  const CpuTicks pre = ReadCpuTicks();
  GetCpuUsage();  // moves the baseline to now
  const CpuTicks start = ReadCpuTicks();

  std::atomic<bool> run{true};
  std::thread busy([&] {
    // The volatile counter keeps the compiler from dropping the work, so the thread really uses
    // CPU time during the sleep.
    volatile uint64_t x = 0;
    while (run.load(std::memory_order_relaxed)) x = x + 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // on purpose: the period measured
  run = false;
  busy.join();

  const CpuTicks before = ReadCpuTicks();
  const float got = GetCpuUsage();
  const CpuTicks after = ReadCpuTicks();

  // The least process time the call can have seen, over the most system time. With 90 ticks
  // between the inner readings and 400 between the outer ones, the share is at least 22.5.
  const double low = 100.0 * static_cast<double>(before.process - start.process) /
                     static_cast<double>(after.system - pre.system);
  // The reverse: the most process time over the least system time. The floor of 1 avoids a
  // division by zero if the system total did not advance.
  const double high = 100.0 * static_cast<double>(after.process - pre.process) /
                      static_cast<double>(std::max<uint64_t>(1, before.system - start.system));
  EXPECT_GE(got, low * 0.99) << "low " << low << " high " << high;
  EXPECT_LE(got, high * 1.01) << "low " << low << " high " << high;
  EXPECT_GT(got, 0.0f);
}

TEST(GetVersion, GenerationFromTheVersionText) {
  // The generation follows major and minor number: 2.2 gives 1, 2.3 gives 2, 2.4 gives 3, and
  // other well-formed versions give 0. The expected lines also fix how the release number is
  // split: one character after it is left out of the log, and without an extra one the last digit
  // takes that place. So "r155" is logged as r15, "r155 " as r155, and "r1" fails because no digit
  // would remain.
  struct Case {
    std::string text;
    int32_t generation;
    std::string log;  // the line logged, without the prefix
    int level;
  };
  const Case cases[] = {
      {"v2.2.7_r10x", 1, "GetVersion :2.2.7 r10", 1},
      {"v2.3.0_r100", 2, "GetVersion :2.3.0 r10", 1},
      {"v2.4.0_r155", 3, "GetVersion :2.4.0 r15", 1},
      {"v2.5.0_r155", 0, "GetVersion :2.5.0 r15", 1},
      {"v3.4.0_r155", 0, "GetVersion :3.4.0 r15", 1},
      {"2.4.0", 0, "GetVersion, Failed to parse the tag version, , version=2.4.0", 2},
      {"v2.4.0_r155 ", 3, "GetVersion :2.4.0 r155", 1},
      {"v2.4.0_r1", 0, "GetVersion, Failed to parse the tag version, , version=v2.4.0_r1", 2},
      {"v2.4.0_r155\n", 0, "GetVersion, Failed to parse the tag version, , version=v2.4.0_r155\\n", 2},
      {"v2.4.0_r155xy", 0, "GetVersion, Failed to parse the tag version, , version=v2.4.0_r155xy", 2},
      {"v2.99999999999.0_r155", 0,
       "GetVersion, Failed to parse the tag version, , version=v2.99999999999.0_r155", 2},
      {"", 0, "GetVersion, Failed to parse the tag version, , version=", 2},
      {"v2.4.0_r155\xc2\x85\xe2\x80\xa8", 0,
       "GetVersion, Failed to parse the tag version, , version=v2.4.0_r155\\u0085\\u2028", 2},
  };
  // What each text logs, not how often: none of the lines is held back.
  testsupport::ScopedUnlimitedLogSites unlimited;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture for each case, so the single line expected below can only come from this call.
    ScopedProcessLogCapture capture;
    EXPECT_EQ(GetVersion(c.text), c.generation);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Module[kelo] : " + c.log);
    EXPECT_EQ(lines[0].level, c.level);
  }
}

// A megabyte of digits where the numbers go, or a well-formed version padded with leading zeros to
// that length: no version, and the process goes on reading the next one.
TEST(GetVersion, TextsOfAMegabyteAreNoVersion) {
  const std::string digits(1 << 20, '9');
  const std::string zeros(1 << 20, '0');
  // The third and fourth texts would have ordinary values if their zeros were skipped, so they
  // show that length alone is enough to refuse a version.
  const std::string texts[] = {"v" + digits + ".4.0_r155", "v2.4.0_r" + digits, "v2.4.0_r" + zeros + "155",
                               "v2.4." + zeros + "_r155", digits};
  testsupport::ScopedUnlimitedLogSites unlimited;  // each text's line, however long
  for (const std::string& text : texts) {
    ScopedProcessLogCapture capture;
    EXPECT_EQ(GetVersion(text), 0);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the long remainder is not compared.
    EXPECT_EQ(
        lines[0].text.rfind("Module[kelo] : GetVersion, Failed to parse the tag version, , version=", 0), 0u);
    EXPECT_EQ(lines[0].level, 2);
  }
  EXPECT_EQ(GetVersion("v2.4.0_r155"), 3);
}

// A gateway's version of any length and content gives one line of at most 4 KiB and its tail.
TEST(GetVersion, ALongVersionGivesOneBoundedLine) {
  const std::string version = "v2.4.0_r155" + std::string(65536, '\x01');
  ScopedProcessLogCapture capture;
  EXPECT_EQ(GetVersion(version), 0);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string head =
      "Module[kelo] : GetVersion, Failed to parse the tag version, , version=v2.4.0_r155";
  // The size in the tail is that of the whole line before escaping and cutting, prefix included:
  // 81 bytes of head and 65536 of control codes give 65617.
  const std::string tail = "\xe2\x80\xa6 (" + std::to_string(head.size() + 65536) + " bytes)";
  // The four extra characters are the first control byte in its escaped form.
  EXPECT_EQ(lines[0].text.substr(0, head.size() + 4), head + "\\x01");
  EXPECT_LE(lines[0].text.size(), 4096u + tail.size());
  EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - tail.size()), tail);
  EXPECT_EQ(lines[0].text.find('\x01'), std::string::npos);
}

// A name passes when it ends in one of the suffixes, and the bare suffix counts too. A trailing
// dot changes the ending, so that name is refused.
TEST(HostName, AllowedOnlyWithAServiceSuffix) {
  const std::string a = kAllowedHostSuffixes[0];
  const std::string b = kAllowedHostSuffixes[1];
  EXPECT_TRUE(IsAllowedHostName(a));
  EXPECT_TRUE(IsAllowedHostName("mqtt." + a));
  EXPECT_TRUE(IsAllowedHostName("x" + b));  // no dot required before the suffix
  EXPECT_FALSE(IsAllowedHostName(""));
  EXPECT_FALSE(IsAllowedHostName(a.substr(1)));  // shorter than the suffix
  EXPECT_FALSE(IsAllowedHostName(a + "."));
  std::string upper = a;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  EXPECT_FALSE(IsAllowedHostName(upper));  // case-sensitive
  EXPECT_FALSE(IsAllowedHostName("127.0.0.1"));
}

// Carriage returns go along with the line feeds, and a last line without a break is still read.
// Spaces within a line stay.
TEST(ReadFileText, JoinsLinesWithoutBreaks) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {"{\n\"a\": 1\n}\n", "{\"a\": 1}"},
      {"{\r\n\"a\": 1\r\n}\r\n", "{\"a\": 1}"},
      {"{\n\"a\": 1\n}", "{\"a\": 1}"},
      {"", ""},
  };
  SdkLogger logger;
  for (const Case& c : cases) {
    // Each case writes to the same path, so the content of the case before must be fully replaced.
    const std::string path = dir.File("config.json");
    ASSERT_TRUE(WriteWholeFile(path, c.content));
    EXPECT_EQ(logger.ReadFileText(path), c.expected);
  }
}

// A missing file and an empty one both give empty text; the logged line is what tells them apart.
TEST(ReadFileText, MissingFileLogsAndGivesEmptyText) {
  TempDir dir;
  // Declared before the logger, so it is destroyed after it and the logger's callback pointer
  // stays valid for the logger's whole life.
  LogCapture capture;
  SdkLogger logger;
  logger.SetLogCallback(&capture, &LogCapture::Callback);
  const std::string path = dir.File("absent.json");
  EXPECT_EQ(logger.ReadFileText(path), "");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The path follows the message directly, with no separator between them.
  EXPECT_EQ(lines[0].text, "Module[Init] : open file failed" + path);
  EXPECT_EQ(lines[0].level, 1);  // key information reaches the callback as 1
}
