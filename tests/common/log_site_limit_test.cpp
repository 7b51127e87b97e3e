// Each log site a peer's message makes fire writes a burst of lines, then a few a second, whatever its
// lines say; the lines it held back are told by its next line and, at KELO_destroy, by a line of their
// own in the callback and the files. The library's other sites stay unlimited.
#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "common/log_site_limit.h"
#include "daily_log.h"
#include "kelo_remote.h"
#include "log_capture.h"
#include "manager/core/kelo_manager_interface.h"
#include "site_limit.h"

namespace {

using logtext::SiteLimit;

// A site of the library's own, and one a peer's message makes fire; each text differs.
void OwnLine(int level, int i) { KELO_LOG_OWN(level, "own line " << i); }
void FloodLine(int level, int i) { KELO_LOG(level, "flood line " << i); }

// Twelve sites that one message makes fire, as a room event does, each line quoting what came.
void MessageLines(const std::string& what) {
  KELO_LOG(kLogInfo, "site 1 got " << what);
  KELO_LOG(kLogInfo, "site 2 got " << what);
  KELO_LOG(kLogInfo, "site 3 got " << what);
  KELO_LOG(kLogWarning, "site 4 got " << what);
  KELO_LOG(kLogWarning, "site 5 got " << what);
  KELO_LOG(kLogWarning, "site 6 got " << what);
  KELO_LOG(kLogError, "site 7 got " << what);
  KELO_LOG(kLogError, "site 8 got " << what);
  KELO_LOG_TAG(kLogKey, LogTag::kEvent, "site 9 got " << what);
  KELO_LOG_TAG(kLogKey, LogTag::kEvent, "site 10 got " << what);
  KELO_LOG_TAG(kLogInfo, LogTag::kEvent, "site 11 got " << what);
  KELO_LOG_TAG(kLogWarning, LogTag::kEvent, "site 12 got " << what);
}

// The bytes of every file in dir.
size_t FolderBytes(const std::string& dir) {
  size_t bytes = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      struct stat st {};
      if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0) bytes += st.st_size;
    }
    closedir(d);
  }
  return bytes;
}

// The number a text holds after `before` ("… 12 lines like this held back": 12), 0 without one.
uint64_t CountAfter(const std::string& text, const std::string& before) {
  const size_t at = text.find(before);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + before.size()));
}

// Lines of the callback that hold piece, in order.
std::vector<std::string> Texts(const LogCapture& capture, const std::string& piece) {
  std::vector<std::string> out;
  for (const LogCapture::Line& line : capture.Matching(piece)) out.push_back(line.text);
  return out;
}

std::string Note(uint64_t held) { return SiteLimit::HeldBackNote(held); }

// The limit's time, moved on by the tests alone: a busy machine that takes long between two lines
// changes nothing.
std::atomic<int64_t> g_now_ms{1000000};
int64_t FakeNowMs() { return g_now_ms.load(); }

class LogSiteLimit : public ::testing::Test {
 protected:
  // Each test starts with full buckets and ends with nothing held.
  LogSiteLimit() {
    SetLogSiteClock(&FakeNowMs);
    FlushLogSites();
  }
  ~LogSiteLimit() override {
    FlushLogSites();
    SetLogSiteClock(nullptr);
  }
  testsupport::ScopedFileLogging files_{3};
  ScopedProcessLogCapture capture_;
};

TEST_F(LogSiteLimit, HeldBackLinesAreToldByTheNextLineAndAtDestroy) {
  for (int i = 0; i < 8; ++i) FloodLine(kLogWarning, i);
  EXPECT_EQ(Texts(capture_, "flood line").size(), SiteLimit::kBurst);
  // Half a second fills the bucket by one line: the next line tells the three held back.
  g_now_ms += 1000 / SiteLimit::kPerSecond;
  FloodLine(kLogWarning, 8);
  for (int i = 9; i < 13; ++i) FloodLine(kLogWarning, i);
  const std::vector<std::string> written = Texts(capture_, "flood line");
  ASSERT_EQ(written.size(), SiteLimit::kBurst + 1);
  EXPECT_EQ(written.back(), "Module[kelo] : flood line 8" + Note(3));
  // The four after it are told when the session ends, in the callback and both files.
  KELO_destroy();
  const std::vector<std::string> told = Texts(capture_, "lines held back at log_site_limit_test.cpp:");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind("Module[kelo] : 4 lines held back at log_site_limit_test.cpp:", 0), 0u) << told[0];
  size_t in_files = 0;
  for (const std::string& line : testsupport::DailyLogLines(files_.dir()))
    in_files += line.find("4 lines held back at log_site_limit_test.cpp:") != std::string::npos;
  EXPECT_EQ(in_files, 1u);
}

TEST_F(LogSiteLimit, OwnLinesPassAndLinesAPeerMakesFireAreLimitedAtEveryLevel) {
  for (int level : {kLogInfo, kLogWarning, kLogError, kLogKey}) {
    SCOPED_TRACE(level);
    FlushLogSites();
    const size_t own = Texts(capture_, "own line").size();
    const size_t flood = Texts(capture_, "flood line").size();
    for (int i = 0; i < 20; ++i) {
      OwnLine(level, i);
      FloodLine(level, i);
    }
    EXPECT_EQ(Texts(capture_, "own line").size() - own, 20u);
    EXPECT_EQ(Texts(capture_, "flood line").size() - flood, SiteLimit::kBurst);
  }
}

// An hour of the limit's time of a peer's messages, each making twelve sites fire: at any rate, what
// reaches the callback and the files together stays within the shared byte budget, and every line
// is written or counted.
TEST_F(LogSiteLimit, AnHourOfMessagesOnManySitesWritesNoMoreThanTheByteBudget) {
  for (int per_second : {2, 50}) {
    SCOPED_TRACE(per_second);
    FlushLogSites();
    const size_t files_before = FolderBytes(files_.dir());
    const size_t first = capture_.Lines().size();
    const int messages = 3600 * per_second;
    for (int i = 0; i < messages; ++i) {
      g_now_ms += 1000 / per_second;
      MessageLines("member-" + std::to_string(i) + std::string(static_cast<size_t>(i % 200), 'x'));
    }
    FlushLogSites();
    const std::vector<LogCapture::Line> lines = capture_.Lines();
    size_t logged = FolderBytes(files_.dir()) - files_before;
    uint64_t accounted = 0;
    for (size_t i = first; i < lines.size(); ++i) {
      const std::string& text = lines[i].text;
      logged += text.size();
      if (text.find(" got member-") != std::string::npos) accounted += 1 + CountAfter(text, " \xe2\x80\xa6 ");
      if (text.find(" held back at log_site_limit_test.cpp:") != std::string::npos)
        accounted += CountAfter(text, " : ");  // "N lines held back at <site>"
    }
    std::cout << per_second << " messages a second: " << logged << " bytes in an hour" << std::endl;
    EXPECT_LE(logged, static_cast<size_t>(SiteLimit::kByteBurst + SiteLimit::kBytesPerSecond * 3600 + 4096));
    EXPECT_EQ(accounted, static_cast<uint64_t>(messages) * 12);
  }
}

TEST_F(LogSiteLimit, MediaLinesAreLimitedByTheSiteTheyName) {
  auto media = [](const std::string& site, int i) {
    const std::string line =
        "W|2026-12-17 08:00:00|MEDIA|" + site + " <Room::event> member " + std::to_string(i) + "\n";
    KeloManagerInterface::MediaLogForwarder(line.c_str(), nullptr);
  };
  for (int i = 0; i < 20; ++i) media("Room.cpp:10", i);
  // Another site of the same file, and the peer-connection library's line of the same name, each
  // on their own.
  media("Room.cpp:11", 0);
  KeloManagerInterface::MediaLogForwarder("E|2026-12-17 08:00:00|RTC|pc.cc:10 <Pc::x> lost\n", nullptr);
  EXPECT_EQ(Texts(capture_, "Room.cpp:10 ").size(), SiteLimit::kBurst);
  EXPECT_EQ(Texts(capture_, "Room.cpp:11 ").size(), 1u);
  EXPECT_EQ(Texts(capture_, "pc.cc:10 ").size(), 1u);
  FlushLogSites();
  const std::vector<std::string> told = Texts(capture_, "held back at Room.cpp:10");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "Module[Engine] : 15 lines held back at Room.cpp:10");
  // Written as the site's lines were: a warning, so in "RunInfo.txt" too.
  EXPECT_EQ(capture_.Matching("held back at Room.cpp:10")[0].level, kLogWarning);
}

}  // namespace
