#pragma once
// The version record: the SDK's own version texts and those of the media library, filled at
// initialisation and printed as a banner into the log.
#include <memory>
#include <mutex>
#include <string>

#include "common/build_constants.h"

class VersionInfo {
 public:
  // The process-wide record, created by the first call (from any thread) exactly once and
  // destroyed when the library is unloaded.
  static VersionInfo& Instance();

  VersionInfo() = default;
  VersionInfo(const VersionInfo&) = delete;
  VersionInfo& operator=(const VersionInfo&) = delete;

  // Fills all five fields (media library texts, SDK version, commit, tag) and logs the banner.
  // A setter that fails logs its line and the initialisation goes on.
  void Init();

  // Each fills its field(s) and returns 0, or stores "unknown", logs
  // "Set ... failed, data is null" and returns -1 when the field would be empty.
  // rtc_version = media + " && " + engine; rtc_commit = the same with each text cut before its
  // last blank. Without arguments the texts come from GetStrovaVersion and GetNodrixVersion.
  int SetRtcVersion();
  int SetRtcVersion(const char* media_text, const char* engine_text);
  int SetSdkVersion(const char* text = kSdkVersion);
  int SetSdkCommit(const char* text = kSdkCommit);
  int SetSdkTag(const char* text = kSdkTag);

  // Formats the banner (cut at 1023 characters) and logs it (tag Init, key information).
  void PrintBanner();
  // The banner text as PrintBanner logs it.
  std::string BannerText() const;

  std::string GetSdkTag() const;
  std::string sdk_version() const;
  std::string sdk_commit() const;
  std::string rtc_version() const;
  std::string rtc_commit() const;

 private:
  mutable std::mutex mutex_;
  std::string sdk_tag_;
  std::string sdk_version_;
  std::string sdk_commit_;
  std::string rtc_version_;
  std::string rtc_commit_;
};

// Owner of the process-wide record: empty at load, filled by the first VersionInfo::Instance().
// It is one of the load-time objects (sdk/api/process_state.cpp), built in their fixed order.
struct VersionInfoOwner {
  std::once_flag once;
  std::unique_ptr<VersionInfo> record;
};
extern VersionInfoOwner g_version_info_owner;

// The text before its last blank; the whole text when it has no blank.
std::string TextBeforeLastBlank(const std::string& text);
