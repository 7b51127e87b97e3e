// Media push of a window: an RTMP push into nginx's RTMP module (the testbed records what it
// receives) and an RTSP push into an ffmpeg that listens for it, fed with ffmpeg-made media.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <thread>

#include "registered_init.h"
#include "api/process_state.h"
#include "api_test_support.h"
#include "child_process.h"
#include "common/sdk_logger.h"
#include "kelo_remote.h"
#include "line_recorder.h"
#include "manager/server/kelo_manager_server.h"
#include "media_fixture.h"
#include "temp_dir.h"
#include "testbed_env.h"
#include "wait_until.h"

using mediafixture::Packet;

namespace {

// What the tests expect for a slot out of range as well as for a stop on a window that has no
// push. It is negative as int32_t.
constexpr int32_t kNoPush = static_cast<int32_t>(0xff100000);

// The server manager with its window count set as an initialisation would.
class PushManager : public KeloManagerServer {
 public:
  // The count bounds the slots: with 8, slots 0 to 7 take a push, while -1 and 8 are refused.
  explicit PushManager(int32_t max_streams) { max_streams_ = max_streams; }
  void AddRecorder(int32_t conn_fd, const std::string& pattern) {
    std::lock_guard<std::mutex> lock(media_lock_);
    auto& r = recorders_[conn_fd];
    r = std::make_unique<MediaStorager>();
    // Kind 2 records video and audio, and a split length of 0 keeps everything in one file.
    r->Setup(pattern, "ts", 2, 0);
  }
  // Hands packets straight to a window, without any connection; base_ms is added to the time each
  // packet already has.
  void Feed(int32_t conn_fd, const std::vector<Packet>& packets, int64_t base_ms = 0) {
    for (const auto& p : packets) {
      StoreWindowPacket(conn_fd, p.data.data(), static_cast<int32_t>(p.data.size()), base_ms + p.ms, p.audio,
                        p.key);
    }
  }
};

// Filled once in SetUpTestSuite and only read afterwards.
std::vector<Packet> g_h264, g_opus;

// The one FLV file that nginx recorded for a stream name, once ffprobe can read it whole.
mediafixture::Probe WaitForRecord(const std::string& stream, size_t min_video) {
  const std::string dir = testsupport::TestbedValue("KELO_RTMP_RECORD_DIR");
  mediafixture::Probe probe;
  // The result of the wait is not used: after a timeout the last probe is returned as it is,
  // perhaps with too few packets, so callers check ok and the counts themselves.
  testsupport::WaitUntil(
      [&] {
        const auto files = mediafixture::FilesStartingWith(dir, stream + "-");
        // The dash ends the stream name, so a name that merely begins the same does not match. No
        // file yet, or more than one, means polling on.
        if (files.size() != 1) return false;
        probe = mediafixture::ProbeFile(files[0]);
        // Stream 0 is taken to be the video. Waiting for min_video packets gets past a recording
        // that is readable but not yet complete.
        return probe.ok && !probe.streams.empty() && probe.count(0) >= static_cast<int>(min_video);
      },
      std::chrono::seconds(15), std::chrono::milliseconds(100));
  return probe;
}

// True while the receiver still records into the file: nginx holds a write lock on it until the
// publish ends.
bool BeingRecorded(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  // F_GETLK takes no lock; it reports one that would conflict. A read lock conflicts only with
  // another process's write lock, and l_type comes back as F_UNLCK when there is none.
  const bool locked = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return locked;
}

// Waits up to 10 s for the recording state of the one file of a stream name.
bool WaitRecording(const std::string& stream, bool recording) {
  const std::string dir = testsupport::TestbedValue("KELO_RTMP_RECORD_DIR");
  return testsupport::WaitUntil(
      [&] {
        const auto files = mediafixture::FilesStartingWith(dir, stream + "-");
        // A missing file satisfies neither state, so a wait for false also proves that the
        // recording exists.
        return files.size() == 1 && BeingRecorded(files[0]) == recording;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100));
}

// True once something listens on the local TCP port.
bool WaitListening(int port) {
  char wanted[16];
  // The kernel's table prints ports as four upper-case hex digits after a colon: 8080 appears as
  // :1F90.
  snprintf(wanted, sizeof(wanted), ":%04X", port);
  return testsupport::WaitUntil(
      [&] {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        while (std::getline(tcp, line)) {
          // 0A is the LISTEN state. Reading the table needs no trial connection, which the
          // receiver could take for its one client.
          if (line.find(wanted) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
}

// A port that nothing uses at the moment.
int FreePort() {
  // With sin_port left at 0, bind lets the kernel choose the port and getsockname reads it back.
  // The socket is closed again so that the receiver can bind the port itself; 0 is returned when
  // either call fails.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

class MediaPushTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string d = testsupport::BinaryDir() + "/tmp";
    // The result is ignored because the directory usually exists already; it also holds the media
    // that MakeOnce reuses between runs.
    mkdir(d.c_str(), 0755);
    g_h264 = mediafixture::ReadPackets(mediafixture::MakeVideo(d, "libx264", 7, 320, 240), false);
    g_opus = mediafixture::ReadPackets(mediafixture::MakeOpus(d, 7), true);
  }
  // Seconds() indexes g_h264 without a bounds check, and the longest range used here, Seconds(0,
  // 3), needs 90 packets. Media that ffmpeg failed to make leaves the vector empty and stops the
  // test here.
  void SetUp() override { ASSERT_GT(g_h264.size(), 90u); }

  // Cuts the half-open range [from, to) out of the media, video by index and audio by time:
  // Seconds(2, 3) takes frames 60 to 89 and the Opus packets from 2000 ms up to, but not
  // including, 3000 ms. Packets keep their times from the source file, so this range does not
  // restart at 0.
  static std::vector<Packet> Seconds(int from, int to) {
    std::vector<Packet> v(g_h264.begin() + from * 30, g_h264.begin() + to * 30);
    std::vector<Packet> a;
    for (const auto& p : g_opus) {
      if (p.ms >= from * 1000 && p.ms < to * 1000) a.push_back(p);
    }
    return mediafixture::Interleave(v, a);
  }
  static std::string Unique(const std::string& name) {
    // The record directory outlives a test, and WaitForRecord accepts only a single matching file;
    // the process id and clock digits keep names from earlier runs and other tests apart.
    return name + std::to_string(getpid()) + "_" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
  }
};

TEST_F(MediaPushTest, RtmpCarriesVideoOnlyAndStopsOnce) {
  const std::string url = testsupport::TestbedValue("KELO_RTMP_URL");
  ASSERT_FALSE(url.empty());
  const std::string stream = Unique("t");
  LineRecorder lines;
  PushManager manager(8);
  ASSERT_EQ(manager.StartMediaPush(0, url + "/" + stream), 1);
  EXPECT_EQ(lines.count("StartMediaPush conn_fd: 0 init type: rtmp"), 1u);
  manager.Feed(0, Seconds(0, 3));
  // The feed does contain Opus packets; an RTMP push has to pass over them silently.
  EXPECT_EQ(lines.count("not ready skip frame"), 0u) << "Opus dropped without a line";
  EXPECT_EQ(manager.StopMediaPush(0), 1);
  EXPECT_EQ(manager.StopMediaPush(0), kNoPush);
  const auto probe = WaitForRecord(stream, 90);
  ASSERT_TRUE(probe.ok);
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].codec, "h264");
  // Exact, not a lower bound: 3 s at 30 fps is 90 frames, so neither the opening key frame nor the
  // last frames before the stop may be lost.
  EXPECT_EQ(probe.count(0), 90);
}

TEST_F(MediaPushTest, ExportsPushAWindowOfTheInitialisedLibrary) {
  const std::string device = Unique("op-push");
  ASSERT_EQ(
      testsupport::InitRegistered(apitest::PrivateConfig(device, testsupport::TestbedPort("KELO_MQTT_PORT"))),
      1);
  auto manager = std::dynamic_pointer_cast<KeloManagerServer>(CurrentManager());
  ASSERT_TRUE(manager);
  const std::string stream = Unique("x");
  ASSERT_EQ(KELO_startMediaPush(0, (testsupport::TestbedValue("KELO_RTMP_URL") + "/" + stream).c_str()), 1);
  for (const auto& p : Seconds(0, 2)) {
    manager->StoreWindowPacket(0, p.data.data(), static_cast<int32_t>(p.data.size()), p.ms, p.audio, p.key);
  }
  // The order matters: the first case ends the running push, which is why the same call gives
  // kNoPush in the second. Slot 4 is one past the last window of this configuration.
  struct Case {
    const char* name;
    std::function<int()> call;
    int result;
  } cases[] = {
      {"stop", [] { return KELO_stopMediaPush(0); }, 1},
      {"stop again", [] { return KELO_stopMediaPush(0); }, kNoPush},
      {"start on slot -1", [] { return KELO_startMediaPush(-1, "rtmp://127.0.0.1:1/live/y"); }, kNoPush},
      {"start on slot max_streams", [] { return KELO_startMediaPush(4, "rtmp://127.0.0.1:1/live/y"); },
       kNoPush},
      {"stop on slot max_streams", [] { return KELO_stopMediaPush(4); }, kNoPush},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.result) << c.name;
  // Drops the test's own reference first, so that it does not keep the manager alive beyond
  // KELO_destroy.
  manager.reset();
  KELO_destroy();
  const auto probe = WaitForRecord(stream, 60);
  ASSERT_TRUE(probe.ok);
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].codec, "h264");
  EXPECT_EQ(probe.count(0), 60);
}

TEST_F(MediaPushTest, SecondStartEndsTheFirstPush) {
  const std::string url = testsupport::TestbedValue("KELO_RTMP_URL");
  const std::string first = Unique("a");
  const std::string second = Unique("b");
  PushManager manager(8);
  ASSERT_EQ(manager.StartMediaPush(3, url + "/" + first), 1);
  manager.Feed(3, Seconds(0, 2));
  // Seeing the recording open first makes the later check one of a real change from open to
  // closed, caused by the second start.
  ASSERT_TRUE(WaitRecording(first, true)) << "the receiver never recorded the first push";
  ASSERT_EQ(manager.StartMediaPush(3, url + "/" + second), 1);
  // The receiver saw the first publish end (its recording closed) while the second push has not
  // sent anything yet, and the first recording is complete.
  EXPECT_TRUE(WaitRecording(first, false)) << "the first push is still open at the receiver";
  const auto probe_first = WaitForRecord(first, 60);
  ASSERT_TRUE(probe_first.ok);
  EXPECT_EQ(probe_first.count(0), 60);
  // These packets start at 4000 ms: Seconds(2, 3) begins at 2000 and the base adds another 2000.
  // The new push therefore has to cope with a first time far from zero.
  manager.Feed(3, Seconds(2, 3), 2000);
  EXPECT_EQ(manager.StopMediaPush(3), 1);
  const auto probe_second = WaitForRecord(second, 30);
  ASSERT_TRUE(probe_second.ok);
  EXPECT_EQ(probe_second.count(0), 30);
}

TEST_F(MediaPushTest, RtspCarriesVideoAndAudioOverTcp) {
  testsupport::TempDir out;
  const int port = FreePort();
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
  const std::string file = out.File("received.mkv");
  // The receiver takes TCP only: a push that set up UDP would be refused.
  testsupport::ChildProcess receiver({"ffmpeg", "-v", "info", "-rtsp_flags", "listen", "-rtsp_transport",
                                      "tcp", "-timeout", "20", "-i", url, "-c", "copy", "-f", "matroska",
                                      file});
  ASSERT_TRUE(receiver.started());
  // A started process is not yet a listening one; the push begins only when ffmpeg has its socket
  // open.
  ASSERT_TRUE(WaitListening(port));
  PushManager manager(8);
  ASSERT_EQ(manager.StartMediaPush(7, url), 1);
  manager.Feed(7, Seconds(0, 3));
  EXPECT_EQ(manager.StopMediaPush(7), 1);
  // The receiver ends by itself when the push ends (signal 0 only waits).
  receiver.KillAndWait(0);
  // Probed only after the receiver has exited, when the Matroska file is finished.
  const auto probe = mediafixture::ProbeFile(file);
  ASSERT_TRUE(probe.ok);
  ASSERT_EQ(probe.streams.size(), 2u);
  // Streams are looked up by codec, so their order in the file does not matter; index_of gives -1
  // for one that is absent.
  const int v = probe.index_of("h264");
  const int a = probe.index_of("opus");
  ASSERT_GE(v, 0);
  ASSERT_GE(a, 0);
  // Lower bounds leave room for packets lost at the edges of the session: 3 s hold 90 video frames
  // and, at 20 ms a packet, about 150 Opus packets.
  EXPECT_GE(probe.count(v), 85);
  EXPECT_GT(probe.count(a), 100);
}

TEST_F(MediaPushTest, SlotsAndTargetsThatGetNoPush) {
  LineRecorder lines;
  PushManager manager(8);
  // Gives slot 2 a recorder but no push, so the stop below must tell the two apart instead of
  // accepting whatever the window holds.
  manager.AddRecorder(2, testsupport::BinaryDir() + "/tmp/never_written");
  struct Case {
    const char* name;
    int32_t slot;
    int32_t start_result;  // 0: StartMediaPush not called
    int32_t stop_result;
  } cases[] = {
      {"slot -1", -1, kNoPush, kNoPush},
      {"slot max_streams", 8, kNoPush, kNoPush},
      {"last slot", 7, 1, 1},
      {"window that only records", 2, 0, kNoPush},
      {"never started", 5, 0, kNoPush},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.start_result != 0) {
      EXPECT_EQ(manager.StartMediaPush(c.slot, "rtmp://127.0.0.1:1/live/x"), c.start_result);
    }
    EXPECT_EQ(manager.StopMediaPush(c.slot), c.stop_result);
  }
  EXPECT_EQ(lines.count("StartMediaPush param error conn_fd: -1"), 1u);
  EXPECT_EQ(lines.count("StartMediaPush param error conn_fd: 8"), 1u);
  EXPECT_EQ(lines.count("StopMediaPush param error conn_fd: 2"), 1u);
  EXPECT_EQ(lines.count("StopMediaPush conn_fd: 7"), 1u);
}

TEST_F(MediaPushTest, PushTypeAndKindFromTheTarget) {
  LineRecorder lines;
  PushManager manager(8);
  // The type is the text before the first colon with its case kept; without a colon it is the
  // whole target, and with a leading colon it is empty.
  struct Case {
    std::string target;
    std::string type;
  } cases[] = {{"rtmp://h/live/x", "rtmp"},
               {"rtsp://h/x", "rtsp"},
               {"RTMP://h/live/x", "RTMP"},
               {"nocolon", "nocolon"},
               {":x", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Even a target that is no URL gives 1, so the result means that the slot took the target, not
    // that a receiver was reached. Each start replaces the push before it on slot 1.
    EXPECT_EQ(manager.StartMediaPush(1, c.target), 1);
    // count() looks for a substring: the empty type matches the lines of all five starts, while
    // the others match one each, as "rtmp" and "RTMP" differ in case.
    EXPECT_EQ(lines.count("StartMediaPush conn_fd: 1 init type: " + c.type), c.type.empty() ? 5u : 1u);
  }
  // Five starts on one slot leave a single push, so one stop is enough.
  EXPECT_EQ(manager.StopMediaPush(1), 1);
}

}  // namespace
