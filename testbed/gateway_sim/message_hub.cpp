/*
 * Plays the gateway's side of the message exchange: it takes messages from data channels,
 * signalling and MQTT, records them in a journal, and answers probes, control data and
 * announcements. The three On... methods bring their input to one plain form, and Handle or OnMqtt
 * queues the replies with Post. The worker thread runs them when due, and Send wraps each for its
 * carrier and passes it to a callback from SetSenders. Offset messages repeat through the same
 * queue, and Control lets a test change settings or send messages by hand. mu_ guards the shared
 * state and is not recursive, so it is released before Send, Post or OffsetMessage is called.
 */
#include "message_hub.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>

#include "control_fields.h"
#include "ntp_clock.h"
#include "sio_json.h"

namespace gateway {
namespace {

// The hub sends on the first two labels, chosen by the reliable flag. The two framed labels matter
// for receiving, where a binary header precedes the JSON.
constexpr const char* kPlainLabel = "datachannel";
constexpr const char* kReliableLabel = "reliableDatachannel";
constexpr const char* kFramedUnreliableLabel = "dcUnreliable";
constexpr const char* kFramedReliableLabel = "dcReliable";
constexpr int kEnvelopePeer = 6;
constexpr int kEnvelopeData = 10;
constexpr int kEnvelopeAnnouncement = 14;
constexpr size_t kSeenPerUser = 4096;

// Wall-clock time, needed where a time must compare with NTP. It can jump when the system clock is
// set.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Steady time, which never runs backwards. It drives the task queue and, less the skew, is the
// gateway's own clock.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string& in) {
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i < in.size()) {
    // One or two bytes are left. The single byte "M" (0x4d) gives the indexes 19 and 16 and two
    // pads, "TQ==".
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Standard base64 with "=" padding; false on any other character.
bool FromBase64(const std::string& in, std::string* out) {
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : in) {
    if (c == '=') {
      ++pad;
      continue;
    }
    // Padding may only stand at the end, so another character after it fails. Bytes decoded up to
    // a failure stay in out.
    if (pad) return false;
    const char* p = std::strchr(kAlphabet, c);
    // strchr also finds the terminating zero of the alphabet, so a zero byte in the input has to
    // be refused by name.
    if (!p || c == '\0') return false;
    acc = (acc << 6) | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Only the low bits of acc still count. Older ones shift out at the top, which is harmless
      // for an unsigned value. For "TQ" the twelve bits give 0x4d, and the four left over are
      // dropped.
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return true;
}

json ParseObject(const std::string& text) {
  json j = ParseOutside(text, "gateway message");
  // Anything but an object becomes a null value, on which Type finds nothing and returns -1, so
  // callers need no check of their own.
  return j.is_object() ? j : json();
}

// Reads an integer member, by default the message type. Missing or not a number gives -1, which
// callers use as "not there"; a fraction is cut off, so 2.7 reads as 2.
int Type(const json& message, const char* key = "type") {
  auto it = message.find(key);
  return it != message.end() && it->is_number() ? it->get<int>() : -1;
}

}  // namespace

MessageHub::MessageHub(std::string gateway_id, std::string version_tag)
    : gateway_id_(std::move(gateway_id)), version_tag_(std::move(version_tag)) {
  // Started in the body, when the members the worker uses have been constructed.
  worker_ = std::thread([this] { Worker(); });
}

MessageHub::~MessageHub() { Stop(); }

void MessageHub::SetSenders(Senders senders) {
  std::lock_guard<std::mutex> lock(mu_);
  senders_ = std::move(senders);
}

void MessageHub::SetOffsets(int64_t period_ms, int carrier, int64_t skew_ms) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    skew_ms_ = skew_ms;
    offset_period_ms_ = period_ms;
    offset_carrier_ = carrier;
    // A repeating send remembers the generation it began with and ends when it finds a newer one,
    // so the old period stops by itself. The post below starts sending with the new settings at
    // once.
    ++offset_generation_;
  }
  Post(0, [this] { SendOffsets(); });
}

void MessageHub::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Waits for the task that is running; tasks still queued are dropped. Must not be called from a
  // task, as the worker would then join itself.
  if (worker_.joinable()) worker_.join();
}

int64_t MessageHub::GatewayNowMs() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A positive skew sets the gateway's clock back: steady 10000 with a skew of 500 reads 9500.
  return SteadyMs() - skew_ms_;
}

int64_t MessageHub::CaptureNtpMs() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Moves the capture time into the past by the set delay, so a frame looks as if it had been
  // captured that much before it is sent.
  return WallMs() + kNtpUnixOffsetMs - capture_delay_ms_;
}

void MessageHub::Post(int64_t delay_ms, std::function<void()> run) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A negative delay counts as zero. The running number is there to tell tasks with the same due
    // time apart. Worker takes the front of the heap as the next task, so Task's ordering must
    // rank the earlier one higher.
    queue_.push_back(Task{SteadyMs() + std::max<int64_t>(delay_ms, 0), ++task_seq_, std::move(run)});
    std::push_heap(queue_.begin(), queue_.end());
  }
  cv_.notify_all();
}

void MessageHub::Worker() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const int64_t wait = queue_.front().due_ms - SteadyMs();
    if (wait > 0) {
      // An earlier task may be posted during the wait, so the front is looked at again afterwards
      // and not assumed to be the same.
      cv_.wait_for(lock, std::chrono::milliseconds(wait));
      continue;
    }
    std::pop_heap(queue_.begin(), queue_.end());
    Task task = std::move(queue_.back());
    queue_.pop_back();
    // Tasks call Send and Post, which take mu_ themselves, so running one under the lock would
    // deadlock.
    lock.unlock();
    task.run();
    lock.lock();
  }
}

void MessageHub::Note(const char* kind, json entry) { journal_.Add(kind, std::move(entry)); }

// True when this user's message with the same sender and sequence number was seen before. Label
// and direction are not part of the key, so a copy on the other channel counts as a repeat. The
// set is emptied when it grows past 4096 entries.
bool MessageHub::Repeat(const std::string& user, uint64_t sender, int seq) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& seen = seen_[user];
  if (!seen.insert({sender, seq}).second) return true;
  if (seen.size() > kSeenPerUser) seen.clear();  // the sequence has long moved on
  return false;
}

bool MessageHub::OnDataChannel(const std::string& user, const std::string& direction,
                               const std::string& label, const uint8_t* data, uint32_t length) {
  uint32_t header = 0;
  uint64_t sender = 0;
  int seq = -1;
  // The first byte holds the version in its low two bits, and the next bit must be clear. Version
  // 0 has a 3-byte header and version 1 has 11 bytes, the last 8 being the sender.
  if ((label == kFramedUnreliableLabel || label == kFramedReliableLabel) && length > 3) {
    const int version = data[0] & 3;
    if ((data[0] & 4) != 0 || version > 1) return false;
    header = version == 0 ? 3 : 11;
    if (length < header) return false;
    // High byte first: 0x01 0x02 is 258. The sender below is read the other way round, low byte
    // first. On the unframed labels seq stays -1 and no repeat check is made.
    seq = (data[1] << 8) | data[2];
    for (uint32_t i = 0; version == 1 && i < 8; ++i) sender |= static_cast<uint64_t>(data[3 + i]) << (8 * i);
  }
  // The text ends at the first zero byte, if there is one, so zeros after the JSON do not reach
  // the parser.
  const std::string text(reinterpret_cast<const char*>(data) + header,
                         strnlen(reinterpret_cast<const char*>(data) + header, length - header));
  const json message = ParseObject(text);
  const int type = Type(message);
  // Only what an operator sends a gateway on its data channels: probes, vcct reports, control data.
  if (type != 0 && type != 60 && type != 90) return false;
  if (seq >= 0 && Repeat(user, sender, seq)) return true;  // the second copy of a doubled message
  Handle(kDataChannel, user, direction, message, text);
  return true;
}

void MessageHub::OnSignal(const std::string& user, const std::string& text) {
  const json message = ParseObject(text);
  // Recorded before the check, so signals that are not reports show up too. Handle therefore
  // leaves out its own "received" note for this carrier.
  Note("received", {{"carrier", kSignal}, {"user", user}, {"text", text}});
  if (Type(message) != 2 || Type(message, "report") < 0) return;
  // Undoes the wrapping that Send applies for signalling: {"type":2,"report":90,"body":"TQ=="}
  // becomes {"type":90,"body":"TQ=="}, and Handle sees the same form from each carrier.
  json inner = message;
  inner["type"] = Type(message, "report");
  inner.erase("report");
  Handle(kSignal, user, "", inner, text);
}

void MessageHub::OnMqtt(const std::string& source, int type, const std::string& text) {
  const json message = ParseObject(text);
  if (type == kEnvelopeData) {
    Handle(kMqtt, source, "", message, text);
    return;
  }
  if (type == kEnvelopeAnnouncement) {
    const int kind = Type(message);
    std::vector<int> streams;
    if (message.contains("streams") && message["streams"].is_array()) {
      for (const auto& s : message["streams"]) {
        // Entries that are not integers are skipped; the rest of the list still counts.
        if (s.is_number_integer()) streams.push_back(s.get<int>());
      }
    }
    Note("announcements", {{"user", source}, {"type", kind}, {"streams", streams}, {"text", text}});
    std::string tag;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Type 1 empties the user's stream list, which stops the offset messages to it; other types
      // replace the list with the announced one. The entry itself stays either way.
      if (kind == 1) {
        operators_[source].streams.clear();
      } else {
        operators_[source].streams = streams;
      }
      tag = version_tag_;
    }
    if (kind != 0) return;
    // A new connection: the gateway names its version and a session per stream.
    Post(0, [this, source, streams, tag] {
      Send(kMqtt, source, "", json{{"type", 9}, {"version", tag}}, true);
      for (int s : streams) {
        int n = 0;
        {
          std::lock_guard<std::mutex> lock(mu_);
          // One counter serves all users and streams, so a session id does not come twice from one
          // hub: gateway "gw", stream 0 and count 3 give "gw-s0-3". The lock ends here because
          // Send takes it again.
          n = ++session_counter_;
        }
        Send(kMqtt, source, "",
             json{{"type", 2},
                  {"sessionId", gateway_id_ + "-s" + std::to_string(s) + "-" + std::to_string(n)},
                  {"streamId", s}},
             true);
      }
    });
    return;
  }
  Note("peer", {{"user", source}, {"envelope", type}, {"text", text}});
}

void MessageHub::Handle(Carrier carrier, const std::string& user, const std::string& direction,
                        const json& message, const std::string& text) {
  const int type = Type(message);
  int64_t delay = 0;
  bool echo = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Operator& op = operators_[user];
    if (!direction.empty()) op.direction = direction;
    const int index = Type(message, "index");
    // A probe can name a stream that was never announced. It is added, so that the user gets
    // offset messages for it as well.
    if (type == 0 && index >= 0 &&
        std::find(op.streams.begin(), op.streams.end(), index) == op.streams.end()) {
      op.streams.push_back(index);
    }
    // Settings are copied under the lock and used after it, since Note and Post follow. A later
    // change does not move an echo that is already queued.
    delay = echo_delay_ms_;
    echo = echo_probes_;
  }
  if (type == 0) {
    Note("probes", {{"carrier", carrier}, {"user", user}, {"text", text}});
    if (!echo) return;
    // The echo is the probe itself, after the configured delay.
    Post(delay,
         [this, carrier, user, direction, message] { Send(carrier, user, direction, message, false); });
    return;
  }
  if (carrier != kSignal) Note("received", {{"carrier", carrier}, {"user", user}, {"text", text}});
  if (type == 90) {
    const std::string body = message.contains("body") && message["body"].is_string()
                                 ? message["body"].get<std::string>()
                                 : std::string();
    std::string bytes;
    // The report below goes out whether or not this succeeds. On failure the journal shows decoded
    // as false, with the bytes read up to the bad character.
    const bool decoded = FromBase64(body, &bytes);
    Note("control", {{"carrier", carrier},
                     {"user", user},
                     {"decoded", decoded},
                     {"hex", ToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())}});
    // Received control data comes back as the gateway's report, body unchanged.
    Post(0, [this, carrier, user, direction, body] {
      Send(carrier, user, direction, json{{"type", 91}, {"body", body}}, true);
    });
  }
}

bool MessageHub::Send(Carrier carrier, const std::string& user, const std::string& direction, json inner,
                      bool reliable) {
  Senders senders;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied so that the callbacks run without mu_ and may call back into the hub. A callback that
    // was not set makes the send fail with ok false.
    senders = senders_;
  }
  bool ok = false;
  std::string text;
  switch (carrier) {
    case kDataChannel:
      text = inner.dump();
      // This callback reports success as 0, the other two as true. Without a known direction the
      // "sub" link is used.
      ok = senders.data && senders.data(user, direction.empty() ? "sub" : direction,
                                        reliable ? kReliableLabel : kPlainLabel, text) == 0;
      break;
    case kSignal: {
      // The real type moves to "report", because the outer type is always 2 here:
      // {"type":91,"body":"TQ=="} goes out as {"type":2,"report":91,"body":"TQ=="}.
      json wrapped = {{"type", 2}, {"report", Type(inner)}};
      for (auto it = inner.begin(); it != inner.end(); ++it) {
        if (it.key() != "type") wrapped[it.key()] = it.value();
      }
      text = wrapped.dump();
      ok = senders.signal && senders.signal(user, text);
      break;
    }
    case kMqtt: {
      text = inner.dump();
      // Version and session messages are peer messages; the rest travels as gateway data.
      const int type = Type(inner);
      // A type 2 message counts as a session message only if it has a sessionId; without one it
      // goes out as data.
      const int envelope =
          (type == 9 || (type == 2 && inner.contains("sessionId"))) ? kEnvelopePeer : kEnvelopeData;
      ok = senders.mqtt && senders.mqtt(user, envelope, text);
      break;
    }
  }
  Note("sent", {{"carrier", carrier}, {"user", user}, {"text", text}, {"ok", ok}});
  return ok;
}

json MessageHub::OffsetMessage(int index) const {
  std::lock_guard<std::mutex> lock(mu_);
  // "system": the wall clock less the gateway's clock, so that a frame's NTP capture time less it
  // (and less the NTP epoch) is the capture time on the gateway's clock.
  const int64_t gateway_now = SteadyMs() - skew_ms_;
  // With steady time 10000, skew 500 and wall clock 1000000, "time" is 9500 and "system" is
  // 990500; the two add up to the wall clock.
  json m = {{"type", 1},
            {"time", gateway_now},
            {"index", index},
            {"offset", skew_ms_},
            {"system", WallMs() - gateway_now},
            {"capture", 0}};
  // Applied last, so the configured fields can replace the computed ones as well as add new ones.
  for (auto it = offset_extra_.begin(); it != offset_extra_.end(); ++it) m[it.key()] = it.value();
  return m;
}

void MessageHub::SendOffsets() {
  std::vector<std::pair<std::string, Operator>> operators;
  int carrier = kDataChannel;
  int64_t period = 0;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    period = offset_period_ms_;
    carrier = offset_carrier_;
    generation = offset_generation_;
    // Works on a copy, because Send and OffsetMessage below take mu_ themselves.
    for (const auto& kv : operators_) operators.push_back(kv);
  }
  // A period of zero or less sends nothing and posts no further turn. Sending starts again when
  // the settings are changed.
  if (period <= 0) return;
  for (const auto& [user, op] : operators) {
    for (int s : op.streams) Send(static_cast<Carrier>(carrier), user, op.direction, OffsetMessage(s), false);
  }
  Post(period, [this, generation] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Example: a run begun under generation 4 finds 5 after a change and ends here without
      // sending.
      if (generation != offset_generation_) return;  // the settings changed: a newer loop runs
    }
    SendOffsets();
  });
}

std::pair<int, std::string> MessageHub::Control(const std::string& method, const std::string& path,
                                                const json& body) {
  auto reply = [](int status, const json& j) { return std::make_pair(status, j.dump()); };
  // Holds for GET as well, so a request without members still needs an empty object.
  if (!body.is_object()) return reply(400, {{"ok", false}, {"error", "body is not a JSON object"}});
  const auto Field = [&body](const char* key, auto fallback) { return gateway::Field(body, key, fallback); };
  if (method == "GET" && path == "/messages") {
    // Taken before mu_, so the journal is not read under the hub's lock.
    json out = journal_.Snapshot();
    std::lock_guard<std::mutex> lock(mu_);
    out["settings"] = {{"echo_delay_ms", echo_delay_ms_},
                       {"echo", echo_probes_},
                       {"skew_ms", skew_ms_},
                       {"capture_delay_ms", capture_delay_ms_},
                       {"offset_period_ms", offset_period_ms_},
                       {"offset_carrier", offset_carrier_},
                       {"version_tag", version_tag_},
                       {"gateway_time_ms", SteadyMs() - skew_ms_}};
    json ops = json::object();
    for (const auto& [user, op] : operators_)
      ops[user] = {{"direction", op.direction}, {"streams", op.streams}};
    out["operators"] = ops;
    return reply(200, out);
  }
  if (method != "POST") return reply(404, {{"ok", false}, {"error", "unknown request"}});
  if (path == "/messages/reset") {
    // Clears the journal only; settings, known operators and the seen sequence numbers stay.
    journal_.Reset();
    return reply(200, {{"ok", true}});
  }
  if (path == "/messages/latency") {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Every member is read before any is applied: a refused one changes nothing.
      const int64_t echo_delay_ms = Field("echo_delay_ms", echo_delay_ms_);
      const bool echo_probes = Field("echo", echo_probes_);
      const int64_t skew_ms = Field("skew_ms", skew_ms_);
      const int64_t capture_delay_ms = Field("capture_delay_ms", capture_delay_ms_);
      const int64_t offset_period_ms = Field("offset_period_ms", offset_period_ms_);
      const int offset_carrier = Field("offset_carrier", offset_carrier_);
      echo_delay_ms_ = echo_delay_ms;
      echo_probes_ = echo_probes;
      skew_ms_ = skew_ms;
      capture_delay_ms_ = capture_delay_ms;
      offset_period_ms_ = offset_period_ms;
      offset_carrier_ = offset_carrier;
      // Replaces the whole earlier set of extra fields and does not merge with it. Without the
      // member the set stays, and an empty object clears it.
      if (body.contains("offset_fields") && body["offset_fields"].is_object())
        offset_extra_ = body["offset_fields"];
      ++offset_generation_;
    }
    // Outside the block above because Post takes mu_. The offsets go out at once with the new
    // values, provided the period is above zero.
    Post(0, [this] { SendOffsets(); });
    return reply(200, {{"ok", true}});
  }
  if (path == "/messages/version") {
    std::lock_guard<std::mutex> lock(mu_);
    // Used from the next announcement on; a version message that is already queued keeps the old
    // tag.
    version_tag_ = Field("tag", version_tag_);
    return reply(200, {{"ok", true}});
  }
  const std::string user = Field("user", std::string());
  const auto carrier = static_cast<Carrier>(Field("carrier", 0));
  const std::string direction = Field("direction", std::string("sub"));
  // The paths below address one user, so this check comes before the path is looked at: an unknown
  // path without a user gets 400, not 404.
  if (user.empty() || carrier < kDataChannel || carrier > kMqtt) {
    return reply(400, {{"ok", false}, {"error", "user and carrier 0, 1 or 2 needed"}});
  }
  if (path == "/messages/offset") {
    json m = OffsetMessage(Field("index", 0));
    if (body.contains("fields") && body["fields"].is_object()) {
      for (auto it = body["fields"].begin(); it != body["fields"].end(); ++it) {
        // A null takes the field out of the message, and another value replaces or adds it, so
        // {"system": null} sends an offset without "system".
        if (it.value().is_null()) {
          m.erase(it.key());
        } else {
          m[it.key()] = it.value();
        }
      }
    }
    // Status 200 means the request was understood. Whether the message went out is told by "ok",
    // which is the result of Send.
    return reply(200, {{"ok", Send(carrier, user, direction, m, false)}, {"sent", m}});
  }
  if (path == "/messages/report") {
    std::string bytes;
    if (!FromHex(Field("hex", std::string()), &bytes)) return reply(400, {{"ok", false}, {"error", "hex"}});
    // The hex "4d" becomes the body "TQ==". A "body" in the request takes its place unchanged,
    // which allows text that is not base64, but the hex is still checked first.
    json m = {{"type", Field("type", 91)}, {"body", Field("body", Base64(bytes))}};
    if (body.contains("src")) m["src"] = body["src"];
    return reply(200, {{"ok", Send(carrier, user, direction, m, Field("reliable", true))}, {"sent", m}});
  }
  if (path == "/messages/send") {
    if (!body.contains("message") || !body["message"].is_object()) {
      return reply(400, {{"ok", false}, {"error", "message must be an object"}});
    }
    // The message is passed on without a check of its type or fields; Send still wraps it for
    // signalling and picks the envelope for MQTT.
    return reply(200, {{"ok", Send(carrier, user, direction, body["message"], Field("reliable", true))}});
  }
  return reply(404, {{"ok", false}, {"error", "unknown request"}});
}

}  // namespace gateway
