#pragma once
// What the gateway simulator saw and did, as JSON lists under one lock, for the control endpoint.
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace gateway {

using json = nlohmann::json;

class Journal {
 public:
  Journal() { Reset(); }
  // Appends entry (an object) to the list `kind` with a sequence number and the time in ms.
  void Add(const std::string& kind, json entry) {
    std::lock_guard<std::mutex> lock(mu_);
    entry["seq"] = ++seq_;
    entry["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    records_[kind].push_back(std::move(entry));
  }
  json Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    records_ = json::object();
    for (const char* k : {"joins", "arrivals", "requests", "data", "links", "drops"})
      records_[k] = json::array();
  }

 private:
  mutable std::mutex mu_;
  json records_;
  int64_t seq_ = 0;
};

// The milliseconds each step of one piece of work took: Mark(name) closes the step that began at
// the previous mark (or at the start) under that name, adding to a step of that name before.
class StageTimes {
 public:
  void Mark(const std::string& stage) {
    const auto now = std::chrono::steady_clock::now();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
    times_[stage] = times_.value(stage, int64_t{0}) + ms;
    last_ = now;
  }
  const json& times() const { return times_; }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  json times_ = json::object();
};

// Hex text of bytes, and back (false on odd length or a non-hex digit).
std::string ToHex(const uint8_t* data, size_t size);
bool FromHex(const std::string& text, std::string* out);

}  // namespace gateway
