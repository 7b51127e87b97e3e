#pragma once
// The process-wide logger record: the application's log callback, the two daily log files
// ("RunInfo.txt" and "kelo_daily.txt") and the logging-related settings other parts read.
//
// Log sites build their text only when something would receive it:
//   KELO_LOG(kLogInfo, "connected gwid=" << gwid);                 // "Module[kelo] : ..."
//   KELO_LOG_TAG(kLogKey, LogTag::kInit, "open file failed" << p); // "Module[Init] : ..."
// or by hand: if (SdkLogger::Instance().Active()) { ...; SdkLogger::Instance().Write(text, level); }
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kelo_remote.h"  // LogCallbackFn

namespace spdlog {
class logger;
}

// Levels passed to SdkLogger::Write.
enum LogLevel : int32_t {
  kLogDebug = 0,    // daily file only, and only in mode 3; never the callback
  kLogInfo = 1,     // callback (1) and daily file
  kLogWarning = 2,  // callback (2), both files
  kLogError = 3,    // callback (3), both files
  kLogKey = 4,      // key information: callback as 1, both files at info
};

// Module tags of "Module[<tag>] : " prefixes, in their fixed index order.
enum class LogTag : int {
  kInit = 0,
  kSignal,
  kCapture,
  kStatus,
  kConnect,
  kDisconnect,
  kStor,
  kCrash,
  kEvent,
  kMqtt,
  kEngine,
};

// "Init", "Signal", ... ; "kelo" for an index outside the table.
const char* LogTagName(LogTag tag);

// The prefix "Module[kelo] : ".
extern const char kLogPrefix[];
// "Module[" + tag name + "] : ".
std::string LogPrefix(LogTag tag);

class SdkLogger {
 public:
  // The one process-wide record, created with its defaults on first use from any thread.
  static SdkLogger& Instance();

  // A separate record (tests). Only one record at a time may have file loggers, since
  // spdlog's registry knows each logger name once; a destroyed record unregisters its loggers.
  SdkLogger();
  ~SdkLogger();
  SdkLogger(const SdkLogger&) = delete;
  SdkLogger& operator=(const SdkLogger&) = delete;

  // True when a line would reach anything: file logging is on (or its lines are held), or a log
  // callback is set.
  // Log sites test this before they format a line.
  bool Active() const {
    return log_mode_.load(std::memory_order_relaxed) != 0 || holding_.load(std::memory_order_relaxed) ||
           log_callback_.load(std::memory_order_relaxed) != nullptr;
  }

  // Hands one finished line to the callback and the log files by level (see LogLevel). The line
  // is written as one line (logtext::SafeLogLine): control characters, C1 codes and line separators
  // are escapes ("\n", "\x1b", "\u0085", ...) and broken UTF-8 is U+FFFD, so text from outside that
  // it quotes can never start a line; then it is cut to logtext::kLogLineLimit (4 KiB) and
  // "… (N bytes)", and its secrets are masked.
  void Write(const char* text, int32_t level);
  void Write(const std::string& text, int32_t level) { Write(text.c_str(), level); }
  // The same for the few texts of the library's own that span lines (the version banner, the
  // configuration, formatted JSON it prints): their line breaks ("\r", "\n") and tabs are kept, every other
  // control character and broken UTF-8 is escaped as Write does, and each line is cut to the same
  // limit (logtext::SafeLogLines).
  void WriteMultiLine(const char* text, int32_t level);
  void WriteMultiLine(const std::string& text, int32_t level) { WriteMultiLine(text.c_str(), level); }

  // Where a line goes when its writer chooses each destination itself (the media library's lines):
  // the callback level (0: not called), and the level in each file (kNone: not written). The line
  // is masked, bounded and made safe as Write does it.
  enum class FileLevel { kNone, kDebug, kInfo, kWarn, kError };
  void WriteRouted(const char* text, int32_t callback_level, FileLevel runinfo, FileLevel daily);

  // Sets the file logging mode (0 off, 1 RunInfo, 2 + daily at info, 3 + daily at debug) and
  // creates the loggers the mode needs that do not exist yet. A logger whose file cannot be
  // created stays absent, file logging goes off and one line goes to standard error.
  void SetMode(int32_t mode);
  int32_t log_mode() const { return log_mode_.load(std::memory_order_relaxed); }

  // The application's log callback and its user data, replaced as a pair.
  void SetLogCallback(void* user_data, LogCallbackFn cb);
  LogCallbackFn log_callback() const { return log_callback_.load(std::memory_order_relaxed); }

  // Prefix of both log file paths; the file name is appended with no separator.
  void SetLogDir(const std::string& dir);
  std::string log_dir() const;

  // Settings fixed by the initialisation and read elsewhere.
  int32_t data_transport() const { return data_transport_.load(std::memory_order_relaxed); }
  void set_data_transport(int32_t v) { data_transport_.store(v, std::memory_order_relaxed); }
  bool report_upload() const { return report_upload_.load(std::memory_order_relaxed); }
  void set_report_upload(bool v) { report_upload_.store(v, std::memory_order_relaxed); }
  int32_t app_id() const { return app_id_.load(std::memory_order_relaxed); }
  void set_app_id(int32_t v) { app_id_.store(v, std::memory_order_relaxed); }

  // Whole content of a text file with its line breaks removed ("\r\n" and "\n");
  // logs "open file failed<path>" (Init, key information) and returns "" when it cannot be opened.
  std::string ReadFileText(const std::string& path);

  // Drops both logger references; unregister also removes their names from spdlog's registry.
  void ReleaseLoggers(bool unregister);

  // While the configuration is read it is not known yet whether there are log files: from
  // HoldFileLines on, file logging is off (mode 0) and the lines meant for "RunInfo.txt" are kept in
  // memory (at most kMaxHeldLines) until EndHeldFileLines, which with write opens "RunInfo.txt"
  // (SetMode(1), under the folder in force) and writes them there, and without drops them. The
  // callback gets every line at once as always.
  static constexpr size_t kMaxHeldLines = 256;
  void HoldFileLines();
  void EndHeldFileLines(bool write);

  // Closes both log files (their descriptors go with the last line being written) and puts the
  // mode (0) and the folder ("logs/") back to their defaults; the callback stays. KELO_destroy.
  void CloseFiles();

 private:
  // Hands a line already made safe to the callback and the files.
  void WriteSafe(const char* text, int32_t level);
  // The two file loggers as they stand; both null while writing to files is off.
  void SnapshotFiles(std::shared_ptr<spdlog::logger>* runinfo, std::shared_ptr<spdlog::logger>* daily) const;
  std::shared_ptr<spdlog::logger> CreateLogger(const char* name, const std::string& path);
  void HoldLine(FileLevel runinfo, const char* text);

  mutable std::mutex dir_mutex_;
  std::string log_dir_ = "logs/";
  std::atomic<int32_t> data_transport_{0};

  // Calls the registered callback with text at level (nothing without one), counted with the
  // registration it belongs to until it returns.
  void CallCallback(const char* text, int32_t level);

  // The calls under way of one registration, on every thread; `registering` of them are on threads
  // that are inside SetLogCallback themselves (a callback that registers from inside a call).
  struct RegistrationCalls {
    uint64_t registration;
    int calls;
    int registering;
  };
  RegistrationCalls& CallsOf(uint64_t registration);  // under pair_mutex_; added when missing
  // Whether a registration numbered `registration` still waits for calls of the earlier ones; inside:
  // it is made by a thread with calls of its own under way. Under pair_mutex_.
  bool EarlierCallsUnderWay(uint64_t registration, bool inside) const;

  // The callback pair is written together under pair_mutex_, and each writing is a registration
  // with a number of its own; log_callback_ is also read without the lock by Active(). calls_
  // (under pair_mutex_) counts the calls under way by registration: SetLogCallback waits for the
  // earlier registrations' calls on other threads, so that once it returns the application may free
  // what the earlier user data points to, and never for a call that started after it.
  mutable std::mutex pair_mutex_;
  std::atomic<LogCallbackFn> log_callback_{nullptr};
  void* log_user_data_ = nullptr;
  uint64_t registration_ = 0;
  std::vector<RegistrationCalls> calls_;  // a registration whose calls have all ended has no entry
  std::condition_variable calls_ended_;

  std::atomic<int32_t> log_mode_{0};
  std::atomic<bool> report_upload_{false};
  std::atomic<int32_t> app_id_{1111};

  mutable std::mutex files_mutex_;  // guards the two logger references and failed_path_
  std::shared_ptr<spdlog::logger> runinfo_logger_;
  std::shared_ptr<spdlog::logger> daily_logger_;
  std::string failed_path_;  // last path reported on standard error, reported once

  struct HeldLine {
    FileLevel runinfo;
    std::string text;
  };
  std::atomic<bool> holding_{false};
  std::vector<HeldLine> held_;  // guarded by files_mutex_
};

// The load-time owner of the process-wide record: built before the library's other load-time
// objects, so that at unload it releases the file loggers after them (lines logged while the
// task threads end still reach the files).
class SdkLoggerOwner {
 public:
  SdkLoggerOwner();
  ~SdkLoggerOwner();
  SdkLoggerOwner(const SdkLoggerOwner&) = delete;
  SdkLoggerOwner& operator=(const SdkLoggerOwner&) = delete;
};

// printf-style entry point: "Module[kelo] : [KeloIOS][<source>][<line>] <formatted text>",
// formatted text cut to 1023 characters.
void LogPrintf(int32_t level, const char* source, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Ends the count of each log site's lines (FlushLogSites): the lines held back are told, and the next
// session starts with full buckets.
void ForgetRepeatedLines();

// Whether the line of the site file:line is written, and the note of the lines it held back
// (log_site_limit.h).
bool AdmitLogSite(const char* file, int line, int32_t level, bool own_site, std::string& text);

#define KELO_LOG_SITE_WRITE(logger, write, level, prefix, message, own_site)     \
  do {                                                                           \
    SdkLogger& kelo_log_target_ = (logger);                                      \
    if (kelo_log_target_.Active()) {                                             \
      std::ostringstream kelo_log_stream_;                                       \
      kelo_log_stream_ << prefix << message;                                     \
      std::string kelo_log_text_ = kelo_log_stream_.str();                       \
      if (AdmitLogSite(__FILE__, __LINE__, (level), (own_site), kelo_log_text_)) \
        kelo_log_target_.write(kelo_log_text_, (level));                         \
    }                                                                            \
  } while (0)
#define KELO_LOG_WRITE_WITH(logger, write, level, prefix, message) \
  KELO_LOG_SITE_WRITE(logger, write, level, prefix, message, false)
#define KELO_LOG_WITH_PREFIX(logger, level, prefix, message) \
  KELO_LOG_WRITE_WITH(logger, Write, level, prefix, message)

// One line "Module[kelo] : " + message, formatted only when logging is active. Limited by its site
// and the shared byte budget at every level (log_site_limit.h): any site a peer's message, event or
// reply can make fire writes through these.
#define KELO_LOG(level, message) KELO_LOG_WITH_PREFIX(SdkLogger::Instance(), level, kLogPrefix, message)
// One line "Module[<tag>] : " + message, limited the same way.
#define KELO_LOG_TAG(level, tag, message) \
  KELO_LOG_WITH_PREFIX(SdkLogger::Instance(), level, LogPrefix(tag), message)
// A line of the library's own: its site fires only at the pace of the application's calls or of the
// library's own timers and set-up, never at what a peer sends, and it is written unlimited.
#define KELO_LOG_OWN(level, message) \
  KELO_LOG_SITE_WRITE(SdkLogger::Instance(), Write, level, kLogPrefix, message, true)
#define KELO_LOG_TAG_OWN(level, tag, message) \
  KELO_LOG_SITE_WRITE(SdkLogger::Instance(), Write, level, LogPrefix(tag), message, true)
// A text of the library's own that spans lines (SdkLogger::WriteMultiLine), written unlimited as
// KELO_LOG_OWN: any text from outside in it must be escaped by the site (logtext::Escaped).
#define KELO_LOG_MULTILINE(level, message) \
  KELO_LOG_SITE_WRITE(SdkLogger::Instance(), WriteMultiLine, level, kLogPrefix, message, true)
#define KELO_LOG_TAG_MULTILINE(level, tag, message) \
  KELO_LOG_SITE_WRITE(SdkLogger::Instance(), WriteMultiLine, level, LogPrefix(tag), message, true)
