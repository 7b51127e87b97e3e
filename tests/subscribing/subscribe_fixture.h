#pragma once
// An operator's engine in the gateway simulator's room: an observer that records what the engine
// reports of subscriptions and received media, and a fixture with its own simulator and clip.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IMediaEngine.h"
#include "gateway_process.h"
#include "host_support.h"
#include "session.h"
#include "strova_api.h"
#include "temp_dir.h"

namespace subtest {

using Strings = std::vector<std::string>;
using siotest::json;

// One delivered encoded packet.
struct Packet {
  int64_t timestamp = 0;
  int64_t engineTime = 0;
  int64_t rtpTime = 0;
  bool key = false;
  int codec = 0;
  uint64_t size = 0;
};

class ReceiveObserver : public IMediaObserver {
 public:
  ~ReceiveObserver() override;
  void onJoined(const char* userId, bool success, void*) override;
  void onRemoteMediaChannelAdded(const char* userId, const char* channelId, MediaChannelType type,
                                 void*) override;
  void onSubscribe(const char* userId, const char* channelId, MediaChannelType type, int code,
                   void*) override;
  void onPublish(const char* userId, const char* channelId, MediaChannelType type, int code, void*) override;
  void onRTCStatistics(RTCStatistics* statistics) override;
  void onUnsubscribe(const char* userId, const char* channelId, MediaChannelType type, int code,
                     void*) override;
  void onRemoteMediaChannelFirstPacket(const char* userId, const char* channelId, MediaChannelType type,
                                       void*) override;
  void onRemoteEncodedVideo(const char* userId, const MediaPacket& packet, const char* channelId,
                            MediaChannelType type, void*) override;
  void onRemoteEncodedAudio(const char* userId, const MediaPacket& packet, const char* channelId,
                            MediaChannelType type, void*) override;
  void onRemoteVideoFrame(const char* userId, const VideoFrame& frame, const char* channelId, void*) override;
  void onInitPlayOut(const char* userId, int code, DeviceInfo* info, void*) override;
  void onPeerConnectionState(const char* userId, PeerState state, void*) override;
  void onCustomDataFromDataChannel(const char* userId, const char* data, int length, bool reliable,
                                   void*) override;
  void onEvent(const char* userId, int level, int event, int64_t ts, const char* attr, void*) override;

  Strings lines();
  Strings with(const std::string& prefix);
  // The default is generous: a publish or subscription answered by the shared testbed, while the
  // whole suite runs under ThreadSanitizer on two cores, has taken longer than 15 s.
  bool wait(const std::string& prefix, size_t times = 1, int ms = 30000);
  std::vector<Packet> packets(const std::string& channelId);
  size_t packetCount(const std::string& channelId);
  // The other channel's last timestamp when a channel's first packet was delivered (-1: none).
  int64_t otherAtFirst(const std::string& channelId);
  std::vector<std::string> customData();
  // The last statistics entry of a received track (isSend 0), if any.
  bool receivedTrackStats(const std::string& trackId, int* fps, uint64_t* interval);
  // Appends every delivered video packet of channelId to path.
  void recordVideo(const std::string& channelId, const std::string& path);
  void stopRecording();
  // The bytes and key flags of the delivered video packets of channelId, up to the first `limit`.
  struct Unit {
    std::vector<uint8_t> bytes;
    bool key = false;
  };
  void keepVideoUnits(const std::string& channelId, size_t limit);
  std::vector<Unit> keptUnits();
  struct Decoded {
    uint64_t frames = 0;
    int width = 0, height = 0, type = -1;
    bool lengthsRight = true;
    int64_t engineTime = 0;
  };
  Decoded decoded(const std::string& channelId);
  void clearMedia();
  // Called with each connection state report, on the thread that reports it, before the report is
  // recorded; an empty hook removes it.
  void setStateHook(std::function<void(const std::string& userId, int state)> hook);

 private:
  void add(const std::string& line);
  void addPacket(const std::string& channelId, const MediaPacket& packet);
  std::mutex mu_;
  Strings lines_;
  std::map<std::string, std::vector<Packet>> packets_;
  std::map<std::string, int64_t> otherAtFirst_;
  std::map<std::string, Decoded> decoded_;
  std::vector<std::string> custom_;
  std::map<std::string, std::pair<int, uint64_t>> recvStats_;
  std::string recordChannel_;
  FILE* record_ = nullptr;
  std::string keepChannel_;
  size_t keepLimit_ = 0;
  std::vector<Unit> kept_;
  std::function<void(const std::string&, int)> stateHook_;
};

struct EngineDeleter {
  void operator()(quvix::IMediaEngine* e) const { DestroyStrovaEngine(e); }
};
using EnginePtr = std::unique_ptr<quvix::IMediaEngine, EngineDeleter>;

// An observer report ("sub ...", "pub ...") of an attempt the engine gave up on: its answer came
// after the engine's time limit (-1000).
inline bool GivenUp(const std::string& report) {
  return report.size() >= 6 && report.compare(report.size() - 6, 6, " -1000") == 0;
}

// NTP milliseconds now.
int64_t NtpNowMs();

// ffprobe's count of the frames and key frames of an Annex B H.264 file, with the first frame's size.
struct ProbeResult {
  int frames = -1, keys = -1, width = 0, height = 0;
};
ProbeResult ProbeH264(const std::string& path);

class Subscribing : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Starts the simulator (extra: its further options) and the engine (mode: the engine's mode word;
  // doubleTrans: data double transmission).
  void start(const std::vector<std::string>& extra = {}, int mode = 0, bool doubleTrans = false);
  void join();
  // Joins and waits until both of the gateway's channels are announced to the engine.
  void joinAndSeeChannels();
  // Starts, joins, subscribes both channels and waits until the connection is up (state 2).
  void startWithBothChannelsSubscribed();
  // Waits for the engine's report of a subscription or publication (prefix: "sub <user> <channel> " or
  // "pub ..."). One the engine gave up on because its answer came after the engine's time limit
  // (-1000, as on a loaded machine) is made again by again(), as an application would, up to three
  // times. The last report's code is 0.
  bool answeredAfterRetries(const std::string& prefix, const std::function<int()>& again);
  // Reports of a prefix without the given-up attempts that answeredAfterRetries made again.
  Strings withoutGivenUp(const std::string& prefix);
  // The simulator drops this user's subscribing connection; the engine reports it failed (state 5).
  // whileFailed, if given, runs in that report's callback: before the engine can have rebuilt the
  // connection, however slowly the test's own thread is scheduled.
  void dropSubscribingConnection(const std::function<void()>& whileFailed = nullptr);
  // The simulator's link of this test's user in a direction, or null.
  json link(const std::string& direction = "sub");
  json gatewayRecords() { return gw_->control().Records(); }
  // What the simulator has sent on a channel of the "sub" link ("frames", "keys" or
  // "first_capture_ms"), the channel still subscribed or not; -1 when it has sent nothing there.
  int64_t sentFrames(const std::string& channelId, const char* what = "frames");

  static testsupport::TempDir* dir_;
  testsupport::TempDir records_;
  std::string url_, room_, user_;
  const std::string gateway_ = "gateway";
  std::unique_ptr<siotest::RoomControl> ctl_;
  std::unique_ptr<gwtest::GatewayProcess> gw_;
  ReceiveObserver observer_;
  EnginePtr engine_;
};

}  // namespace subtest
