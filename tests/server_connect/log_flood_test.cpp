// A hostile gateway and a hostile room member flood a library initialised in server mode with long
// texts: forged version messages (MQTT envelope 6) and "trackPublish" events with a huge user id.
// What the library logs of them, the application's callback and the log files together, stays below
// what they sent, in lines of at most 4 KiB, and a line that comes back with the same outside text
// is written once and then counted.
#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "registered_init.h"
#include "server_live.h"
#include "temp_dir.h"

namespace {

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

// Every text the application's log callback gets: their bytes, the longest line (a report the
// library prints spans lines), and the texts that hold a piece the test looks for.
class CallbackLog {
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

class LogFlood : public serverlive::ServerLive {
 protected:
  // Initialises the library in server mode with its log files in a folder of the test, and brings
  // the gateway's stream into the room (the session-th time in this test).
  void Start(size_t session = 1) {
    log_.reset();  // its end unregisters the callback
    log_ = std::make_unique<CallbackLog>();
    // The first initialisation of a process opens "RunInfo" in the working folder's logs/ before it
    // reads the configuration's folder: what is written there counts too.
    working_before_ = LogFileSizes("logs");
    ASSERT_EQ(testsupport::InitRegistered(Config("server", "127.0.0.1", room_port_,
                                                 "\"log_enable\":3,\"output_path\":\"" + logs_ + "/\"")),
              1);
    int streams[] = {0};
    int windows[] = {0};
    ASSERT_EQ(KELO_connect(gw_.c_str(), "", 1, streams, windows), 1);
    ASSERT_FALSE(Events("join", device_, gw_, session, 30000).empty());
  }

  // Waits for the lines of the marks (the last thing sent on each route), ends the library and
  // checks that what it logged is less than the peers sent, in lines of at most 4 KiB.
  void Finish(size_t sent, std::initializer_list<const char*> marks) {
    // Each route takes its messages in order: when the mark's line of a route is there, so are the
    // lines of everything before it on that route (the manager's control thread, the media library's
    // log thread, the engine's task thread).
    for (const char* mark : marks) {
      // Events sent while the room link is down are gone: a stalled flood says whether it went
      // down (the engine reloads a link whose statistics requests have not come for 10 s, as when
      // a starved machine is still working through the flood).
      EXPECT_TRUE(WaitUntil([&] { return log_->Count(mark) > 0; }, 60s))
          << mark << "; the room link was reloaded " << log_->Count("reload room config m_sigalling")
          << " and reconnected " << log_->Count("socketIo reconnected") << " times";
    }
    std::this_thread::sleep_for(1s);  // the last lines of the member's own tasks
    KELO_destroy();

    FolderLog files;
    AddLogFiles(logs_, {}, &files);
    AddLogFiles("logs", working_before_, &files);
    std::cout << "peers sent " << sent << " bytes; the library logged " << log_->Bytes()
              << " bytes to the callback and " << files.bytes << " bytes in" << files.names
              << "; longest line " << log_->Longest() << " / " << files.longest << std::endl;
    EXPECT_NE(files.names.find("RunInfo"), std::string::npos) << files.names;
    EXPECT_LE(log_->Bytes() + files.bytes, sent);
    EXPECT_LE(log_->Longest(), kLongestLine);
    EXPECT_LE(files.longest, kLongestLine + 128);  // the files' own time and level prefix
  }

  // Sends the "trackPublish" event of args `repeat` times ("{i}" in its texts replaced by a count
  // that differs for every event), then the one of a member with a short id, the mark that all came
  // in; the bytes of the events. The events go in batches, each taken in (its own mark's line is
  // there) before the next is sent: a flood of megabytes at once could leave a starved machine more
  // than 10 s behind the room's statistics requests, and the engine reloads such a link and loses
  // the rest of the flood.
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
      const std::string mark = "batch-" + std::to_string(batch);
      PublishMark(mark);
      EXPECT_TRUE(WaitUntil([&] { return log_->Count("onTrackPublish src usrId:" + mark + " ") > 0; }, 60s))
          << mark << "; the room link was reloaded " << log_->Count("reload room config m_sigalling")
          << " times";
    }
    PublishMark("mark-member");
    return sent;
  }

  // The "trackPublish" event of a member with a short id, whose line marks that all before it came in.
  void PublishMark(const std::string& member) {
    room_->Post("/send", {{"event", "trackPublish"},
                          {"user", device_},
                          {"args", json::array({{{"srcUserId", member},
                                                 {"trackId", "mark-track"},
                                                 {"mediaType", "video"},
                                                 {"sessionId", "s"}}})}});
  }

  testsupport::TempDir dir_;
  const std::string logs_ = dir_.path() + "/logs";
  std::unique_ptr<CallbackLog> log_;
  std::map<std::string, size_t> working_before_;
};

TEST_F(LogFlood, ForgedVersionTagsAndTrackEventsLogLessThanTheySent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  CallbackLog& log = *log_;
  size_t sent = 0;

  // 200 version messages of the gateway with the same 50 KB tag, then one that parses: when its line
  // is there, the manager has taken in every message before it.
  const std::string tag = "tag_" + std::string(50000, 'T');
  auto send_version = [&](const std::string& version) {
    const std::string envelope = json{{"target", device_},
                                      {"source", gw_},
                                      {"type", 6},
                                      {"msg", json{{"type", 9}, {"version", version}}}}
                                     .dump();
    sent += envelope.size();
    ASSERT_TRUE(sim_.Send(envelope));
  };
  for (int i = 0; i < 200; ++i) send_version(tag);
  send_version("tag_gateway7.7.7_r7");

  // The same "trackPublish" event 300 times, from a member whose id is 20 KB long, then one of a
  // member with a short id, the mark that all came in.
  const std::string member = "member-" + std::string(20000, 'U');
  const json args =
      json::array({{{"srcUserId", member}, {"trackId", "v0"}, {"mediaType", "video"}, {"sessionId", "s"}}});
  sent += PublishTracks(args, 300);
  Finish(sent, {"version:7.7.7 r7", "onTrackPublish src usrId:mark-member",
                "onRemoteMediaChannelAdded, gwid=mark-member"});
  // A line that comes again with the same outside text is written once, then counted at the 2nd,
  // 4th, 8th ... time: the refused tag (200 times) and the member's event (300 times). The member's
  // long id is quoted whole (to its cut) the first time only, then by its short form, so its lines
  // are the first one and those of the short form, written once and counted.
  struct Repeated {
    std::string line;
    size_t written;
    std::string last;
  };
  for (const Repeated& r : {Repeated{"Failed to parse the tag version", 8, "again 127 times"},
                            Repeated{"onTrackPublish src usrId:member-", 10, "again 255 times"},
                            Repeated{"onRemoteMediaChannelAdded, gwid=member-", 10, "again 255 times"}}) {
    EXPECT_EQ(log.Count(r.line), r.written) << r.line;
    EXPECT_EQ(log.CountWhole(r.line, r.last), 1u) << r.line;
  }
}

// A session that follows another in the same process writes the lines of an event the first one
// counted and quoted as it would the first time: a line at each of its three arrivals, the first
// with the long id quoted to its cut, the others by its short form, the third counted.
TEST_F(LogFlood, ASecondSessionWritesTheLinesTheFirstCounted) {
  const std::string member = "member-" + std::string(20000, 'U');
  const json args =
      json::array({{{"srcUserId", member}, {"trackId", "v0"}, {"mediaType", "video"}, {"sessionId", "s"}}});
  for (size_t session = 1; session <= 2; ++session) {
    ASSERT_NO_FATAL_FAILURE(Start(session));
    PublishTracks(args, 3);
    for (const char* mark :
         {"onTrackPublish src usrId:mark-member", "onRemoteMediaChannelAdded, gwid=mark-member"})
      ASSERT_TRUE(WaitUntil([&] { return log_->Count(mark) > 0; }, 60s)) << mark << " in session " << session;
    // The library's line (onRemoteMediaChannelAdded) and the media library's (onTrackPublish).
    for (const std::string line :
         {"onTrackPublish src usrId:member-", "onRemoteMediaChannelAdded, gwid=member-"}) {
      EXPECT_EQ(log_->Count(line), 3u) << line << " in session " << session;
      EXPECT_EQ(log_->Count(line + std::string(200, 'U')), 1u) << line << " in session " << session;
      EXPECT_EQ(log_->CountWhole(line, "again 1 time"), 1u) << line << " in session " << session;
    }
    KELO_destroy();
  }
}

// Floods of "trackPublish" events whose user id is 20 KB long: the same event again and again, and
// events that differ in their track id (short or as long) or in their user id, so that no two lines
// of them are alike. Each event that differs still gets its own line.
struct TrackFlood {
  const char* name;
  std::string user;
  std::string track;
  size_t announced;  // "onTrackPublish" lines of the flood's member(s)
};

void PrintTo(const TrackFlood& flood, std::ostream* out) { *out << flood.name; }

class LogFloodTracks : public LogFlood, public ::testing::WithParamInterface<TrackFlood> {};

TEST_P(LogFloodTracks, LogLessThanTheySentInShortLines) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const json args = json::array({{{"srcUserId", GetParam().user},
                                  {"trackId", GetParam().track},
                                  {"mediaType", "video"},
                                  {"sessionId", "s"}}});
  const size_t sent = PublishTracks(args, 300);
  Finish(sent, {"onTrackPublish src usrId:mark-member", "onRemoteMediaChannelAdded, gwid=mark-member"});
  EXPECT_EQ(log_->Count("onTrackPublish src usrId:member-"), GetParam().announced);
}

const std::string kLongUser = "member-" + std::string(20000, 'U');

INSTANTIATE_TEST_SUITE_P(
    Forms, LogFloodTracks,
    ::testing::Values(TrackFlood{"SameEvent", kLongUser, "v0", 10},
                      TrackFlood{"DistinctTrackIds", kLongUser, "v{i}", 300},
                      TrackFlood{"DistinctLongTrackIds", kLongUser, "v{i}-" + std::string(20000, 'T'), 300},
                      TrackFlood{"DistinctUserIds", "member-{i}-" + std::string(20000, 'U'), "v0", 300}),
    [](const ::testing::TestParamInfo<TrackFlood>& info) { return std::string(info.param.name); });

}  // namespace
