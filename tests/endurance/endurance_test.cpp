// A long run of the whole server-mode path through the exports, meant for the sanitizer build:
// two simulated gateways of four 640x360 30 fps video streams and audio each, on eight windows,
// with recording, a push to the RTMP receiver, every callback registered, the gateways' time
// offsets every 100 ms and control data every 100 ms to each gateway in turn. Every window's frame
// count must rise between every two checks; at the end the recordings and the push must be
// readable, every control message must have come back, each window must have connected and
// reported its first decoded frame once, and the teardown must leave no leak or sanitizer report
// (the sanitizer fails the process by itself; the simulators' reports are read from their output).
// KELO_ENDURANCE_SECONDS shortens the run (default 60).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "registered_init.h"
#include "gateway_process.h"
#include "media_fixture.h"
#include "server_live.h"
#include "temp_dir.h"
#include "testbed_env.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

constexpr int kWindows = 8;
constexpr int kStreamsPerGateway = 4;
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFrameFormatArgb = 1;

int RunSeconds() {
  const char* text = std::getenv("KELO_ENDURANCE_SECONDS");
  const int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 60;
}

// 640x360 30 fps H.264 (baseline, a key frame every 30 frames) and 48 kHz stereo Opus in Matroska;
// the simulator loops it.
bool MakeClip(const std::string& path) {
  return mediafixture::Run(
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=30 -f lavfi -i "
      "sine=frequency=440:sample_rate=48000 -t 10 -c:v libx264 -profile:v baseline -bf 0 -g 30 -keyint_min 30 "
      "-sc_threshold 0 -pix_fmt yuv420p -preset ultrafast -c:a libopus -ar 48000 -ac 2 -f matroska '" +
      path + "'");
}

// CPU seconds (user + system) a process has used so far, from /proc/<pid>/stat; -1 when unknown.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atol(field.c_str());  // utime, stime
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What ffprobe reads of a file's streams: codec, size and packet count (demuxed, not decoded).
struct StreamInfo {
  std::string codec;
  int width = 0, height = 0;
  int64_t packets = 0;
};
std::vector<StreamInfo> ProbeStreams(const std::string& path) {
  std::vector<StreamInfo> out;
  const std::string cmd =
      "ffprobe -v error -count_packets -show_entries stream=codec_name,width,height,nb_read_packets "
      "-of json '" +
      path + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return out;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  if (pclose(pipe) != 0) return out;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return out;
  for (const auto& s : json.value("streams", nlohmann::json::array())) {
    const std::string packets = s.value("nb_read_packets", "0");
    out.push_back(
        {s.value("codec_name", ""), s.value("width", 0), s.value("height", 0), std::atoll(packets.c_str())});
  }
  return out;
}
const StreamInfo* Find(const std::vector<StreamInfo>& streams, const std::string& codec) {
  for (const StreamInfo& s : streams)
    if (s.codec == codec) return &s;
  return nullptr;
}

long PeakResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// What the application's callbacks saw. Counters are atomic (callbacks come on several threads);
// the rest is under the lock.
struct Calls {
  std::array<std::atomic<int64_t>, kWindows> frames{};
  std::array<std::atomic<int64_t>, kWindows> encoded{};
  std::array<std::atomic<int64_t>, kWindows> key_frames{};
  std::atomic<int64_t> bad_frames{0};  // wrong window, size or stream for its window
  std::atomic<int64_t> videotimes{0}, latencies{0}, all_latencies{0}, media_states{0}, media_infos{0},
      audio_infos{0}, diag_reports{0}, permissions{0}, network_states{0}, signal_states{0}, logs{0};
  std::atomic<uint32_t> touched{0};  // bytes read from every buffer handed over, so ASan checks them

  std::mutex mutex;
  std::map<std::string, int> gateway_base;  // gateway id -> first window
  std::multiset<std::string> reports;       // "<gateway> <body>" of the data reports
  std::map<int, std::vector<int>> states;   // window -> states in order
  std::vector<std::string> errors;          // anything unexpected, with its reason

  void Error(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (errors.size() < 50) errors.push_back(what);
  }
  // Whether a (gateway, stream, window) triple is one the test connected.
  bool Mapped(const char* gwid, int32_t stream_id, int32_t conn_fd) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = gateway_base.find(gwid ? gwid : "");
    return it != gateway_base.end() && conn_fd == it->second + stream_id;
  }
};

void RegisterEveryCallback(Calls* calls) {
  KELO_registerRemoteFrameCallback(
      calls,
      [](void* ud, const char* gwid, int32_t stream_id, int32_t conn_fd, const unsigned char* data, int32_t w,
         int32_t h, int64_t) {
        auto* c = static_cast<Calls*>(ud);
        if (conn_fd < 0 || conn_fd >= kWindows || !data || w != kWidth || h != kHeight ||
            !c->Mapped(gwid, stream_id, conn_fd)) {
          ++c->bad_frames;
          c->Error("frame " + std::string(gwid ? gwid : "null") + " stream " + std::to_string(stream_id) +
                   " window " + std::to_string(conn_fd) + " " + std::to_string(w) + "x" + std::to_string(h));
          return;
        }
        c->touched += data[0] + data[static_cast<size_t>(w) * h * 4 - 1];
        ++c->frames[static_cast<size_t>(conn_fd)];
      },
      kFrameFormatArgb);
  KELO_registerRemoteEncodedFrameCallback(calls, [](void* ud, const char* gwid, int32_t stream_id,
                                                    int32_t conn_fd, const unsigned char* data, int32_t size,
                                                    int32_t, bool key, int64_t) {
    auto* c = static_cast<Calls*>(ud);
    if (conn_fd < 0 || conn_fd >= kWindows || !data || size <= 0 || !c->Mapped(gwid, stream_id, conn_fd)) {
      c->Error("encoded frame window " + std::to_string(conn_fd) + " size " + std::to_string(size));
      return;
    }
    c->touched += data[0] + data[size - 1];
    ++c->encoded[static_cast<size_t>(conn_fd)];
    if (key) ++c->key_frames[static_cast<size_t>(conn_fd)];
  });
  KELO_registerVideotimeCallback(
      calls, [](void* ud, const char*, int32_t, int64_t) { ++static_cast<Calls*>(ud)->videotimes; });
  KELO_registerLatencyCallback(
      calls, [](void* ud, const char*, int32_t, int64_t) { ++static_cast<Calls*>(ud)->latencies; });
  KELO_registerAllLatencyCallback(calls, [](void* ud, const char*, int32_t, int64_t, int64_t, int64_t,
                                            int32_t) { ++static_cast<Calls*>(ud)->all_latencies; });
  KELO_registerReportDataCallback(calls,
                                  [](void* ud, const char* gwid, const char* data, int32_t length, bool) {
                                    auto* c = static_cast<Calls*>(ud);
                                    std::lock_guard<std::mutex> lock(c->mutex);
                                    c->reports.insert(std::string(gwid ? gwid : "null") + " " +
                                                      std::string(data, static_cast<size_t>(length)));
                                  });
  KELO_registerOnState(calls, [](void* ud, const char*, int32_t, int32_t conn_fd, int32_t state) {
    auto* c = static_cast<Calls*>(ud);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->states[conn_fd].push_back(state);
  });
  KELO_registerOnMediaState(calls, [](void* ud, int32_t, int32_t, int32_t, int32_t, int64_t, int32_t, int64_t,
                                      int64_t, int32_t) { ++static_cast<Calls*>(ud)->media_states; });
  KELO_registerOnMediaStateInfo(calls, [](void* ud, int32_t, const MediaStateInfo* info) {
    auto* c = static_cast<Calls*>(ud);
    if (info) c->touched += static_cast<uint32_t>(info->frameCount);
    ++c->media_infos;
  });
  KELO_registerOnAudioMediaStateInfo(calls, [](void* ud, int32_t, const MediaStateInfo* info) {
    auto* c = static_cast<Calls*>(ud);
    if (info) c->touched += static_cast<uint32_t>(info->frameCount);
    ++c->audio_infos;
  });
  KELO_registerOnDiagReport(
      calls, [](void* ud, const char*, int32_t, const char*) { ++static_cast<Calls*>(ud)->diag_reports; });
  KELO_registerOnOperationPermissionState(
      calls, [](void* ud, const char*, int32_t, const char*) { ++static_cast<Calls*>(ud)->permissions; });
  KELO_registerFieldSideNetworkState(
      calls, [](void* ud, const char*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
        ++static_cast<Calls*>(ud)->network_states;
      });
  KELO_registerSignalStateCallback(calls, [](void* ud, int) { ++static_cast<Calls*>(ud)->signal_states; });
}

class Endurance : public serverlive::ServerLive {
 protected:
  void TearDown() override {
    KELO_registerLogCallback(nullptr, nullptr);
    serverlive::ServerLive::TearDown();
  }
  std::string InitConfig() const {
    return "{\"device_id\":\"" + device_ +
           "\",\"device_name\":\"endurance console\",\"cloud_mode\":\"private\"," +
           "\"sdk_mode\":\"server\",\"server_ip\":\"127.0.0.1\",\"server_port\":" +
           std::to_string(mqtt_port_) + ",\"max_streams\":" + std::to_string(kWindows) +
           ",\"mqtt_timeout\":3000,\"rtc_server_ip\":\"127.0.0.1\"," +
           "\"rtc_server_port\":" + std::to_string(room_port_) + ",\"audio_enable\":1,\"data_transport\":0," +
           "\"file_path\":\"" + rec_ + "\"}";
  }
  // One file per window, a new one every 30 s ("%T": the opening time).
  static std::string RecordConfig(int first_window) {
    std::string config = "{\"file_names\":[";
    for (int i = 0; i < kStreamsPerGateway; ++i) {
      if (i) config += ",";
      config += "{\"file\":\"window" + std::to_string(first_window + i) + "_stream%ST_%T\",\"duration\":30}";
    }
    return config + "]}";
  }
  std::array<int64_t, kWindows> FrameCounts() const {
    std::array<int64_t, kWindows> out{};
    for (int w = 0; w < kWindows; ++w) out[w] = calls_.frames[w].load();
    return out;
  }
  std::vector<int> States(int window) {
    std::lock_guard<std::mutex> lock(calls_.mutex);
    return calls_.states[window];
  }

  testsupport::TempDir dir_;
  std::string rec_ = dir_.path() + "/rec";
  Calls calls_;
};

TEST_F(Endurance, EightWindowsOfTwoGatewaysWithRecordingPushAndControlData) {
  const int seconds = RunSeconds();
  const auto test_start = std::chrono::steady_clock::now();
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  const std::string clip = dir_.path() + "/clip.mkv";
  ASSERT_TRUE(MakeClip(clip));

  KELO_registerLogCallback(&calls_, [](void* ud, const char*, int) { ++static_cast<Calls*>(ud)->logs; });
  ASSERT_EQ(testsupport::InitRegistered(InitConfig()), 1);
  RegisterEveryCallback(&calls_);

  // Two gateways, each with four video channels and audio, offsets every 100 ms on the data channel
  // from a clock 3 s behind this host's.
  const std::string gws[2] = {gw_, serverlive::Unique("gw")};
  std::unique_ptr<gwtest::GatewayProcess> gateways[2];
  std::string channels;
  for (int s = 0; s < kStreamsPerGateway; ++s) channels += "track_video" + std::to_string(s) + ",";
  channels += "track_audio0";
  for (int g = 0; g < 2; ++g) {
    gateways[g] = std::make_unique<gwtest::GatewayProcess>(
        "http://127.0.0.1:" + std::to_string(room_port_), gws[g], gws[g], clip, dir_.path(),
        std::vector<std::string>{"--channels", channels, "--mqtt-port", std::to_string(mqtt_port_),
                                 "--offset-period-ms", "100", "--clock-skew-ms", "3000"});
  }
  for (auto& gateway : gateways) ASSERT_TRUE(gateway->WaitJoined(30000));

  const double setup_s = since(test_start);
  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = CpuSeconds(getpid());
  const double gw_cpu_start[2] = {CpuSeconds(gateways[0]->process().pid()),
                                  CpuSeconds(gateways[1]->process().pid())};

  for (int g = 0; g < 2; ++g) {
    {
      std::lock_guard<std::mutex> lock(calls_.mutex);
      calls_.gateway_base[gws[g]] = g * kStreamsPerGateway;
    }
    int streams[kStreamsPerGateway];
    int windows[kStreamsPerGateway];
    for (int s = 0; s < kStreamsPerGateway; ++s) {
      streams[s] = s;
      windows[s] = g * kStreamsPerGateway + s;
    }
    ASSERT_EQ(KELO_connect(gws[g].c_str(), RecordConfig(g * kStreamsPerGateway).c_str(), kStreamsPerGateway,
                           streams, windows),
              1);
  }
  // Every window shows pictures before the run counts.
  const bool all_started = WaitUntil(
      [&] {
        for (int w = 0; w < kWindows; ++w)
          if (calls_.frames[w] < 5) return false;
        return true;
      },
      60s);
  {
    const auto counts = FrameCounts();
    std::string text;
    for (int w = 0; w < kWindows; ++w) text += " " + std::to_string(w) + ":" + std::to_string(counts[w]);
    ASSERT_TRUE(all_started) << "frames per window:" << text;
  }
  const double first_frames_s = since(wall_start);

  const std::string rtmp = testsupport::TestbedValue("KELO_RTMP_URL");
  ASSERT_FALSE(rtmp.empty());
  const std::string push_name = "endurance" + std::to_string(getpid());
  const int64_t shown_before_push = FrameCounts()[0];
  ASSERT_EQ(KELO_startMediaPush(0, (rtmp + "/" + push_name).c_str()), 1);

  // The run: control data every 100 ms, each gateway in turn; every 5 s each window must have
  // shown new frames since the last check.
  const auto run_end = std::chrono::steady_clock::now() + std::chrono::seconds((seconds + 4) / 5 * 5) + 50ms;
  auto next_check = std::chrono::steady_clock::now() + 5s;
  auto last_counts = FrameCounts();
  std::vector<std::string> sent[2];
  int refused = 0, checks = 0;
  auto tick = std::chrono::steady_clock::now();
  for (int n = 0; std::chrono::steady_clock::now() < run_end; ++n) {
    const int g = n % 2;
    const std::string body = "endurance control " + std::to_string(n) + std::string("\0\x01\xff", 3);
    if (KELO_sendControlData(gws[g].c_str(), body.data(), static_cast<int>(body.size()), 1) == 1) {
      sent[g].push_back(body);
    } else {
      ++refused;
    }
    tick += 100ms;
    std::this_thread::sleep_until(tick);  // on purpose: control data every 100 ms
    if (std::chrono::steady_clock::now() >= next_check) {
      next_check += 5s;
      ++checks;
      const auto counts = FrameCounts();
      for (int w = 0; w < kWindows; ++w)
        EXPECT_GT(counts[w], last_counts[w])
            << "window " << w << " showed no frame in 5 s (check " << checks << ")";
      last_counts = counts;
    }
  }
  EXPECT_EQ(refused, 0);
  const auto counts = FrameCounts();

  // Each control message reached its gateway and came back as its report, byte for byte.
  const bool all_echoed = WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(calls_.mutex);
        for (int g = 0; g < 2; ++g)
          for (const std::string& body : sent[g])
            if (!calls_.reports.count(gws[g] + " " + body)) return false;
        return true;
      },
      20s);
  EXPECT_TRUE(all_echoed);

  EXPECT_EQ(KELO_stopMediaPush(0), 1);
  const double run_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double run_cpu = CpuSeconds(getpid()) - cpu_start;
  const double gw_cpu[2] = {CpuSeconds(gateways[0]->process().pid()) - gw_cpu_start[0],
                            CpuSeconds(gateways[1]->process().pid()) - gw_cpu_start[1]};

  int all[kWindows];
  for (int w = 0; w < kWindows; ++w) all[w] = w;
  const auto teardown_start = std::chrono::steady_clock::now();
  ASSERT_EQ(KELO_disconnect(all, kWindows), 1);
  for (int w = 0; w < kWindows; ++w) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          const auto states = States(w);
          return !states.empty() && states.back() == 0;
        },
        20s))
        << "window " << w;
    const auto states = States(w);
    std::string text;
    for (int state : states) text += " " + std::to_string(state);
    // Connecting, connected and, at the end, disconnected. A connection that a starved machine lost
    // on the way may fail and be rebuilt (disconnected, connecting, connected again); a state is
    // never reported twice in a row.
    ASSERT_GE(states.size(), 3u) << "window " << w << " states:" << text;
    EXPECT_EQ(states.front(), 1) << "window " << w << " states:" << text;
    EXPECT_EQ(std::vector<int>(states.end() - 2, states.end()), std::vector<int>({2, 0}))
        << "window " << w << " states:" << text;
    EXPECT_EQ(std::adjacent_find(states.begin(), states.end()), states.end())
        << "window " << w << " states:" << text;
    if (states.size() > 3)
      std::printf("endurance: window %d rebuilt its connection, states:%s\n", w, text.c_str());
  }
  KELO_destroy();
  const double teardown_s = since(teardown_start);

  // The service heard of each window's first decoded frame once ("decode first cost" events).
  auto first_decodes = [&] {
    size_t n = 0;
    for (const auto& record : FromDevice(9))
      for (size_t at = record.msg.find("\"Id\":\t104003"); at != std::string::npos;
           at = record.msg.find("\"Id\":\t104003", at + 1))
        ++n;
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return first_decodes() >= static_cast<size_t>(kWindows); }, 10s));
  EXPECT_EQ(first_decodes(), static_cast<size_t>(kWindows));

  // Figures of the run, for the record.
  int64_t total_frames = 0, total_encoded = 0, total_keys = 0;
  for (int w = 0; w < kWindows; ++w) {
    total_frames += counts[w];
    total_encoded += calls_.encoded[w];
    total_keys += calls_.key_frames[w];
  }
  std::printf(
      "endurance: %d s run, %.1f s wall from connect to push stop, test process %.1f CPU s (%.0f%%), "
      "gateways %.1f and %.1f CPU s, peak RSS %ld kB; clip and simulators %.1f s, connect to frames in "
      "every window %.1f s, disconnect and destroy %.1f s\n",
      seconds, run_wall, run_cpu, 100.0 * run_cpu / run_wall, gw_cpu[0], gw_cpu[1], PeakResidentKb(), setup_s,
      first_frames_s, teardown_s);
  std::printf(
      "endurance: frames %lld (%.1f fps per window), encoded %lld (%lld key), control %zu+%zu sent, "
      "reports %zu, videotime %lld, latency %lld, all-latency %lld, media state %lld, media info %lld, "
      "audio info %lld, permission %lld, network %lld, signal %lld, diag %lld, log lines %lld\n",
      static_cast<long long>(total_frames), total_frames / run_wall / kWindows,
      static_cast<long long>(total_encoded), static_cast<long long>(total_keys), sent[0].size(),
      sent[1].size(), calls_.reports.size(), static_cast<long long>(calls_.videotimes.load()),
      static_cast<long long>(calls_.latencies.load()), static_cast<long long>(calls_.all_latencies.load()),
      static_cast<long long>(calls_.media_states.load()), static_cast<long long>(calls_.media_infos.load()),
      static_cast<long long>(calls_.audio_infos.load()), static_cast<long long>(calls_.permissions.load()),
      static_cast<long long>(calls_.network_states.load()),
      static_cast<long long>(calls_.signal_states.load()), static_cast<long long>(calls_.diag_reports.load()),
      static_cast<long long>(calls_.logs.load()));

  {
    std::lock_guard<std::mutex> lock(calls_.mutex);
    EXPECT_TRUE(calls_.errors.empty()) << calls_.errors.front();
  }
  EXPECT_EQ(calls_.bad_frames, 0);
  for (int w = 0; w < kWindows; ++w) {
    EXPECT_GT(calls_.key_frames[w], 0) << "window " << w;
    EXPECT_GE(calls_.encoded[w], counts[w] / 2) << "window " << w;
  }
  // The latency figures follow the offsets and the frames' capture times.
  EXPECT_GT(calls_.latencies, 0);
  EXPECT_GT(calls_.all_latencies, 0);
  EXPECT_GT(calls_.videotimes, 0);
  EXPECT_GT(calls_.media_states, 0);
  EXPECT_GT(calls_.media_infos, 0);
  EXPECT_GT(calls_.audio_infos, 0);

  // Every window's recordings: H.264 at 640x360 with the gateway's Opus audio.
  for (int w = 0; w < kWindows; ++w) {
    const auto files = mediafixture::FilesStartingWith(rec_, "window" + std::to_string(w) + "_stream");
    ASSERT_FALSE(files.empty()) << "window " << w;
    // A run longer than the file duration (30 s) went on in a second file.
    if (seconds > 35) {
      EXPECT_GE(files.size(), 2u) << "window " << w;
    }
    int64_t video_packets = 0;
    for (const std::string& file : files) {
      const auto streams = ProbeStreams(file);
      const StreamInfo* video = Find(streams, "h264");
      ASSERT_NE(video, nullptr) << file;
      EXPECT_EQ(video->width, kWidth) << file;
      EXPECT_EQ(video->height, kHeight) << file;
      EXPECT_NE(Find(streams, "opus"), nullptr) << file;
      video_packets += video->packets;
    }
    // At least half the frames the window showed were written.
    EXPECT_GE(video_packets, counts[w] / 2) << "window " << w;
  }
  std::printf("endurance: recordings read back in %.1f s\n", since(teardown_start) - teardown_s);
  // The push: nginx recorded it as FLV with the window's video, at least half the frames the window
  // showed while it went on (a starved run showed 7.7 frames a second per window).
  const int64_t shown_while_pushing = counts[0] - shown_before_push;
  const std::string push_dir = testsupport::TestbedValue("KELO_RTMP_RECORD_DIR");
  int64_t pushed_video = -1;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto files = mediafixture::FilesStartingWith(push_dir, push_name + "-");
        if (files.size() != 1) return false;
        const auto streams = ProbeStreams(files[0]);
        const StreamInfo* video = Find(streams, "h264");
        pushed_video = video ? video->packets : -1;
        return pushed_video >= shown_while_pushing / 2;
      },
      15s))
      << "push: " << pushed_video << " video packets; the window showed " << shown_while_pushing
      << " frames meanwhile";

  std::printf("endurance: recordings and push read back in %.1f s\n", since(teardown_start) - teardown_s);
  // The simulators stop as on SIGTERM, so that their own sanitizer and leak reports come out too.
  for (auto& gateway : gateways) {
    const int status = gateway->process().KillAndWait(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "gateway simulator status " << status;
    EXPECT_TRUE(gateway->process().WaitOutputEnd(10s)) << "the simulator's output never ended";
    const auto reports = gateway->SanitizerReports();
    EXPECT_TRUE(reports.empty()) << reports.front();
  }
}

}  // namespace
