#pragma once
// The records that the session manager fills and the signal client reports to the service:
// per-stream statistics samples (MediaInfo), jitter and retransmission samples (JitterNackSamples)
// and single events (EventInfo).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Entries of each sample array as the manager creates them.
constexpr int kMediaInfoSampleCapacity = 64;

// One shown stream's statistics between two states reports. A report carries the first `samples`
// entries of each array.
struct MediaInfo {
  double k100 = 0.0;  // stutter rate above 100 ms, percent
  int32_t kn100 = 0;  // number of gaps above 100 ms
  double k150 = 0.0;
  int32_t kn150 = 0;
  int32_t crtt = 0;  // control round-trip time
  std::vector<int32_t> fps = std::vector<int32_t>(kMediaInfoSampleCapacity, 0);
  std::vector<int32_t> bps = std::vector<int32_t>(kMediaInfoSampleCapacity, 0);
  std::vector<int32_t> rtt = std::vector<int32_t>(kMediaInfoSampleCapacity, 0);
  std::vector<int32_t> latency = std::vector<int32_t>(kMediaInfoSampleCapacity, 0);
  std::vector<int32_t> lost = std::vector<int32_t>(kMediaInfoSampleCapacity, 0);
  std::vector<int32_t> stun = std::vector<int32_t>(kMediaInfoSampleCapacity, 0);
  std::vector<int32_t> decode_cost = std::vector<int32_t>(kMediaInfoSampleCapacity, 0);
  std::vector<int32_t> render_cost = std::vector<int32_t>(kMediaInfoSampleCapacity, 0);
  std::vector<int32_t> total_delay = std::vector<int32_t>(kMediaInfoSampleCapacity, 0);
  std::vector<int32_t> frame_delta = std::vector<int32_t>(kMediaInfoSampleCapacity, 0);
  std::vector<int32_t> max_frame_delta = std::vector<int32_t>(kMediaInfoSampleCapacity, 0);
  std::vector<int32_t> lag100_duration = std::vector<int32_t>(kMediaInfoSampleCapacity, 0);
  std::vector<int32_t> lag150_duration = std::vector<int32_t>(kMediaInfoSampleCapacity, 0);
  int32_t samples = 0;  // samples taken (the next index)
  int32_t audio_receive = 0;
  uint64_t frame_count = 0;
  uint64_t iframe_num = 0;
  uint64_t iframe_req_num = 0;
  int32_t stuck_count = 0;
  int32_t stuck_time = 0;
  int32_t in_room_succ_num = 0;
  int32_t in_room_fail_num = 0;
  int32_t start_pull_num = 0;
  int32_t ice_timeout_num = 0;
  int32_t stop_pull_num = 0;
  int32_t leave_room_num = 0;

  // Empties the thirteen arrays and releases their storage; every other field stays.
  void Reset() {
    for (std::vector<int32_t>* a :
         {&fps, &bps, &rtt, &latency, &lost, &stun, &decode_cost, &render_cost, &total_delay, &frame_delta,
          &max_frame_delta, &lag100_duration, &lag150_duration}) {
      std::vector<int32_t>().swap(*a);
    }
  }
};

// One shown stream's network samples: the first array is reported as "jitter", the third as "nack";
// the second is kept by the manager and not reported. `count` entries of each are taken.
struct JitterNackSamples {
  std::vector<int32_t> jitter = std::vector<int32_t>(kMediaInfoSampleCapacity, 0);
  std::vector<int32_t> unreported = std::vector<int32_t>(kMediaInfoSampleCapacity, 0);
  std::vector<int32_t> nack = std::vector<int32_t>(kMediaInfoSampleCapacity, 0);
  int32_t count = 0;

  // Empties and releases the three arrays; count stays.
  void Reset() {
    std::vector<int32_t>().swap(jitter);
    std::vector<int32_t>().swap(unreported);
    std::vector<int32_t>().swap(nack);
  }
};

// One event for the service's event report. Fields bear the names of their report keys.
struct EventInfo {
  int32_t Id = 0;    // event code
  int64_t Time = 0;  // wall clock, ms since the Unix epoch
  int32_t Code = 0;  // 0 success; anything else is a failure
  std::string Msg;
  std::string EventName;
  int32_t EventLevel = 1;  // 0 Trace, 1 Debug, 2 Info, 3 Warn, 4 Error
  std::string source;      // who raised it; kept with the record, not reported
  std::string Gwid;
  int32_t streamId = -1;
  std::string SessionId;  // when empty, neither "SessionId" nor "Stime" is reported
  int32_t Stime = -1;
  int32_t Seq = 0;                           // written by the signal client when it reports the event
  int64_t InitTs = 0;                        // written by the signal client when it reports the event
  std::string Attr;                          // the attributes as JSON text
  std::map<std::string, std::string> attrs;  // the attributes, ordered by key

  // Sets one attribute, inserting the key or replacing its value.
  void SetAttr(const std::string& key, const std::string& value);
  void SetAttr(const std::string& key, int32_t value);
  void SetAttr(const std::string& key, uint32_t value);
  // Attr = the attributes as a JSON object of strings in key order, formatted ("{\n}" when none).
  void AttrToJson();
};
