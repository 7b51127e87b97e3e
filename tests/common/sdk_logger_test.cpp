// The logger against real spdlog files in a temporary folder, read back after each write.
#include "common/sdk_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "kelo_remote.h"
#include "log_capture.h"
#include "log_text.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;
using testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The one file in dir whose name starts with base + "_" (the daily sink adds the date).
std::string DatedFile(const std::string& dir, const std::string& base, const std::string& ext) {
  std::vector<std::string> found;
  if (!fs::exists(dir)) return "";
  const std::regex name(base + "_[0-9]{4}-[0-9]{2}-[0-9]{2}\\." + ext);
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (std::regex_match(entry.path().filename().string(), name)) found.push_back(entry.path().string());
  }
  return found.size() == 1 ? found.front() : "";
}

std::string RunInfoText(const std::string& dir) { return ReadWholeFile(DatedFile(dir, "RunInfo", "txt")); }
std::string DailyText(const std::string& dir) { return ReadWholeFile(DatedFile(dir, "kelo_daily", "txt")); }

// The longest line the callback or a file gets from a log line: 4 KiB of it, then at most
// "… (" + 20 digits + " bytes)".
constexpr size_t kLineBound = 4096 + 32;

// Whether text holds something that is not plain one-line text: a C0 code (line breaks included) or
// DEL, a C1 code (U+0080 to U+009F), U+2028 or U+2029, or a byte that is not well-formed UTF-8.
bool HasRawControl(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    if (bytes[i] < 0x80) {
      if (bytes[i] < 0x20 || bytes[i] == 0x7f) return true;
      ++i;
      continue;
    }
    const size_t length = logtext::detail::Utf8SequenceLength(bytes + i, text.size() - i);
    if (length == 0 || (bytes[i] == 0xc2 && bytes[i + 1] <= 0x9f) ||
        (bytes[i] == 0xe2 && bytes[i + 1] == 0x80 && (bytes[i + 2] == 0xa8 || bytes[i + 2] == 0xa9)))
      return true;
    i += length;
  }
  return false;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', from)) {
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}

std::string Repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class LoggerFiles : public ::testing::Test {
 protected:
  std::string Dir() const { return temp_.path() + "/logs/"; }
  TempDir temp_;
  LogCapture capture_;
};

struct RoutingCase {
  int level;
  bool to_callback;
  int callback_level;
  bool to_runinfo;
  bool to_daily_mode2;
  bool to_daily_mode3;
};

}  // namespace

TEST_F(LoggerFiles, LevelsReachCallbackAndFilesByTable) {
  const RoutingCase cases[] = {
      // level, callback, as, RunInfo, daily in mode 2, daily in mode 3
      {0, false, 0, false, false, true}, {1, true, 1, false, true, true}, {2, true, 2, true, true, true},
      {3, true, 3, true, true, true},    {4, true, 1, true, true, true},
  };
  for (int mode : {2, 3}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    TempDir dir;
    LogCapture capture;
    SdkLogger logger;
    logger.SetLogDir(dir.path() + "/");
    logger.SetLogCallback(&capture, &LogCapture::Callback);
    logger.SetMode(mode);
    for (const RoutingCase& c : cases) logger.Write("marker-level-" + std::to_string(c.level), c.level);
    // A last information line flushes what a debug line left in the buffer.
    logger.Write("closing line", kLogKey);

    const std::string runinfo = RunInfoText(dir.path());
    const std::string daily = DailyText(dir.path());
    for (const RoutingCase& c : cases) {
      SCOPED_TRACE("level " + std::to_string(c.level));
      const std::string marker = "marker-level-" + std::to_string(c.level);
      const auto got = capture.Matching(marker);
      if (c.to_callback) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].level, c.callback_level);
        EXPECT_EQ(got[0].text, marker);
      } else {
        EXPECT_TRUE(got.empty());
      }
      EXPECT_EQ(runinfo.find(marker) != std::string::npos, c.to_runinfo);
      EXPECT_EQ(daily.find(marker) != std::string::npos, mode == 3 ? c.to_daily_mode3 : c.to_daily_mode2);
    }
  }
}

TEST_F(LoggerFiles, LinesFollowTheTwoPatterns) {
  SdkLogger logger;
  logger.SetLogDir(Dir());
  logger.SetMode(2);
  logger.Write("Module[kelo] : key line", kLogKey);
  logger.Write("Module[kelo] : warn line", kLogWarning);
  logger.Write("Module[kelo] : error line", kLogError);

  const std::string pid = std::to_string(getpid());
  const std::string runinfo = RunInfoText(Dir());
  const std::regex runinfo_line(
      "\\[" + pid + " [0-9]+ [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\] Module\\[kelo\\] : key line\n");
  EXPECT_TRUE(std::regex_search(runinfo, runinfo_line)) << runinfo;

  const std::string daily = DailyText(Dir());
  const std::string stamp =
      "\\[" + pid +
      " [0-9]+ [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} [+-][0-9]{2}:[0-9]{2}\\] ";
  for (const auto& [lvl, text] : std::vector<std::pair<std::string, std::string>>{
           {"info", "key line"}, {"warning", "warn line"}, {"error", "error line"}}) {
    const std::regex line(stamp + "\\[" + lvl + "\\] \\[kelo_logger\\] Module\\[kelo\\] : " + text + "\n");
    EXPECT_TRUE(std::regex_search(daily, line)) << lvl << "\n" << daily;
  }
}

TEST_F(LoggerFiles, TextIsAPlainMessageNeverAFormat) {
  SdkLogger logger;
  logger.SetLogDir(Dir());
  logger.SetMode(2);
  const std::string text = "gwid={} {:d} {0} %s %n {";
  logger.Write(text, kLogKey);
  EXPECT_THAT(RunInfoText(Dir()), HasSubstr("] " + text + "\n"));
  EXPECT_THAT(DailyText(Dir()), HasSubstr("] " + text + "\n"));
}

// Every line is one line in the callback and in both files: control characters are escapes and
// broken UTF-8 is U+FFFD; only the multi-line path keeps line breaks and tabs of the library's own
// texts, and escapes everything else alike.
TEST_F(LoggerFiles, LinesAreEscapedAndOnlyTheMultiLinePathKeepsBreaks) {
  struct Case {
    std::string text;
    std::string line;        // as Write gives it
    std::string multi_line;  // as WriteMultiLine gives it
  };
  const std::vector<Case> cases = {
      {"plain Z\xc3\xbcrich \\ \"q\"", "plain Z\xc3\xbcrich \\ \"q\"", "plain Z\xc3\xbcrich \\ \"q\""},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td", "a\nb\r\nc\td"},
      {"x\x1b[31mred\x7f\x01", "x\\x1b[31mred\\x7f\\x01", "x\\x1b[31mred\\x7f\\x01"},
      {"bad\xff\xc3(\n", "bad\xef\xbf\xbd\xef\xbf\xbd(\\n", "bad\xef\xbf\xbd\xef\xbf\xbd(\n"},
  };
  SdkLogger logger;
  logger.SetLogDir(Dir());
  logger.SetLogCallback(&capture_, &LogCapture::Callback);
  logger.SetMode(1);
  for (const Case& c : cases) {
    logger.Write(c.text, kLogWarning);
    logger.WriteMultiLine(c.text, kLogWarning);
  }
  const auto lines = capture_.Lines();
  ASSERT_EQ(lines.size(), cases.size() * 2);
  const std::string file = RunInfoText(Dir());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[2 * i].text, cases[i].line) << i;
    EXPECT_EQ(lines[2 * i + 1].text, cases[i].multi_line) << i;
    EXPECT_THAT(file, HasSubstr("] " + cases[i].line + "\n")) << i;
  }
}

// Whatever a site quoted, every path into the callback and the files masks secrets (also in JSON
// that does not parse) and bounds the line, the media library's routed lines included.
TEST_F(LoggerFiles, EveryPathMasksSecretsAndBoundsTheLine) {
  SdkLogger logger;
  logger.SetLogDir(Dir());
  logger.SetLogCallback(&capture_, &LogCapture::Callback);
  logger.SetMode(1);
  const std::string huge = "answer:" + std::string(1024 * 1024, 'x');
  const std::string texts[] = {
      "reply:{\"roomId\":\"r1\",\"code\":0,\"lumoData\":\"SIGSECRET-1",
      "sdp:v=0\r\na=ice-pwd:PWDSECRET\r\nm=video 9",
      huge,
  };
  for (const std::string& text : texts) {
    logger.Write(text, kLogWarning);
    logger.WriteMultiLine(text, kLogWarning);
    logger.WriteRouted(text.c_str(), kLogWarning, SdkLogger::FileLevel::kWarn, SdkLogger::FileLevel::kNone);
  }
  const auto lines = capture_.Lines();
  ASSERT_EQ(lines.size(), 9u);
  for (const auto& line : lines) {
    EXPECT_LE(line.text.size(), kLineBound);
    EXPECT_THAT(line.text, Not(HasSubstr("SECRET")));
  }
  EXPECT_THAT(lines[0].text, HasSubstr("\"lumoData\":\"******"));
  EXPECT_THAT(lines[5].text, HasSubstr("a=ice-pwd:******\\r\\n"));
  EXPECT_THAT(lines[6].text, HasSubstr("\xe2\x80\xa6 (" + std::to_string(huge.size()) + " bytes)"));
  const std::string file = RunInfoText(Dir());
  EXPECT_THAT(file, Not(HasSubstr("SECRET")));
  EXPECT_LE(file.size(), 9u * (kLineBound + 64u));
}

// Whatever a line holds, each path gives lines of at most kLineBound bytes with no raw control code
// in the callback and in both files, and the secret in a cut line stays masked.
TEST_F(LoggerFiles, HostileLinesStayWithinTheBoundEverywhere) {
  const std::string prefix = "Module[kelo] : ";
  const std::string url = "https://sched.example/v1/dispatch?token=URLSECRET&gwid=" + std::string(16384, 'g');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"2 KiB of 0x01", std::string(2048, '\x01')},
      {"64 KiB of text", std::string(65536, 't')},
      {"C1 codes", Repeated("\xc2\x9b[31m\xc2\x85", 1500)},
      {"line and paragraph separators", Repeated("\xe2\x80\xa8\xe2\x80\xa9", 1500)},
      {"broken UTF-8", Repeated("\xff\xc3(\xe2\x9c", 2000)},
      {"16 KiB scheduling URL", "get signlling url:" + url},
      {"64 KiB version of controls",
       "GetVersion, Failed to parse the tag version, , version=" + Repeated("v\x1b[2J\x7f", 16384)},
      {"lines of a multi-line text", "first\n" + std::string(8192, '\x02') + "\n" + std::string(5000, 'z')},
  };
  SdkLogger logger;
  logger.SetLogDir(Dir());
  logger.SetLogCallback(&capture_, &LogCapture::Callback);
  logger.SetMode(2);
  for (const auto& [name, text] : cases) {
    const std::string line = prefix + name + ": " + text;
    logger.Write(line, kLogWarning);
    logger.WriteMultiLine(line, kLogWarning);
    logger.WriteRouted(line.c_str(), kLogWarning, SdkLogger::FileLevel::kWarn, SdkLogger::FileLevel::kWarn);
  }
  const auto lines = capture_.Lines();
  ASSERT_EQ(lines.size(), cases.size() * 3);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i / 3].first) + ", path " + std::to_string(i % 3));
    EXPECT_THAT(lines[i].text, Not(HasSubstr("URLSECRET")));
    for (const std::string& line : SplitLines(lines[i].text)) {
      EXPECT_LE(line.size(), kLineBound);
      EXPECT_FALSE(HasRawControl(line));
    }
  }
  for (const std::string& file : {RunInfoText(Dir()), DailyText(Dir())}) {
    EXPECT_THAT(file, Not(HasSubstr("URLSECRET")));
    size_t quoted = 0;
    for (const std::string& line : SplitLines(file)) {
      EXPECT_FALSE(HasRawControl(line));
      // A line of a file is the pattern's stamp and the line; the next lines of a multi-line text
      // are lines of their own.
      size_t start = line.find(prefix);
      if (start == std::string::npos) {
        start = 0;
      } else {
        ++quoted;
      }
      EXPECT_LE(line.size() - start, kLineBound) << line.substr(start, 80);
    }
    EXPECT_EQ(quoted, cases.size() * 3);
  }
}

// A line the application has seen also reaches the files when another thread releases them
// between the callback and the write (here the callback itself releases them).
TEST_F(LoggerFiles, LineSeenByTheCallbackReachesTheFilesWhenTheyAreReleasedMeanwhile) {
  SdkLogger logger;
  logger.SetLogDir(Dir());
  logger.SetMode(2);
  struct Releaser {
    SdkLogger* logger;
    static void Callback(void* self, const char*, int32_t) {
      static_cast<Releaser*>(self)->logger->ReleaseLoggers(true);
    }
  } releaser{&logger};
  logger.SetLogCallback(&releaser, &Releaser::Callback);
  logger.Write("Module[kelo] : last line before release", kLogKey);
  logger.SetLogCallback(nullptr, nullptr);
  EXPECT_THAT(RunInfoText(Dir()), HasSubstr("] Module[kelo] : last line before release\n"));
  EXPECT_THAT(DailyText(Dir()), HasSubstr("] Module[kelo] : last line before release\n"));
}

TEST_F(LoggerFiles, RunInfoPathIsFixedByTheFirstSetModeAndModeZeroKeepsLoggers) {
  TempDir other;
  SdkLogger logger;
  logger.SetLogDir(Dir());
  logger.SetMode(1);
  logger.Write("first runinfo line", kLogError);
  EXPECT_EQ(DatedFile(Dir(), "kelo_daily", "txt"), "");  // mode 1 has no daily logger

  // The configured output folder arrives later: only the logger created now follows it.
  const std::string later_dir = other.path() + "/out/";
  logger.SetLogDir(later_dir);
  logger.SetMode(2);
  logger.Write("second line", kLogError);
  EXPECT_THAT(RunInfoText(Dir()), HasSubstr("first runinfo line"));
  EXPECT_THAT(RunInfoText(Dir()), HasSubstr("second line"));
  EXPECT_EQ(DatedFile(later_dir, "RunInfo", "txt"), "");
  EXPECT_THAT(DailyText(later_dir), HasSubstr("second line"));
  EXPECT_EQ(DatedFile(Dir(), "kelo_daily", "txt"), "");

  // Mode 0 silences both files but keeps the loggers and their paths.
  logger.SetMode(0);
  logger.Write("silenced line", kLogError);
  logger.SetMode(2);
  logger.Write("back line", kLogError);
  EXPECT_THAT(RunInfoText(Dir()), Not(HasSubstr("silenced line")));
  EXPECT_THAT(DailyText(later_dir), Not(HasSubstr("silenced line")));
  EXPECT_THAT(RunInfoText(Dir()), HasSubstr("back line"));
  EXPECT_THAT(DailyText(later_dir), HasSubstr("back line"));
}

TEST_F(LoggerFiles, LogDirIsAPrefixWithoutSeparator) {
  SdkLogger logger;
  logger.SetLogDir(temp_.path() + "/pre_");
  logger.SetMode(2);
  logger.Write("prefixed", kLogKey);
  EXPECT_THAT(ReadWholeFile(DatedFile(temp_.path(), "pre_RunInfo", "txt")), HasSubstr("prefixed"));
  EXPECT_THAT(ReadWholeFile(DatedFile(temp_.path(), "pre_kelo_daily", "txt")), HasSubstr("prefixed"));
}

TEST_F(LoggerFiles, ExistingFileIsAppendedNotTruncated) {
  {
    SdkLogger logger;
    logger.SetLogDir(Dir());
    logger.SetMode(1);
    logger.Write("from the first run", kLogKey);
  }
  SdkLogger logger;
  logger.SetLogDir(Dir());
  logger.SetMode(1);
  logger.Write("from the second run", kLogKey);
  const std::string text = RunInfoText(Dir());
  EXPECT_THAT(text, HasSubstr("from the first run"));
  EXPECT_THAT(text, HasSubstr("from the second run"));
}

TEST_F(LoggerFiles, UnwritableFolderLeavesFileLoggingOffWithOneStderrLine) {
  // Root can write anywhere, but nothing can create a folder beneath a regular file.
  const std::string blocker = temp_.File("regular_file");
  ASSERT_TRUE(testsupport::WriteWholeFile(blocker, "x"));
  SdkLogger logger;
  logger.SetLogDir(blocker + "/logs/");
  logger.SetLogCallback(&capture_, &LogCapture::Callback);

  ::testing::internal::CaptureStderr();
  logger.SetMode(2);
  logger.SetMode(1);  // the same failing path again: no second line
  logger.Write("still reaches the callback", kLogError);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(logger.log_mode(), 0);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_THAT(err, HasSubstr(blocker + "/logs/RunInfo.txt"));
  EXPECT_EQ(capture_.Matching("still reaches the callback").size(), 1u);

  // A writable folder afterwards works.
  logger.SetLogDir(Dir());
  logger.SetMode(2);
  EXPECT_EQ(logger.log_mode(), 2);
  logger.Write("after recovery", kLogKey);
  EXPECT_THAT(RunInfoText(Dir()), HasSubstr("after recovery"));
}

namespace {

// Counts how often a log statement formats it.
struct FormatCounter {
  int* count;
};
std::ostream& operator<<(std::ostream& os, const FormatCounter& c) {
  ++*c.count;
  return os << "counted";
}

}  // namespace

TEST(LoggerActive, NothingIsFormattedWithoutCallbackOrFiles) {
  SdkLogger& logger = SdkLogger::Instance();
  ASSERT_EQ(logger.log_mode(), 0);
  ASSERT_EQ(logger.log_callback(), nullptr);
  int formatted = 0;
  KELO_LOG(kLogError, "value " << FormatCounter{&formatted});
  KELO_LOG_TAG(kLogKey, LogTag::kInit, FormatCounter{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_FALSE(logger.Active());

  {
    ScopedProcessLogCapture capture;
    EXPECT_TRUE(logger.Active());
    KELO_LOG(kLogError, "value " << FormatCounter{&formatted});
    KELO_LOG_TAG(kLogKey, LogTag::kInit, FormatCounter{&formatted});
    EXPECT_EQ(formatted, 2);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Module[kelo] : value counted");
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[1].text, "Module[Init] : counted");
    EXPECT_EQ(lines[1].level, 1);
  }
  EXPECT_FALSE(logger.Active());
}

TEST(LoggerTags, PrefixesUseTheFixedTagTable) {
  const std::vector<std::pair<LogTag, std::string>> table = {
      {LogTag::kInit, "Init"},     {LogTag::kSignal, "Signal"},   {LogTag::kCapture, "Capture"},
      {LogTag::kStatus, "Status"}, {LogTag::kConnect, "Connect"}, {LogTag::kDisconnect, "Disconnect"},
      {LogTag::kStor, "Stor"},     {LogTag::kCrash, "Crash"},     {LogTag::kEvent, "Event"},
      {LogTag::kMqtt, "MQTT"},     {LogTag::kEngine, "Engine"},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(table[i].first), i);
    EXPECT_EQ(LogPrefix(table[i].first), "Module[" + table[i].second + "] : ");
  }
  EXPECT_STREQ(kLogPrefix, "Module[kelo] : ");
}

TEST(LoggerSettings, DefaultsOfTheProcessRecord) {
  SdkLogger logger;
  EXPECT_EQ(logger.log_dir(), "logs/");
  EXPECT_EQ(logger.data_transport(), 0);
  EXPECT_EQ(logger.log_mode(), 0);
  EXPECT_FALSE(logger.report_upload());
  EXPECT_EQ(logger.app_id(), 1111);
  EXPECT_EQ(logger.log_callback(), nullptr);
  EXPECT_EQ(&SdkLogger::Instance(), &SdkLogger::Instance());
}

TEST(LoggerPrintf, FormatsWithSourceAndLineAndCutsAt1023) {
  ScopedProcessLogCapture capture;
  LogPrintf(kLogWarning, "file.cpp", 42, "value=%d name=%s", 7, "gw1");
  const std::string long_text(2000, 'x');
  LogPrintf(kLogInfo, "f", 1, "%s", long_text.c_str());
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Module[kelo] : [KeloIOS][file.cpp][42] value=7 name=gw1");
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(lines[1].text, "Module[kelo] : [KeloIOS][f][1] " + std::string(1023, 'x'));
}

TEST(LoggerRegistration, ExportStoresTheCallbackAndLogsToThePreviousOne) {
  LogCapture first;
  LogCapture second;
  // With no callback and files off the registration itself logs nothing.
  EXPECT_EQ(KELO_registerLogCallback(&first, &LogCapture::Callback), 1);
  EXPECT_TRUE(first.Lines().empty());

  EXPECT_EQ(KELO_registerLogCallback(&second, &LogCapture::Callback), 1);
  const auto lines = first.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Module[Init] : [CALL]KELO_registerLogCallback");
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_TRUE(second.Lines().empty());

  KELO_LOG(kLogWarning, "after registration");
  EXPECT_EQ(second.Matching("after registration").size(), 1u);
  EXPECT_TRUE(first.Matching("after registration").empty());

  EXPECT_EQ(KELO_registerLogCallback(nullptr, nullptr), 1);  // a null callback withdraws it
  EXPECT_EQ(second.Matching("[CALL]KELO_registerLogCallback").size(), 1u);
  EXPECT_FALSE(SdkLogger::Instance().Active());
}

// Lines held while a configuration is read: the callback has them at once; written, each reaches
// "RunInfo.txt" at its level (the information line does not) in its order; dropped, no file is made.
// The memory kept is bounded, and the lines after the end go to the files as the mode says.
TEST_F(LoggerFiles, HeldLinesAreWrittenOrDroppedAtTheirEnd) {
  for (const bool write : {true, false}) {
    SCOPED_TRACE(write ? "written" : "dropped");
    TempDir dir;
    LogCapture capture;
    SdkLogger logger;
    logger.SetLogDir(dir.path() + "/");
    logger.SetLogCallback(&capture, &LogCapture::Callback);
    logger.HoldFileLines();
    EXPECT_EQ(logger.log_mode(), 0);
    logger.Write("held info", kLogInfo);
    logger.Write("held warning", kLogWarning);
    logger.WriteRouted("held routed error", 3, SdkLogger::FileLevel::kError, SdkLogger::FileLevel::kNone);
    for (size_t i = 0; i < SdkLogger::kMaxHeldLines + 10; ++i)
      logger.Write("held key " + std::to_string(i), kLogKey);
    EXPECT_EQ(capture.Matching("held").size(), SdkLogger::kMaxHeldLines + 13);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "a file before the end";
    logger.EndHeldFileLines(write);
    logger.Write("after the end", kLogKey);
    if (!write) {
      EXPECT_EQ(logger.log_mode(), 0);
      EXPECT_TRUE(fs::is_empty(dir.path()));
      continue;
    }
    EXPECT_EQ(logger.log_mode(), 1);
    const std::string runinfo = RunInfoText(dir.path());
    EXPECT_THAT(runinfo, Not(HasSubstr("held info")));
    const size_t warning = runinfo.find("held warning");
    const size_t routed = runinfo.find("held routed error");
    const size_t first_key = runinfo.find("held key 0\n");
    ASSERT_NE(warning, std::string::npos);
    ASSERT_NE(routed, std::string::npos);
    ASSERT_NE(first_key, std::string::npos);
    EXPECT_LT(warning, routed);
    EXPECT_LT(routed, first_key);
    // Two held before the key lines: the bound leaves room for kMaxHeldLines - 2 of them.
    const std::string last_kept = "held key " + std::to_string(SdkLogger::kMaxHeldLines - 3) + "\n";
    const std::string first_dropped = "held key " + std::to_string(SdkLogger::kMaxHeldLines - 2) + "\n";
    EXPECT_THAT(runinfo, HasSubstr(last_kept));
    EXPECT_THAT(runinfo, Not(HasSubstr(first_dropped)));
    EXPECT_THAT(runinfo, HasSubstr("after the end"));
  }
}

// Closing the files releases both loggers and puts mode and folder back to their defaults; file
// logging opens them again afterwards, where the folder then says.
TEST_F(LoggerFiles, CloseFilesReleasesBothAndLoggingOpensThemAgain) {
  SdkLogger logger;
  logger.SetLogDir(Dir());
  logger.SetMode(2);
  logger.Write("before close", kLogKey);
  logger.CloseFiles();
  EXPECT_EQ(logger.log_mode(), 0);
  EXPECT_EQ(logger.log_dir(), "logs/");
  const std::string again = temp_.path() + "/again/";
  logger.SetLogDir(again);
  logger.SetMode(2);
  logger.Write("after close", kLogKey);
  EXPECT_THAT(RunInfoText(Dir()), HasSubstr("before close"));
  EXPECT_THAT(RunInfoText(Dir()), Not(HasSubstr("after close")));
  EXPECT_THAT(RunInfoText(again), HasSubstr("after close"));
  EXPECT_THAT(DailyText(again), HasSubstr("after close"));
  logger.ReleaseLoggers(true);
}
