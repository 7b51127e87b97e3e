#include "common/version_info.h"

#include <cstdio>

#include "common/sdk_logger.h"

// Version texts of the media library and of its peer-connection engine (exported by strova).
extern "C" const char* GetStrovaVersion();
extern "C" const char* GetNodrixVersion();

namespace {

constexpr const char kUnknown[] = "unknown";

int FillField(std::string& field, const char* text, const char* failure_line) {
  field = text ? text : "";
  if (!field.empty()) return 0;
  field = kUnknown;
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, failure_line);
  return -1;
}

}  // namespace

std::string TextBeforeLastBlank(const std::string& text) {
  const std::string::size_type blank = text.rfind(' ');
  return blank == std::string::npos ? text : text.substr(0, blank);
}

VersionInfo& VersionInfo::Instance() {
  std::call_once(g_version_info_owner.once, [] { g_version_info_owner.record.reset(new VersionInfo()); });
  return *g_version_info_owner.record;
}

void VersionInfo::Init() {
  if (SetRtcVersion() != 0) KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "Set RTC version failed");
  if (SetSdkVersion() != 0) KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "Set SDK version failed");
  if (SetSdkCommit() != 0) KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "Set SDK commit failed");
  if (SetSdkTag() != 0) KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "Set SDK tag failed");
  PrintBanner();
}

int VersionInfo::SetRtcVersion() { return SetRtcVersion(GetStrovaVersion(), GetNodrixVersion()); }

int VersionInfo::SetRtcVersion(const char* media_text, const char* engine_text) {
  const std::string media = media_text ? media_text : "";
  const std::string engine = engine_text ? engine_text : "";
  std::lock_guard<std::mutex> lock(mutex_);
  rtc_version_ = media + " && " + engine;
  rtc_commit_ = TextBeforeLastBlank(media) + " && " + TextBeforeLastBlank(engine);
  if (!rtc_version_.empty()) return 0;
  rtc_version_ = kUnknown;
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "Set RTC version failed, data is null");
  return -1;
}

int VersionInfo::SetSdkVersion(const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return FillField(sdk_version_, text, "Set SKD version failed, data is null");
}

int VersionInfo::SetSdkCommit(const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return FillField(sdk_commit_, text, "Set SKD commit failed, data is null");
}

int VersionInfo::SetSdkTag(const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return FillField(sdk_tag_, text, "Set SKD tag failed, data is null");
}

std::string VersionInfo::BannerText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  char buffer[1024];
  std::snprintf(buffer, sizeof(buffer),
                "\r\n"
                "==============    KELO VERSION INFO   =================\r\n"
                "sdk_version     : %s \r\n"
                "sdk_commit      : %s \r\n"
                "sdk_tag         : %s \r\n"
                "rtc_verison     : %s \r\n"
                "rtc_commit      : %s \r\n"
                "sdk_compile_opt : %s \r\n"
                "rtc_compile_opt : %s \r\n"
                "=======================================================",
                sdk_version_.c_str(), sdk_commit_.c_str(), sdk_tag_.c_str(), rtc_version_.c_str(),
                rtc_commit_.c_str(), kUnknown, kUnknown);
  return buffer;
}

void VersionInfo::PrintBanner() { KELO_LOG_TAG_MULTILINE(kLogKey, LogTag::kInit, BannerText()); }

std::string VersionInfo::GetSdkTag() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sdk_tag_;
}
std::string VersionInfo::sdk_version() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sdk_version_;
}
std::string VersionInfo::sdk_commit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sdk_commit_;
}
std::string VersionInfo::rtc_version() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rtc_version_;
}
std::string VersionInfo::rtc_commit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rtc_commit_;
}
