#pragma once
// Outside text in lines that quote more than one piece of it, and the ids of room members, tracks
// and gateways, which many lines quote.
//   - OutsideShare: one of `parts` outside texts a line quotes; each gets its share of the one
//     kOutsideTextLimit, so the line's outside text stays within it, however many pieces it quotes.
//   - OutsideId: an id a peer chose. One event's id is quoted by the lines of every step that
//     handles it (a member's track is announced, added, subscribed, left: a dozen lines), so an id
//     that was cut at 2 KiB each time would make the log grow several times faster than the events
//     that carry it. A long id (longer than kShortIdLength) is quoted as Outside quotes it the first
//     time, and afterwards, while it stays among the kKeptIds long ids quoted most recently, by its
//     short form: its first kShortIdLength bytes and "… (N bytes)". A flood of events with one long
//     id then costs one long quote and short ones; a flood with ever new long ids, one cut quote of
//     each (shared with the line's other texts) and short ones. Ids of usual length are always
//     quoted whole. The memory is the library's own (each library holds its copy of this header);
//     ForgetQuotedIds empties it, so that a new session quotes each long id whole again.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "outside_text.h"

namespace logtext {

constexpr size_t kShortIdLength = 64;

inline std::string OutsideShare(const std::string& text, size_t parts) {
  return Outside(text, kOutsideTextLimit / (parts == 0 ? 1 : parts));
}

namespace detail {

// The long ids quoted most recently, by their length and hash (a collision only shortens a quote).
class RecentLongIds {
 public:
  static constexpr size_t kKeptIds = 1024;

  // Whether id was quoted a moment ago; from now on it counts as quoted either way.
  bool Seen(const std::string& id) {
    const std::pair<size_t, size_t> key(id.size(), std::hash<std::string>()(id));
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (*it == key) {
        seen_.erase(it);
        seen_.push_back(key);
        return true;
      }
    }
    if (seen_.size() == kKeptIds) seen_.pop_front();
    seen_.push_back(key);
    return false;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<size_t, size_t>> seen_;  // the most recent last
};

// One memory for the whole library, never destroyed, so that lines written while the process ends
// still find it.
inline RecentLongIds& RecentIds() {
  static RecentLongIds* ids = new RecentLongIds;
  return *ids;
}

}  // namespace detail

inline void ForgetQuotedIds() { detail::RecentIds().Clear(); }

inline std::string OutsideId(const std::string& id, size_t parts = 1) {
  if (id.size() > kShortIdLength && detail::RecentIds().Seen(id)) return Outside(id, kShortIdLength);
  return OutsideShare(id, parts);
}

}  // namespace logtext
