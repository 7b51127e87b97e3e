#pragma once
// The library's limit on how many lines each log site writes (logtext::SiteLimit): a site writes a
// burst of lines at once, then a few a second, all limited sites together write at most a few bytes
// a second after a burst of some KB, and the next line a site writes tells how many it held back
// (" … N lines like this held back"). The site is where the line is written (source file and line),
// never its text, so nothing a peer sends chooses what is kept.
//   - Every site is limited at every level (KELO_LOG, KELO_LOG_TAG, the MQTT wrapper's lines),
//     unless it says it is the library's own (KELO_LOG_OWN, KELO_LOG_TAG_OWN, own_site): a site
//     that fires only at the pace of the application's calls and of the library's own timers, never
//     at a peer's message, passes unlimited; so do the lines logged inside a periodic task of the
//     library (OwnLogPace), and the debug lines of a session whose files take none.
//   - The media library's lines (SdkLogger::WriteRouted) are limited by the site their text names
//     ("|MEDIA|file.cpp:123 " or "|RTC|file.cc:45 ").
//   - FlushLogSites writes, for each site that held lines back since its last line, one line of its
//     own: "N lines held back at file.cpp:123" (KELO_destroy, before the files close).
#include <cstdint>
#include <string>

#include "common/sdk_logger.h"

// While one lives on a thread, the lines logged on that thread are the library's own (own: a
// periodic task of the library runs at its own pace, whatever sites it makes fire) or limited
// whatever runs them (not own: a text whose size the peers' messages choose); then as before.
class OwnLogPace {
 public:
  explicit OwnLogPace(bool own);
  ~OwnLogPace();
  OwnLogPace(const OwnLogPace&) = delete;
  OwnLogPace& operator=(const OwnLogPace&) = delete;

 private:
  bool was_;
};

// Whether the lines logged now on this thread are the library's own (OwnLogPace).
bool InOwnLogPace();

// Whether the line text of the site file:line at level is written; when it is and the site held
// lines back, text gets the note of how many.
bool AdmitLogSite(const char* file, int line, int32_t level, bool own_site, std::string& text);
// The same for a line of the media library, routed as SdkLogger::WriteRouted routes it.
bool AdmitMediaLogLine(std::string& text, int32_t callback_level, SdkLogger::FileLevel runinfo,
                       SdkLogger::FileLevel daily);
// Writes the counts of the lines held back that no later line told, and starts every site afresh.
void FlushLogSites();

// The clock the limit counts time by, in milliseconds (tests set one of their own); null puts the
// steady clock back.
using LogSiteClock = int64_t (*)();
void SetLogSiteClock(LogSiteClock now_ms);
