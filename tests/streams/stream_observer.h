/*
 * Records what an engine and its streams report to their observer, and sets up a stream with a far
 * end to provoke those reports. Callbacks append to vectors under one mutex and the getters return
 * copies under it, so a test can poll from its own thread while callbacks still arrive. DataSetup
 * registers the observer before it makes the stream, then starts the far end; connect() must
 * succeed before a test can expect data to cross. Stream calls go through the fixture's loop,
 * whose thread id is kept so that a test can compare it with the recorded ones.
 */
#pragma once
// An observer for the data-channel, statistics and device tests: it keeps what the streams hand
// over (copied, since records are valid only during the call) and the thread of each call.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IMediaObserver.h"
#include "stream_harness.h"

namespace streamtest {

class DataObserver : public IMediaObserver {
 public:
  struct Message {
    std::string user;
    // Exactly the reported length, so zero bytes inside the payload are kept and countOf()
    // compares them too.
    std::string bytes;
    bool reliable;
    std::thread::id thread;
  };
  struct Track {
    std::string streamUser, user, trackId;
    int isSend, width, height, fps, bitrate, rtt, keyFrameCount, pubCount, keyFrameRequestCount;
    int64_t frameCount, totalSendPkts;
  };
  struct Network {
    // entries[i] belongs with users[i], localIps[i] and remoteIps[i]; the four vectors grow
    // together.
    std::vector<NetworkStats> entries;  // text pointers cleared
    std::vector<std::string> users, localIps, remoteIps;
    std::thread::id thread;
  };
  struct Device {
    std::string kind, user, name;
    int code, width, height, channels, sampleRate;
  };

  void onCustomDataFromDataChannel(const char* userId, const char* data, int length, bool reliable,
                                   void*) override {
    // The length must not be negative: the cast would turn -1 into a huge size and the string
    // constructor would throw.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(
        {userId, std::string(data, static_cast<size_t>(length)), reliable, std::this_thread::get_id()});
  }
  void onDataChannelSendThreshold(const char* userId, unsigned int threshold, void*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_thresholds.emplace_back(userId, threshold);
  }
  void onRTCStatistics(RTCStatistics* statistics) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each callback adds one inner vector, even when count is 0, so the size of reports() is the
    // number of callbacks and not of tracks.
    std::vector<Track> report;
    for (uint32_t i = 0; i < statistics->count; ++i) {
      const RTCTrackStats& s = statistics->stats[i];
      // Filled by position: the order must match Track's declaration. Most neighbours are plain
      // ints, so two swapped values would still compile. The three ids must not be null, since
      // each becomes a std::string.
      report.push_back({s.streamUserId, s.userId, s.trackId, s.isSend, s.width, s.height, s.fps, s.bitrate,
                        s.rtt, s.keyFrameCount, s.pubCount, s.keyFrameRequestCount, s.frameCount,
                        s.totalSendPkts});
    }
    m_reports.push_back(report);
  }
  void onNetworkStat(NetworkStatsArray* stats, void*) override {
    // Built before the lock is taken, so the mutex is held only for the final append.
    Network network;
    network.thread = std::this_thread::get_id();
    for (uint32_t i = 0; i < stats->count; ++i) {
      NetworkStats entry = stats->stats[i];
      network.users.emplace_back(entry.userId);
      network.localIps.emplace_back(entry.localIp);
      network.remoteIps.emplace_back(entry.remoteIp);
      // The text was copied just above; clearing the pointers keeps a test from reading memory
      // that is valid only during the callback.
      entry.userId = entry.localIp = entry.remoteIp = nullptr;
      network.entries.push_back(entry);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_networks.push_back(network);
  }
  void onInitCamera(const char* userId, int code, DeviceInfo* info, void*) override {
    device("camera", userId, code, info);
  }
  void onInitMic(const char* userId, int code, DeviceInfo* info, void*) override {
    device("mic", userId, code, info);
  }
  void onInitPlayOut(const char* userId, int code, DeviceInfo* info, void*) override {
    device("playout", userId, code, info);
  }

  std::vector<Message> messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
  }
  // Messages whose bytes are exactly these.
  size_t countOf(const std::string& bytes) {
    // Takes no lock of its own: messages() locks the mutex, which is not recursive, so locking
    // here as well would deadlock.
    size_t n = 0;
    for (const Message& m : messages()) n += m.bytes == bytes;
    return n;
  }
  std::vector<std::vector<Track>> reports() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
  }
  std::vector<Network> networks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_networks;
  }
  std::vector<Device> devices() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devices;
  }
  std::vector<std::pair<std::string, unsigned>> thresholds() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thresholds;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Thresholds are not emptied here, so thresholds() still returns those reported before the
    // call.
    m_messages.clear();
    m_reports.clear();
    m_networks.clear();
    m_devices.clear();
  }

 private:
  void device(const char* kind, const char* userId, int code, DeviceInfo* info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A missing device name is stored as an empty string; info itself and userId must not be null.
    m_devices.push_back({kind, userId, info->deviceName != nullptr ? info->deviceName : "", code, info->width,
                         info->height, info->channels, info->sampleRate});
  }
  std::mutex m_mutex;
  std::vector<Message> m_messages;
  std::vector<std::pair<std::string, unsigned>> m_thresholds;
  std::vector<std::vector<Track>> m_reports;
  std::vector<Network> m_networks;
  std::vector<Device> m_devices;
};

// A connected stream of an engine with this observer, and its far end (the nodrix test peer).
struct DataSetup {
  DataObserver observer;  // outlives the engine
  EngineFixture fixture;
  std::unique_ptr<FarEnd> far;
  // Members are destroyed in reverse order, so this reference is dropped first, then the far end,
  // the fixture and last the observer.
  std::shared_ptr<TestSendStream> stream;
  std::thread::id loopThread;

  // slot: 0..9, the port range of rangeBase (each test runs in a process of its own under ctest).
  explicit DataSetup(int slot, const std::string& userId = "op-7") {
    // Wraps larger numbers into the ten ranges: 14 becomes 4. The stream then gets the range's
    // ports 0 to 4 and the far end 5 to 9, so the two never compete for a port.
    slot %= 10;
    fixture.engine()->RegisterMediaObserver(&observer, nullptr);
    fixture.onLoop([&] { loopThread = std::this_thread::get_id(); });
    stream = fixture.makeStream(userId, rangeBase(slot), rangeBase(slot) + 4);
    far = std::make_unique<FarEnd>(NODRIX_TEST_PEER, rangeBase(slot) + 5, rangeBase(slot) + 9);
  }
  // Sets the stream's double-transmission flag (as the engine's setting would have).
  void setDoubleTrans(bool on) {
    // Read, change and write back in one loop task, so the other settings keep their values.
    fixture.onLoop([&] {
      strova::StreamConfig config = stream->streamConfig();
      config.data_doule_trans = on ? 1 : 0;
      stream->setStreamConfig(config);
    });
  }
  bool connect() {
    if (!far->ready()) return false;
    bool accepted = false;
    // The connection has to exist before negotiate() can use it; both run in one task, and the
    // result is read once onLoop has returned.
    fixture.onLoop([&] {
      stream->createPeerConnection(true);
      accepted = stream->negotiate(far.get());
    });
    // Both ends connected: a message the far end sends before its own side is up is lost.
    return accepted && eventually([&] { return stream->getState() == kPeerStateConnected; }) &&
           !far->process().WaitFor("state 2", 15s).empty();
  }
  int send(const std::string& bytes, const DataChannelParam& param) {
    // A start value that stands out if the task never stores a result.
    int result = 99;
    fixture.onLoop(
        [&] { result = stream->sendMessageViaDataChannel(bytes, static_cast<int>(bytes.size()), param); });
    return result;
  }
};

}  // namespace streamtest
