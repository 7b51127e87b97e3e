#pragma once
// A library initialised in server mode with its log files in a folder of the test, a gateway's
// stream in the room, and what the library logs while peers flood it: the application's callback
// and the log files together, and their longest line.
#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log_site_limit.h"
#include "registered_init.h"
#include "server_live.h"
#include "site_limit.h"
#include "testbed_env.h"
#include "temp_dir.h"

namespace logflood {

using namespace std::chrono_literals;
using serverlive::json;
using testsupport::WaitUntil;

constexpr size_t kLongestLine = 4096;

// text with every "{i}" replaced by count (which may hold "{i}" itself).
std::string WithCount(std::string text, const std::string& count) {
  for (size_t at = text.find("{i}"); at != std::string::npos; at = text.find("{i}", at + count.size()))
    text.replace(at, 3, count);
  return text;
}

// A log statement of the library's source: its file's name and the lines it spans (from its macro's
// first line to the one that ends it), so that a site named "file.cpp:<line>" can be told to be it
// whichever of its lines the compiler gave the call.
struct SourceStatement {
  std::string file;  // the file's name without its folder
  int first = 0, last = 0;
  bool Names(const std::string& site) const {
    if (site.compare(0, file.size() + 1, file + ":") != 0) return false;
    const int line = std::atoi(site.c_str() + file.size() + 1);
    return line >= first && line <= last;
  }
};

// The statement of the source file `path` (under the source tree) whose text holds piece: the macro
// call (a line with "LOG") at or before the piece, up to the line that ends in ";".
inline SourceStatement StatementOf(const std::string& path, const std::string& piece) {
  SourceStatement out;
  out.file = path.substr(path.rfind('/') + 1);
  std::ifstream in(testsupport::SourceDir() + "/" + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(piece) == std::string::npos) continue;
    size_t first = i;
    while (first > 0 && lines[first].find("LOG") == std::string::npos) --first;
    size_t last = i;
    while (last + 1 < lines.size() && lines[last].find(';') == std::string::npos) ++last;
    out.first = static_cast<int>(first + 1);
    out.last = static_cast<int>(last + 1);
    break;
  }
  return out;
}

// Every text the application's log callback gets: their bytes, the longest line (a report the
// library prints spans lines), and the texts that hold a piece the test looks for.
class CallbackLog {
  // "file.cpp:123 " of a media library line ("...|MEDIA|file.cpp:123 <function> ..."), with its blank.
  static std::string NamedSite(const std::string& text) {
    for (const char* field : {"|MEDIA|", "|RTC|"}) {
      const size_t at = text.find(field);
      if (at == std::string::npos) continue;
      const size_t from = at + std::strlen(field);
      return text.substr(from, text.find(' ', from) - from);
    }
    return "";
  }
  // The number between `before` and `after` at the end of text, 0 when text does not end so.
  static size_t NoteCount(const std::string& text, const std::string& before, const std::string& after) {
    const size_t note = text.rfind(before);
    if (note == std::string::npos || text.find(" held back", note) == std::string::npos) return 0;
    const size_t from = note + before.size();
    if (text.find(after, from) == std::string::npos) return 0;
    return std::stoul(text.substr(from, text.find(after, from) - from));
  }

 public:
  CallbackLog() { KELO_registerLogCallback(this, &CallbackLog::OnLine); }
  ~CallbackLog() { KELO_registerLogCallback(nullptr, nullptr); }
  static void OnLine(void* user, const char* text, int) {
    auto* self = static_cast<CallbackLog*>(user);
    const size_t length = std::strlen(text);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->bytes_ += length;
    for (const char* at = text; *at != '\0';) {
      const char* end = std::strchr(at, '\n');
      const size_t line = end ? static_cast<size_t>(end - at) : std::strlen(at);
      self->longest_ = std::max(self->longest_, line);
      at += end ? line + 1 : line;
    }
    // The start and the end of a text are enough to find it.
    self->ends_.emplace_back(std::string(text, std::min<size_t>(length, 512)),
                             std::string(text + length - std::min<size_t>(length, 64)));
    self->lengths_.push_back(length);
  }
  // How many texts came so far.
  size_t Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_.size();
  }
  // The bytes of the texts from the from-th on, by kind (their first 70 bytes, digits as '#'),
  // most first.
  std::vector<std::pair<size_t, std::string>> Kinds(size_t from) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, size_t> bytes;
    for (size_t i = from; i < ends_.size(); ++i) {
      std::string kind = ends_[i].first.substr(0, 70);
      for (char& c : kind) c = (c >= '0' && c <= '9') ? '#' : c;
      bytes[kind] += lengths_[i];
    }
    std::vector<std::pair<size_t, std::string>> out;
    for (const auto& [kind, n] : bytes) out.emplace_back(n, kind);
    std::sort(out.rbegin(), out.rend());
    return out;
  }
  size_t Bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  size_t Longest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return longest_;
  }
  // The texts that hold piece and end in ending.
  size_t CountWhole(const std::string& piece, const std::string& ending) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(ends_.begin(), ends_.end(), [&](const auto& text) {
      return text.first.find(piece) != std::string::npos && text.second.size() >= ending.size() &&
             text.second.compare(text.second.size() - ending.size(), ending.size(), ending) == 0;
    }));
  }
  // The lines of a site that quote piece, written or held back: the texts that hold piece, the counts
  // their notes tell (" … N lines like this held back") and the count of the line of its own that
  // tells the rest at the end ("N lines held back at <site>"). The site is the one the first text
  // with piece names ("|MEDIA|file.cpp:123 "), else `site`.
  // With `statement` (a log statement found in the source, StatementOf), the site is that statement's:
  // an end count of another site of the same file is not taken for it.
  size_t Accounted(const std::string& piece, std::string site = "",
                   const SourceStatement* statement = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t total = 0;
    for (const auto& [start, end] : ends_) {
      if (start.find(piece) == std::string::npos) continue;
      if (site.empty()) site = NamedSite(start);
      total += 1 + NoteCount(end, " \xe2\x80\xa6 ", " line");
    }
    if (site.empty()) return total;
    for (const auto& [start, end] : ends_) {
      const size_t at = start.find(" held back at " + site);
      if (at == std::string::npos || start.find(piece) != std::string::npos) continue;
      if (statement && !statement->Names(start.substr(at + 14))) continue;
      const size_t number = start.rfind(' ', start.rfind(" line", at) - 1);
      total += std::stoul(start.substr(number + 1));
    }
    return total;
  }
  size_t Count(const std::string& piece) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(ends_.begin(), ends_.end(), [&](const auto& text) {
      return text.first.find(piece) != std::string::npos;
    }));
  }

 private:
  std::mutex mutex_;
  size_t bytes_ = 0;
  size_t longest_ = 0;
  std::vector<std::pair<std::string, std::string>> ends_;
  std::vector<size_t> lengths_;
};

struct FolderLog {
  size_t bytes = 0;
  size_t longest = 0;
  std::string names;
};

// The log files in folder: their sizes by name.
std::map<std::string, size_t> LogFileSizes(const std::string& folder) {
  std::map<std::string, size_t> sizes;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return sizes;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat st {};
    if (name != "." && name != ".." && stat((folder + "/" + name).c_str(), &st) == 0)
      sizes[name] = static_cast<size_t>(st.st_size);
  }
  closedir(dir);
  return sizes;
}

// What the library wrote into the log files of folder after their sizes were `before`: the bytes
// and the longest line.
void AddLogFiles(const std::string& folder, const std::map<std::string, size_t>& before, FolderLog* out) {
  for (const auto& [name, size] : LogFileSizes(folder)) {
    auto was = before.find(name);
    std::ifstream in(folder + "/" + name, std::ios::binary);
    if (was != before.end()) in.seekg(static_cast<std::streamoff>(was->second));
    std::string line;
    out->names += " " + name;
    while (std::getline(in, line)) {
      out->bytes += line.size() + 1;
      out->longest = std::max(out->longest, line.size());
    }
  }
}

// The log limit's clock during a flood test: it stands still while the peers flood, so that a flood
// of seconds stands for one as long as the test says (AdvanceLogClock), however busy the machine.
inline std::atomic<int64_t> g_log_clock_ms{1000000};
inline int64_t LogClock() { return g_log_clock_ms.load(); }
// The time in which the shared byte budget fills again by `bytes`.
inline int64_t LogClockFor(size_t bytes) {
  return static_cast<int64_t>(bytes) * 1000 / logtext::SiteLimit::kBytesPerSecond;
}

class LogFlood : public serverlive::ServerLive {
 protected:
  LogFlood() { SetLogSiteClock(&LogClock); }
  ~LogFlood() override { SetLogSiteClock(nullptr); }
  // Moves the log limit's clock on by ms.
  static void AdvanceLogClock(int64_t ms) { g_log_clock_ms += ms; }

  // Initialises the library in server mode with its log files in a folder of the test, and brings
  // the gateway's stream into the room (the session-th time in this test).
  void Start(size_t session = 1) {
    log_.reset();  // its end unregisters the callback
    log_ = std::make_unique<CallbackLog>();
    // The first initialisation of a process opens "RunInfo" in the working folder's logs/ before it
    // reads the configuration's folder: what is written there counts too.
    working_before_ = LogFileSizes("logs");
    // A session that follows another in this test writes into the files of the one before.
    folder_before_ = LogFileSizes(logs_);
    ASSERT_EQ(testsupport::InitRegistered(Config("server", "127.0.0.1", room_port_,
                                                 "\"log_enable\":3,\"output_path\":\"" + logs_ + "/\"")),
              1);
    int streams[] = {0};
    int windows[] = {0};
    ASSERT_EQ(KELO_connect(gw_.c_str(), "", 1, streams, windows), 1);
    ASSERT_FALSE(Events("join", device_, gw_, session, 30000).empty());
    // The session's start has spent part of the log's byte budget: the flood starts with it full.
    AdvanceLogClock(LogClockFor(logtext::SiteLimit::kByteBurst));
  }

  // What the library logged from Start to the end of the session: the callback's bytes and the log
  // files' bytes, with their longest lines.
  struct Logged {
    size_t callback = 0;
    size_t files = 0;
    size_t total() const { return callback + files; }
  };

  // Waits for the lines of the marks (the last thing sent on each route), ends the library and
  // checks that it wrote lines of at most 4 KiB; what it logged.
  // resend, when given, sends the marks again: a mark whose line came while the flood had spent the
  // byte budget was held back, and the next one is written once the clock has filled it again.
  Logged End(std::initializer_list<std::string> marks, const std::function<void()>& resend = {}) {
    // Each route takes its messages in order: when the mark's line of a route is there, so are the
    // lines of everything before it on that route (the manager's receive thread, the media library's
    // log thread).
    for (const std::string& mark : marks) {
      // Events sent while the room link is down are gone: a stalled flood says whether it went
      // down (the engine reloads a link whose statistics requests have not come for 10 s, as when
      // a starved machine is still working through the flood).
      // The flood may have spent the byte budget: the clock moves on by the time one more line
      // takes while the test waits, so that the mark's line is written once it comes, after at most
      // a few more lines of the flood.
      EXPECT_TRUE(WaitUntil(
          [&] {
            if (log_->Count(mark) > 0) return true;
            AdvanceLogClock(LogClockFor(1024));
            if (resend) resend();
            return false;
          },
          60s, 250ms))
          << mark << "; the room link was reloaded " << log_->Count("reload room config m_sigalling")
          << " and reconnected " << log_->Count("socketIo reconnected") << " times";
    }
    std::this_thread::sleep_for(1s);  // the last lines of the member's own tasks
    KELO_destroy();

    FolderLog files;
    AddLogFiles(logs_, folder_before_, &files);
    AddLogFiles("logs", working_before_, &files);
    std::cout << "the library logged " << log_->Bytes() << " bytes to the callback and " << files.bytes
              << " bytes in" << files.names << "; longest line " << log_->Longest() << " / " << files.longest
              << std::endl;
    EXPECT_NE(files.names.find("RunInfo"), std::string::npos) << files.names;
    EXPECT_LE(log_->Longest(), kLongestLine);
    EXPECT_LE(files.longest, kLongestLine + 128);  // the files' own time and level prefix
    return Logged{log_->Bytes(), files.bytes};
  }

  // The same, and checks that what the library logged is less than the peers sent.
  void Finish(size_t sent, std::initializer_list<std::string> marks,
              const std::function<void()>& resend = {}) {
    const Logged logged = End(marks, resend);
    std::cout << "peers sent " << sent << " bytes" << std::endl;
    EXPECT_LE(logged.total(), sent);
  }

  // Sends the "trackPublish" event of args `repeat` times ("{i}" in its texts replaced by a count
  // that differs for every event), then the mark that all came in; the bytes of the events. The
  // events go in batches, each taken in (its own mark's line is there) before the next is sent: a
  // flood of megabytes at once could leave a starved machine more than 10 s behind the room's
  // statistics requests, and the engine reloads such a link and loses the rest of the flood.
  size_t PublishTracks(const json& args, int repeat) {
    constexpr int kBatch = 50;
    size_t sent = 0;
    for (int first = 0, batch = 0; first < repeat; first += kBatch, ++batch) {
      const int count = std::min(kBatch, repeat - first);
      // "{i}" of this batch: the batch's number, then the count within it.
      const std::string text = WithCount(args.dump(), std::to_string(batch) + "_{i}");
      const json posted = room_->Post(
          "/send",
          {{"event", "trackPublish"}, {"user", device_}, {"repeat", count}, {"args", json::parse(text)}});
      EXPECT_EQ(posted.value("sent", 0), count);
      for (int i = 0; i < count; ++i) sent += WithCount(text, std::to_string(i)).size();
      RoomMark("batch-" + std::to_string(batch));
    }
    return sent;
  }

  // Custom data of a member named member, with an acknowledgement asked: its answer comes when the
  // room signalling client has handled everything the room sent before it. The lines of the media
  // library's handlers go to the session library on the library's log thread, in order, and reach it
  // all before the session ends.
  void RoomMark(const std::string& member) {
    const json posted =
        room_->Post("/send", {{"event", "customData"},
                              {"user", device_},
                              {"ack", true},
                              {"timeout_ms", 25000},
                              {"args", json::array({{{"srcUserId", member}, {"customData", "m"}}})}});
    ASSERT_EQ(posted.value("acks", json::array()).size(), 1u) << posted.dump();
    EXPECT_FALSE(posted["acks"][0].value("timeout", false))
        << member << "; the room link was reloaded " << log_->Count("reload room config m_sigalling")
        << " times";
  }

  testsupport::TempDir dir_;
  const std::string logs_ = dir_.path() + "/logs";
  std::unique_ptr<CallbackLog> log_;
  std::map<std::string, size_t> working_before_;
  std::map<std::string, size_t> folder_before_;
};

}  // namespace logflood
