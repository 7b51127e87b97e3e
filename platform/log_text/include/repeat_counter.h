#pragma once
// A refusal that comes back with the same text at every retry is logged once, then only counted:
// Count tells how many times a key (the text, and whatever else makes the refusal the same one)
// has been seen in a row of retries, and IsWorthALine picks the counts that get a short line of
// their own (the 2nd, 4th, 8th ... time), so the log grows with the logarithm of the retries. The
// counter keeps the most recent kKept keys; Forget ends the refusals whose keys start with a prefix
// (the request went through), so that the next refusal is logged in full again; Clear forgets every
// key (a new session counts from nothing).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace logtext {

class RepeatCounter {
 public:
  static constexpr size_t kKept = 32;

  // How many times key has now been seen (1: the first time, or the first since it was forgotten).
  uint64_t Count(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (it->first == key) {
        std::pair<std::string, uint64_t> entry = std::move(*it);
        seen_.erase(it);
        ++entry.second;
        seen_.push_back(std::move(entry));
        return seen_.back().second;
      }
    }
    if (seen_.size() == kKept) seen_.pop_front();
    seen_.emplace_back(key, 1);
    return 1;
  }

  void Forget(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = seen_.begin(); it != seen_.end();) {
      it = it->first.compare(0, prefix.size(), prefix) == 0 ? seen_.erase(it) : it + 1;
    }
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }

  static bool IsWorthALine(uint64_t count) { return count != 0 && (count & (count - 1)) == 0; }

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::string, uint64_t>> seen_;  // the most recent last
};

}  // namespace logtext
