#include "common/log_site_limit.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "log_line.h"
#include "site_limit.h"

namespace {

logtext::SiteLimit& Sites() {
  // Never destroyed: lines may still come while the library is unloaded.
  static auto* sites = new logtext::SiteLimit;
  return *sites;
}

std::atomic<LogSiteClock> g_clock{nullptr};

thread_local bool t_own_pace = false;

int64_t NowMs() {
  if (const LogSiteClock clock = g_clock.load(std::memory_order_relaxed)) return clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Where a site's lines go, kept with the site for its line at the flush: a level of
// SdkLogger::Write, or (kRouted set) the three levels of SdkLogger::WriteRouted.
constexpr uint32_t kRouted = 1u << 31;

uint32_t RouteOf(int32_t callback_level, SdkLogger::FileLevel runinfo, SdkLogger::FileLevel daily) {
  return kRouted | (static_cast<uint32_t>(callback_level) & 0xff) | (static_cast<uint32_t>(runinfo) << 8) |
         (static_cast<uint32_t>(daily) << 16);
}

// Appends the note of the lines held back; a line so long that the sink would cut the note off is
// made safe and cut before it (escaping again at the sink changes nothing, and the line then fits).
void AppendHeldBack(std::string& text, uint64_t held) {
  if (held == 0) return;
  const std::string note = logtext::SiteLimit::HeldBackNote(held);
  if (text.size() + note.size() > logtext::kLogLineLimit)
    text = logtext::SafeLogLine(text, logtext::kLogLineLimit - note.size() - logtext::kLogTailLimit);
  text += note;
}

// What a line of `size` bytes routed by `route` costs in the shared byte budget: its copy in the
// callback, and in each file the log mode opens and its level reaches, with the time, thread and
// level that file writes before it. None: a line that reaches nothing is not counted.
constexpr size_t kRunInfoPrefixBytes = 40;
constexpr size_t kDailyPrefixBytes = 96;

size_t LineCost(uint32_t route, size_t size) {
  using Level = SdkLogger::FileLevel;
  const int32_t mode = SdkLogger::Instance().log_mode();
  int32_t callback_level;
  Level runinfo;
  Level daily;
  if (route & kRouted) {
    callback_level = static_cast<int32_t>(route & 0xff);
    runinfo = static_cast<Level>((route >> 8) & 0xff);
    daily = static_cast<Level>((route >> 16) & 0xff);
  } else {
    const int32_t level = static_cast<int32_t>(route & 0xff);
    callback_level = level == kLogDebug ? 0 : level;
    runinfo = level == kLogWarning || level == kLogError || level > kLogError ? Level::kInfo : Level::kNone;
    daily = level == kLogDebug ? Level::kDebug : Level::kInfo;
  }
  size_t cost = callback_level > 0 ? size : 0;
  if (mode >= 1 && runinfo != Level::kNone) cost += size + kRunInfoPrefixBytes;
  if (mode >= 2 && daily != Level::kNone && (daily != Level::kDebug || mode >= 3))
    cost += size + kDailyPrefixBytes;
  return cost;
}

// Room for the note of the lines held back that the line may get (" … 123 lines like this held back").
constexpr size_t kHeldBackNoteBytes = 40;

bool Admit(const char* file, int line, uint32_t route, std::string& text) {
  const size_t cost = LineCost(route, text.size() + kHeldBackNoteBytes);
  if (cost == 0) return true;  // it reaches nothing
  uint64_t held = 0;
  if (!Sites().Admit(file, line, NowMs(), route, &held, cost)) return false;
  AppendHeldBack(text, held);
  return true;
}

}  // namespace

bool AdmitLogSite(const char* file, int line, int32_t level, bool own_site, std::string& text) {
  if (own_site || t_own_pace) return true;
  return Admit(file, line, static_cast<uint32_t>(level) & 0xff, text);
}

bool AdmitMediaLogLine(std::string& text, int32_t callback_level, SdkLogger::FileLevel runinfo,
                       SdkLogger::FileLevel daily) {
  // "...|MEDIA|file.cpp:123 <function> message": the site is the file and line its writer put there.
  size_t at = text.find("|MEDIA|");
  if (at != std::string::npos) {
    at += 7;
  } else if ((at = text.find("|RTC|")) != std::string::npos) {
    at += 5;
  } else {
    at = 0;
  }
  const size_t end = std::min(text.find(' ', at), text.size());
  const size_t colon = text.rfind(':', end);
  std::string file = "media";
  int line = 0;
  if (colon != std::string::npos && colon >= at && colon < end) {
    file = text.substr(at, colon - at);
    line = std::atoi(text.c_str() + colon + 1);
  }
  return Admit(file.c_str(), line, RouteOf(callback_level, runinfo, daily), text);
}

void FlushLogSites() {
  struct Told {
    std::string text;
    uint32_t route;
  };
  std::vector<Told> told;
  Sites().Flush([&told](const char* site, uint32_t route, uint64_t held) {
    const std::string count =
        std::to_string(held) + (held == 1 ? " line" : " lines") + " held back at " + site;
    told.push_back(
        Told{((route & kRouted) ? LogPrefix(LogTag::kEngine) : std::string(kLogPrefix)) + count, route});
  });
  Sites().Clear();
  SdkLogger& logger = SdkLogger::Instance();
  for (const Told& t : told) {
    if (t.route & kRouted) {
      logger.WriteRouted(t.text.c_str(), static_cast<int32_t>(t.route & 0xff),
                         static_cast<SdkLogger::FileLevel>((t.route >> 8) & 0xff),
                         static_cast<SdkLogger::FileLevel>((t.route >> 16) & 0xff));
    } else {
      logger.Write(t.text, static_cast<int32_t>(t.route & 0xff));
    }
  }
}

OwnLogPace::OwnLogPace(bool own) : was_(t_own_pace) { t_own_pace = own; }
OwnLogPace::~OwnLogPace() { t_own_pace = was_; }
bool InOwnLogPace() { return t_own_pace; }

void SetLogSiteClock(LogSiteClock now_ms) { g_clock.store(now_ms, std::memory_order_relaxed); }
