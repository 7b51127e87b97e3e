#pragma once
// The gateway simulator's side of the small JSON messages a gateway exchanges with operators on
// three carriers: the data channels of its links, the room's custom data, and MQTT (envelope 10,
// with the stream announcements of envelope 14 and peer messages of envelope 6 beside it).
//
// It echoes latency probes after an injectable delay, answers control data (type 90) with a
// type-91 report carrying the same body, sends kLatencyOffset messages from a clock that runs a
// known skew behind the steady clock, sends type-21/91 reports on request, and answers a stream
// announcement with its version tag and one session message per stream. Everything it receives
// and sends is kept for the control endpoint ("/messages", README.md).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "journal.h"

namespace gateway {

enum Carrier { kDataChannel = 0, kSignal = 1, kMqtt = 2 };

class MessageHub {
 public:
  struct Senders {
    // (user, direction, label, bytes) → 0 on success (a link's data channel)
    std::function<int(const std::string&, const std::string&, const std::string&, const std::string&)> data;
    // (user, text): the room's custom data to one member
    std::function<bool(const std::string&, const std::string&)> signal;
    // (target, envelope type, text): an MQTT envelope from the gateway id
    std::function<bool(const std::string&, int, const std::string&)> mqtt;
  };

  MessageHub(std::string gateway_id, std::string version_tag);
  ~MessageHub();
  MessageHub(const MessageHub&) = delete;
  MessageHub& operator=(const MessageHub&) = delete;

  void SetSenders(Senders senders);
  // Starts sending offsets every period_ms (0: none) on a carrier from a clock skew_ms behind, as
  // "/messages/latency" does.
  void SetOffsets(int64_t period_ms, int carrier, int64_t skew_ms);
  void Stop();

  // A data-channel message of a link; true when it was a gateway message (nothing else to do).
  bool OnDataChannel(const std::string& user, const std::string& direction, const std::string& label,
                     const uint8_t* data, uint32_t length);
  // The room's custom data from a member.
  void OnSignal(const std::string& user, const std::string& text);
  // An MQTT envelope addressed to the gateway.
  void OnMqtt(const std::string& source, int type, const std::string& text);

  // The "/messages" requests of the control endpoint: (status, JSON text).
  std::pair<int, std::string> Control(const std::string& method, const std::string& path, const json& body);

  // The gateway's clock: the steady clock less the configured skew, in ms.
  int64_t GatewayNowMs() const;
  // The capture time of a frame sent now: the wall clock in NTP ms less the configured one-way delay.
  int64_t CaptureNtpMs() const;

 private:
  struct Task {
    int64_t due_ms;
    uint64_t seq;
    std::function<void()> run;
    bool operator<(const Task& o) const { return due_ms != o.due_ms ? due_ms > o.due_ms : seq > o.seq; }
  };
  // Where an operator was last heard, so offsets can follow on the same carrier.
  struct Operator {
    std::string direction = "sub";  // data-channel link
    std::vector<int> streams;       // its last stream announcement
  };

  void Post(int64_t delay_ms, std::function<void()> run);
  void Worker();
  void Handle(Carrier carrier, const std::string& user, const std::string& direction, const json& message,
              const std::string& text);
  // Sends an inner message on a carrier; on the room signalling it travels wrapped as type 2.
  bool Send(Carrier carrier, const std::string& user, const std::string& direction, json inner,
            bool reliable);
  void SendOffsets();
  json OffsetMessage(int index) const;
  void Note(const char* kind, json entry);
  // True when the framed message (sender, seq) of a user was seen already.
  bool Repeat(const std::string& user, uint64_t sender, int seq);

  const std::string gateway_id_;
  std::string version_tag_;
  Journal journal_;
  Senders senders_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> queue_;  // a heap on Task::operator<
  uint64_t task_seq_ = 0;
  bool stop_ = false;
  std::thread worker_;

  // Settings of the control endpoint (under mu_).
  int64_t echo_delay_ms_ = 0;
  bool echo_probes_ = true;
  int64_t skew_ms_ = 0;
  int64_t capture_delay_ms_ = 0;
  int64_t offset_period_ms_ = 0;
  int offset_carrier_ = kDataChannel;
  json offset_extra_ = json::object();  // "capture", "system", "offset2", or an "offset" of its own
  uint64_t offset_generation_ = 0;
  std::map<std::string, Operator> operators_;
  std::map<std::string, std::set<std::pair<uint64_t, int>>> seen_;
  int session_counter_ = 0;
};

}  // namespace gateway
