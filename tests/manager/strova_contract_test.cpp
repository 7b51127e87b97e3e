// What the session library relies on of the media library's exports: the port range check, the
// log line format and its withdrawal, and the version text.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "strova_api.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_mutex;
std::vector<std::string> g_lines;

void OnMediaLine(const char* line, void*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.push_back(line);
}

std::vector<std::string> Lines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

bool WaitForLine(const std::string& text) {
  return testsupport::WaitUntil(
      [&] {
        for (const std::string& line : Lines())
          if (line.find(text) != std::string::npos) return true;
        return false;
      },
      10s);
}

TEST(StrovaContract, PortRangeLogFormatAndWithdrawal) {
  MediaRegisterLogFunc(&OnMediaLine, nullptr);
  EXPECT_EQ(RtcSetPortRange(50000, 50100), 0);
  ASSERT_TRUE(WaitForLine("RtcSetPortRange succ, min_port=50000, max_port=50100"));
  EXPECT_EQ(RtcSetPortRange(50000, 50099), -1);
  ASSERT_TRUE(WaitForLine("RtcSetPortRange failed, max_port must > min_port + 100"));
  // level|local time|MEDIA|file:line <function> message
  const std::regex format(
      R"(^(DEBUG|INFO|WARN|ERROR)\|\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\|MEDIA\|[^:|]+:\d+ <\w+> .*)");
  for (const std::string& line : Lines()) {
    if (line.find("RtcSetPortRange") != std::string::npos) {
      EXPECT_TRUE(std::regex_search(line, format)) << line;
    }
  }
  MediaRegisterLogFunc(nullptr, nullptr);
  const size_t before = Lines().size();
  EXPECT_EQ(RtcSetPortRange(50000, 50099), -1);
  std::this_thread::sleep_for(300ms);  // on purpose: time for lines that must not come
  EXPECT_EQ(Lines().size(), before);
}

TEST(StrovaContract, VersionTextHasThreeParts) {
  const char* version = GetStrovaVersion();
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\S+ \S+ \S+)"))) << version;
}

}  // namespace
