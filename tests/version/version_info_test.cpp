// The version record and its banner as the application's log callback receives them, the build
// constants, and the load-time objects as the library's own code sees them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/process_state.h"
#include "common/build_constants.h"
#include "common/kelo_thread.h"
#include "common/sdk_logger.h"
#include "common/version_info.h"

namespace {

class LogLines {
 public:
  LogLines() { SdkLogger::Instance().SetLogCallback(this, &LogLines::OnLine); }
  ~LogLines() { SdkLogger::Instance().SetLogCallback(nullptr, nullptr); }
  std::vector<std::pair<int, std::string>> lines;

 private:
  static void OnLine(void* user, const char* text, int level) {
    static_cast<LogLines*>(user)->lines.emplace_back(level, text);
  }
};

const char kStrovaText[] = "strova release2.4.0:db38728 2024/11/04-14:27:43";

TEST(VersionInfoTest, InitLogsTheBannerExactly) {
  LogLines log;
  VersionInfo::Instance().Init();
  const std::string title = std::string(14, '=') + "    KELO VERSION INFO   " + std::string(17, '=');
  const std::string expected = std::string("Module[Init] : ") + "\r\n" + title + "\r\n" +
                               "sdk_version     : v2.4.0_r155 \r\n"
                               "sdk_commit      : 2106c11f571cae0fc8aacfad5f78a7137f873cea \r\n"
                               "sdk_tag         : tag_controller2.4.0_r154 \r\n"
                               "rtc_verison     : " +
                               kStrovaText + " && " +
                               "nodrix 1.0.0 \r\n"
                               "rtc_commit      : strova release2.4.0:db38728 && nodrix \r\n"
                               "sdk_compile_opt : unknown \r\n"
                               "rtc_compile_opt : unknown \r\n" +
                               std::string(55, '=');
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, 1);  // key information reaches the callback as level 1
  EXPECT_EQ(log.lines[0].second, expected);
  EXPECT_EQ(VersionInfo::Instance().GetSdkTag(), "tag_controller2.4.0_r154");
  EXPECT_EQ(VersionInfo::Instance().sdk_version(), "v2.4.0_r155");
}

TEST(VersionInfoTest, RtcCommitDropsTheLastBlankSeparatedWord) {
  const struct {
    const char* media;
    const char* engine;
    const char* version;
    const char* commit;
  } cases[] = {
      {kStrovaText, "nodrix 1.0.0", "strova release2.4.0:db38728 2024/11/04-14:27:43 && nodrix 1.0.0",
       "strova release2.4.0:db38728 && nodrix"},
      {"strova", "nodrix", "strova && nodrix", "strova && nodrix"},  // no blank: taken whole
      {"a b ", "x", "a b  && x", "a b && x"},                        // cut before the last blank
      {"", nullptr, " && ", " && "},
  };
  for (const auto& c : cases) {
    VersionInfo info;
    EXPECT_EQ(info.SetRtcVersion(c.media, c.engine), 0);
    EXPECT_EQ(info.rtc_version(), c.version);
    EXPECT_EQ(info.rtc_commit(), c.commit);
  }
}

TEST(VersionInfoTest, EmptySettersStoreUnknownAndLogTheirLine) {
  LogLines log;
  VersionInfo info;
  EXPECT_EQ(info.SetSdkVersion(""), -1);
  EXPECT_EQ(info.SetSdkCommit(nullptr), -1);
  EXPECT_EQ(info.SetSdkTag(""), -1);
  EXPECT_EQ(info.sdk_version(), "unknown");
  EXPECT_EQ(info.sdk_commit(), "unknown");
  EXPECT_EQ(info.GetSdkTag(), "unknown");
  const std::vector<std::pair<int, std::string>> expected = {
      {1, "Module[Init] : Set SKD version failed, data is null"},
      {1, "Module[Init] : Set SKD commit failed, data is null"},
      {1, "Module[Init] : Set SKD tag failed, data is null"},
  };
  EXPECT_EQ(log.lines, expected);
  EXPECT_EQ(info.SetSdkTag(), 0);
  EXPECT_EQ(info.GetSdkTag(), kSdkTag);
}

TEST(VersionInfoTest, BannerIsCutAt1023Characters) {
  VersionInfo info;
  info.SetSdkTag(std::string(5000, 't').c_str());
  const std::string banner = info.BannerText();
  EXPECT_EQ(banner.size(), 1023u);
  EXPECT_EQ(banner.rfind("\r\n", 0), 0u);
}

TEST(VersionInfoTest, OneRecordForAllThreads) {
  std::vector<VersionInfo*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &VersionInfo::Instance(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<VersionInfo*>(seen.begin(), seen.end()).size(), 1u);
}

TEST(BuildConstantsTest, Texts) {
  EXPECT_STREQ(kSdkVersion, "v2.4.0_r155");
  EXPECT_STREQ(kSdkTag, "tag_controller2.4.0_r154");
  EXPECT_STREQ(kSdkCommitMarker, "KELO_SDK_COMMIT=2106c11f571cae0fc8aacfad5f78a7137f873cea");
  EXPECT_STREQ(kSdkVersionMarker, "KELO_SDK_VERSION=v2.4.0_r155");
  EXPECT_STREQ(kLocalAudioChannelId, "track_audio0");
  EXPECT_STREQ(kVideoChannelPrefix, "track_video");
}

TEST(LoadTimeObjectsTest, GlobalThreadRunsAndHoldersStartEmpty) {
  ASSERT_NE(g_globle_thread, nullptr);
  std::thread::id worker;
  g_globle_thread->Post([&worker] { worker = std::this_thread::get_id(); }).get();
  EXPECT_NE(worker, std::thread::id());
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(g_manager, nullptr);
  EXPECT_EQ(g_signal_client, nullptr);
  EXPECT_TRUE(g_gw_list_text.empty());
  EXPECT_TRUE(g_gw_info_text.empty());
  EXPECT_TRUE(g_init_mutex.try_lock());
  g_init_mutex.unlock();
}

}  // namespace
