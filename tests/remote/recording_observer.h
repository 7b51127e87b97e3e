/*
 * Turns the callbacks into a mutex-guarded record that a test can read, or block on, from another
 * thread. Apart from the server url and signal queries, which just return their settings, the
 * callbacks format their arguments and pass the text to add, which runs on_report, stores the line
 * and wakes the waiters. WaitLine and WaitPrefix count matching lines under that same mutex.
 * Events, network statistics and packet timestamps also go into their own vectors, for tests that
 * need values rather than text.
 */
#pragma once
// A KeloRemoteObserver for the adapter tests: writes every report as one text line ("videoAdded gw 3",
// "signalJoin gw", "rejoin gw 0 3000", ...) with the thread it arrived on, keeps events, statistics
// and packets, and answers the four queries from its settings (or from a manager given to it).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/core/kelo_manager_interface.h"
#include "time_scale.h"
#include "remote/kelo_remote_observer.h"

namespace remotetest {

class RecordingObserver : public KeloRemoteObserver {
 public:
  // The thread is the one that called add, so a test can check which thread delivered a report.
  struct Line {
    std::string text;
    std::thread::id thread;
  };

  // ---- Query answers. ----
  std::string server_url;
  // Like the other settings here, this is read without mutex_, so set it while no report or query
  // can run on another thread.
  std::string signal = "NONE_SIG";
  // When set, room configurations come from it (a manager on the service simulator).
  KeloManagerInterface* manager = nullptr;
  // Called after a ReJoin is recorded (the test plays the manager's later join).
  std::function<void(const std::string&, int32_t, int32_t)> on_rejoin;
  // Called at the start of every report (tests that hold a lock or release the owner).
  std::function<void()> on_report;

  void rtcOnMediaEngineState(const std::string& gwid, int32_t stream_id, int32_t state) override {
    add("engineState " + gwid + " " + std::to_string(stream_id) + " " + std::to_string(state));
  }
  void rtcOnStatistics(const std::string& gwid, int32_t stream_id, const RTCTrackStats& entry) override {
    // A null trackId becomes an empty string, because appending a null pointer to a std::string is
    // undefined; the line then ends in a space.
    add("statistics " + gwid + " " + std::to_string(stream_id) + " " + (entry.trackId ? entry.trackId : ""));
  }
  void rtcOnNetworkStat(std::vector<NetworkStatInfo> stats) override {
    std::string text = "networkStat " + std::to_string(stats.size());
    // Two entries might give "networkStat 2 gw/3/0 gw/4/1": gateway, stream key, then 1 for an
    // audio room.
    for (const auto& s : stats)
      text += " " + s.gwid + "/" + std::to_string(s.stream_key) + "/" + (s.audio_room ? "1" : "0");
    add(text);
    // Locked only now because add takes mutex_ itself, and locking it twice on one thread would
    // deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    network_.insert(network_.end(), stats.begin(), stats.end());
  }
  void rtcOnPeerConnectionState(const std::string& gwid, int32_t stream_id, int32_t state) override {
    add("peerState " + gwid + " " + std::to_string(stream_id) + " " + std::to_string(state));
  }
  void rtcOnRemoteEncodedVideo(const std::string& gwid, int32_t stream_id,
                               const MediaPacket& packet) override {
    {
      // The inner scope releases mutex_ before add locks it again. Storing the timestamp first
      // means that a test woken by the line finds it already there. Each packet adds a timestamp,
      // even when its line is a repeat.
      std::lock_guard<std::mutex> lock(mutex_);
      video_packet_times_.push_back(packet.timestamp);
    }
    add("encodedVideo " + gwid + " " + std::to_string(stream_id), true);
  }
  void rtcOnRemoteEncodedAudio(const std::string& gwid, const MediaPacket& packet) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      audio_packet_times_.push_back(packet.timestamp);
    }
    add("encodedAudio " + gwid, true);
  }
  int32_t rtcOnCustomDataFromSignal(const std::string& gwid, const char* data, int32_t length) override {
    // The explicit length keeps embedded zero bytes and needs no terminator; it must not be
    // negative, since the cast would turn it into a huge size.
    add("signalData " + gwid + " " + std::string(data, static_cast<size_t>(length)));
    return 0;
  }
  int32_t rtcOnCustomDataFromDataChannel(const std::string& gwid, const char* data, int32_t length,
                                         bool reliable) override {
    add("channelData " + gwid + " " + std::string(data, static_cast<size_t>(length)) +
        (reliable ? " 1" : " 0"));
    return 0;
  }
  int32_t rtcOnRemoteAudioFrame(const std::string& gwid, const AudioFrame&) override {
    add("audioFrame " + gwid, true);
    return 0;
  }
  void rtcOnRemoteVideoFrame(const std::string& gwid, int32_t stream_id, const VideoFrame& frame) override {
    // The size is part of the text, so a change from 640x360 to 1280x720 records a second line
    // although repeated frames do not.
    add("videoFrame " + gwid + " " + std::to_string(stream_id) + " " + std::to_string(frame.width) + "x" +
            std::to_string(frame.height),
        true);
  }
  // Frames handed on along a window's route name the route (gateway, stream, window).
  void rtcOnRouteVideoFrame(const FrameRoutePtr& route, const VideoFrame& frame) override {
    add("routedFrame " + route->gwid + " " + std::to_string(route->stream_id) + " " +
            std::to_string(route->conn_fd) + " " + std::to_string(frame.width) + "x" +
            std::to_string(frame.height),
        true);
  }
  void rtcOnRouteEncodedVideo(const FrameRoutePtr& route, const MediaPacket&) override {
    add("routedPacket " + route->gwid + " " + std::to_string(route->stream_id) + " " +
            std::to_string(route->conn_fd),
        true);
  }
  void rtcOnRemoteVideoAdded(const std::string& gwid, int32_t stream_id) override {
    add("videoAdded " + gwid + " " + std::to_string(stream_id));
  }
  void rtcOnRemoteAudioAdded(const std::string& gwid) override { add("audioAdded " + gwid); }
  void rtcOnRemoveVideoRemoved(const std::string& gwid, int32_t stream_id) override {
    add("videoRemoved " + gwid + " " + std::to_string(stream_id));
  }
  void rtcOnRemoveAudioRemoved(const std::string& gwid) override { add("audioRemoved " + gwid); }
  void rtcOnSignalJoin(const std::string& gwid) override { add("signalJoin " + gwid); }
  void rtcOnUserLeaved(const std::string& gwid, int32_t stream_id) override {
    add("userLeaved " + gwid + " " + std::to_string(stream_id));
  }
  void rtcOnDataChannelSendThreshold(const std::string& gwid, uint32_t size) override {
    add("threshold " + gwid + " " + std::to_string(size));
  }
  void rtcOnEvent(EventInfo event) override {
    // The text must be built before the event is moved into events_ below.
    add("event " + std::to_string(event.Id) + " " + event.Msg);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  void rtcOnAudioReport(const std::string& gwid, const MediaReport& report) override {
    add("audioReport " + gwid + " " + report.trackId);
  }
  std::string rtcGetServerUrl() override { return server_url; }
  std::string rtcGetSignal() override { return signal; }
  void rtcResetConfigStatus(const std::string& gwid, const std::vector<int32_t>&) override {
    add("resetConfig " + gwid);
    if (manager) manager->SetRtcConfigDefault();
  }
  RoomRtcConfig rtcFetchRoomConfig(const std::string& room_id, int32_t* status) override {
    add("fetchConfig " + room_id);
    // Without a manager the query succeeds with a default-constructed configuration. status is
    // written on both paths, so it must not be null.
    if (!manager) {
      *status = kSuccess;
      return RoomRtcConfig();
    }
    // A local of the enum type is needed because the manager fills an RtcConfigStatus while the
    // caller passes an int32_t.
    RtcConfigStatus s = kDefault;
    RoomRtcConfig config = manager->GetRtcConfig(room_id, &s);
    *status = s;
    return config;
  }
  void ReJoin(const std::string& key, int32_t stream, int32_t delay_ms) override {
    add("rejoin " + key + " " + std::to_string(stream) + " " + std::to_string(delay_ms));
    // Runs on the reporting thread with mutex_ released and the line already stored, so the
    // callback may read this observer.
    if (on_rejoin) on_rejoin(key, stream, delay_ms);
  }

  // ---- Reading what arrived. ----
  std::vector<std::string> Lines(const std::string& prefix = "") const {
    // rfind with position 0 matches only at the start, and the empty default prefix matches all
    // lines. "videoAdded gw" also matches "videoAdded gw2 3".
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Line& l : lines_)
      if (l.text.rfind(prefix, 0) == 0) out.push_back(l.text);
    return out;
  }
  std::vector<Line> Entries(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Line> out;
    for (const Line& l : lines_)
      if (l.text.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Compares whole lines. A media text counts at most once between two calls of Clear, however
  // many frames arrived.
  size_t Count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Line& l : lines_) n += l.text == line;
    return n;
  }
  // Rises with every report, repeated media included, so it shows whether anything still arrives.
  // It is no exact report count: three equal audio frames give 1 line + 3 media = 4.
  size_t Total() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size() + media_count_;
  }
  size_t MediaCount() const { return media_count_.load(); }
  // Waits until `line` arrived `times` times.
  bool WaitLine(const std::string& line, int timeout_ms = 10000, size_t times = 1) const {
    return WaitNotified(
        [&] {
          // Counts directly instead of calling Count, because the predicate runs with mutex_ held
          // and Count would lock it again.
          size_t n = 0;
          for (const Line& l : lines_) n += l.text == line;
          return n >= times;
        },
        timeout_ms);
  }
  bool WaitPrefix(const std::string& prefix, int timeout_ms = 10000, size_t times = 1) const {
    return WaitNotified(
        [&] {
          size_t n = 0;
          for (const Line& l : lines_) n += l.text.rfind(prefix, 0) == 0;
          return n >= times;
        },
        timeout_ms);
  }
  std::vector<EventInfo> Events(int32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<EventInfo> out;
    for (const EventInfo& e : events_)
      if (e.Id == id) out.push_back(e);
    return out;
  }
  std::vector<NetworkStatInfo> Network() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return network_;
  }
  std::vector<int64_t> VideoPacketTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return video_packet_times_;
  }
  std::vector<int64_t> AudioPacketTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return audio_packet_times_;
  }
  // Leaves media_count_ and the packet timestamps as they are. With the lines gone, the next frame
  // of a known text is recorded anew, so a wait after Clear shows that media still flows.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    events_.clear();
    network_.clear();
  }

 private:
  // Media reports (frames, packets) are counted and kept only as their first line per text, so
  // that a flowing stream does not grow the record.
  void add(const std::string& text, bool media = false) {
    // Called before mutex_ is taken, so a callback that blocks or reads the observer does not hold
    // up other threads' reports. The current report is not yet in the record at this point.
    if (on_report) on_report();
    std::lock_guard<std::mutex> lock(mutex_);
    if (media) {
      ++media_count_;
      // A repeat returns without notifying, since the waiters' predicates depend only on lines_,
      // which did not change.
      for (const Line& l : lines_)
        if (l.text == text) return;
    }
    lines_.push_back({text, std::this_thread::get_id()});
    // Wakes all waiters, as several threads may wait for different lines.
    cv_.notify_all();
  }
  // Checks pred before sleeping, so a line that came earlier counts at once, and returns false if
  // pred still fails at the timeout. pred runs under mutex_ and must not lock it.
  bool WaitNotified(const std::function<bool()>& pred, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, testsupport::Scaled(std::chrono::milliseconds(timeout_ms)), pred);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
  std::vector<EventInfo> events_;
  std::vector<NetworkStatInfo> network_;
  std::vector<int64_t> video_packet_times_;
  std::vector<int64_t> audio_packet_times_;
  // Atomic so that MediaCount can read it without mutex_.
  std::atomic<size_t> media_count_{0};
};

}  // namespace remotetest
