// What the library logs of a steady flood from a hostile peer, against the bytes the peer puts on
// the wire: for each form and rate, a session of `--seconds` in real time with the flood, less a
// session as long without it (callback, "RunInfo" and the daily file together), at "log_enable" 1 and
// 3. Forms: "userJoin" events with distinct short user ids, "trackPublish" events with distinct short
// ids, one-byte MQTT messages on the library's topic, and a mix of ten forms in turn. Wire bytes are
// the MQTT packets as the broker sends them and the socket.io packets of the events.
//
//   log_flood_figures [--seconds 60] [--rates 2,5,50] [--modes 1,3] [--forms userJoin,trackPublish,mqtt,mix]
//                     [--kinds N]
//
// It needs the testbed up (ctest -R testbed_up, with the tests' environment). It prints one line per
// case and the log's bytes an hour of flood at that pace (net, from the second half of the run, when
// the burst the limit allows at once is spent). --kinds N also prints, for each case, the N kinds of
// callback text (their start, digits as '#') that took the most bytes in that second half.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "log_flood.h"

namespace {

using logflood::json;

struct Options {
  int seconds = 60;
  std::vector<int> rates{2, 5, 50};
  std::vector<int> modes{1, 3};
  std::vector<std::string> forms{"userJoin", "trackPublish", "mqtt", "mix"};
  size_t kinds = 0;
};
Options g_options;

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// The bytes a flood session logs and what its peers sent, measured at half time and at the end.
struct FloodRun {
  size_t logged_half = 0, logged = 0, sent = 0;
  std::vector<std::pair<size_t, std::string>> kinds;  // the callback's texts of the second half
};

class FloodFigures : public logflood::LogFlood {
 public:
  // The limit counts real time here, as in a real session.
  FloodFigures() { SetLogSiteClock(nullptr); }
  void TestBody() override {}
  void Open() { SetUp(); }
  void Close() { TearDown(); }

  // A session at mode `mode`, flooded with form at rate messages a second for seconds (rate 0: a
  // quiet session): what it logged (callback and files) and what the peers sent.
  FloodRun Session(int mode, const std::string& form, int rate, int seconds, int session) {
    FloodRun run;
    mode_ = mode;
    StartSession(session);
    if (HasFatalFailure()) return run;
    const auto start = std::chrono::steady_clock::now();
    const auto half = start + std::chrono::milliseconds(seconds * 500);
    bool halved = false;
    const int messages = rate * seconds;
    for (int i = 0; i < messages; ++i) {
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds(static_cast<int64_t>(i) * 1000000 / rate));
      if (!halved && std::chrono::steady_clock::now() >= half) {
        run.logged_half = Bytes();
        texts_half_ = log_->Texts();
        halved = true;
      }
      run.sent += Send(form, i);
    }
    if (!halved) {
      std::this_thread::sleep_until(half);
      run.logged_half = Bytes();
      texts_half_ = log_->Texts();
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
    run.logged = EndSession();
    run.kinds = log_->Kinds(texts_half_);
    return run;
  }

 private:
  size_t SendRaw(const std::string& payload) {
    const std::string topic = "kelo/" + device_;
    sim_.Send(json{{"topic", topic}, {"raw", payload}}.dump());
    const size_t remaining = 2 + topic.size() + payload.size();
    return 1 + (remaining > 127 ? 2 : 1) + remaining;
  }
  size_t SendEvent(const std::string& name, const json& arg) {
    room_->Post("/send", {{"event", name}, {"user", device_}, {"repeat", 1}, {"args", json::array({arg})}});
    return 2 + json::array({name, arg}).dump().size();
  }
  size_t Send(const std::string& form, int i) {
    const std::string n = std::to_string(i);
    if (form == "userJoin") return SendEvent("userJoin", {{"srcUserId", "j" + n}});
    if (form == "trackPublish")
      return SendEvent(
          "trackPublish",
          {{"srcUserId", "p" + n}, {"trackId", "t" + n}, {"mediaType", "video"}, {"sessionId", "s"}});
    if (form == "mqtt") return SendRaw("x");
    // The mix: ten forms in turn.
    switch (i % 10) {
      case 0:
        return SendEvent("userJoin", {{"srcUserId", "j" + n}});
      case 1:
        return SendEvent(
            "trackPublish",
            {{"srcUserId", "p" + n}, {"trackId", "t" + n}, {"mediaType", "video"}, {"sessionId", "s"}});
      case 2:
        return SendRaw("x");
      case 3:
        return SendEvent("userLeave", {{"srcUserId", "j" + std::to_string(i - 3)}});
      case 4:
        return SendEvent("unknown-" + n, json::object());
      case 5:
        return SendEvent("userJoin", json::object());
      case 6:
        return SendRaw("{\"target\":\"t\"}");
      case 7:
        return SendRaw(json{{"target", device_},
                            {"source", gw_},
                            {"type", 6},
                            {"msg", "{\"type\":9,\"version\":\"bad-" + n + "\"}"}}
                           .dump());
      case 8:
        return SendEvent("trackUnpublish", {{"srcUserId", "p" + std::to_string(i - 7)},
                                            {"trackId", "t" + std::to_string(i - 7)}});
      default:
        return SendEvent("customData", {{"srcUserId", "c" + n}, {"customData", "d" + n}});
    }
  }

  void StartSession(int session) {
    log_.reset();
    log_ = std::make_unique<logflood::CallbackLog>();
    working_before_ = logflood::LogFileSizes("logs");
    folder_before_ = logflood::LogFileSizes(logs_);
    ASSERT_EQ(testsupport::InitRegistered(
                  Config("server", "127.0.0.1", room_port_,
                         "\"log_enable\":" + std::to_string(mode_) + ",\"output_path\":\"" + logs_ + "/\"")),
              1);
    int streams[] = {0};
    int windows[] = {0};
    ASSERT_EQ(KELO_connect(gw_.c_str(), "", 1, streams, windows), 1);
    ASSERT_FALSE(Events("join", device_, gw_, static_cast<size_t>(session), 30000).empty());
  }
  size_t Bytes() {
    logflood::FolderLog files;
    logflood::AddLogFiles(logs_, folder_before_, &files);
    logflood::AddLogFiles("logs", working_before_, &files);
    return log_->Bytes() + files.bytes;
  }
  size_t EndSession() {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last lines of the flood's tasks
    KELO_destroy();
    return Bytes();
  }
  int mode_ = 1;
  size_t texts_half_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--seconds") {
      g_options.seconds = std::atoi(value.c_str());
    } else if (key == "--rates") {
      g_options.rates.clear();
      for (const std::string& r : Split(value)) g_options.rates.push_back(std::atoi(r.c_str()));
    } else if (key == "--modes") {
      g_options.modes.clear();
      for (const std::string& m : Split(value)) g_options.modes.push_back(std::atoi(m.c_str()));
    } else if (key == "--forms") {
      g_options.forms = Split(value);
    } else if (key == "--kinds") {
      g_options.kinds = static_cast<size_t>(std::atoi(value.c_str()));
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  const int seconds = g_options.seconds;
  std::printf("%-13s %4s %4s %12s %12s %9s %12s %11s\n", "form", "mode", "rate", "wire bytes", "log bytes",
              "log/wire", "log MB/h", "quiet bytes");
  for (int mode : g_options.modes) {
    FloodFigures quiet_run;
    quiet_run.Open();
    const FloodRun quiet = quiet_run.Session(mode, "", 0, seconds, 1);
    quiet_run.Close();
    for (const std::string& form : g_options.forms) {
      for (int rate : g_options.rates) {
        FloodFigures flood_run;
        flood_run.Open();
        const FloodRun flood = flood_run.Session(mode, form, rate, seconds, 1);
        flood_run.Close();
        const long long net = static_cast<long long>(flood.logged) - static_cast<long long>(quiet.logged);
        // The second half, less the quiet session's second half: the pace once the burst is spent.
        const long long late = static_cast<long long>(flood.logged - flood.logged_half) -
                               static_cast<long long>(quiet.logged - quiet.logged_half);
        const double per_hour = static_cast<double>(std::max(late, 0LL)) * 3600.0 / (seconds / 2.0) / 1e6;
        std::printf(
            "%-13s %4d %4d %12zu %12lld %9.3f %12.3f %11zu\n", form.c_str(), mode, rate, flood.sent, net,
            flood.sent ? static_cast<double>(std::max(net, 0LL)) / static_cast<double>(flood.sent) : 0.0,
            per_hour, quiet.logged);
        for (size_t k = 0; k < std::min(g_options.kinds, flood.kinds.size()); ++k)
          std::printf("    %9zu  %s\n", flood.kinds[k].first, flood.kinds[k].second.c_str());
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
