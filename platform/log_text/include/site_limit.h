#pragma once
// How many lines one log site may write: a site that a peer can make fire (a message, an event, a
// reply) would otherwise write a line for every small thing the peer sends, and the log would grow
// many times faster than the traffic. Each site (its source file and line, never the text it
// writes) has a bucket of kBurst lines that fills again at kPerSecond lines a second: a site writes
// a short burst at once, then at most kPerSecond lines a second. The lines held back are counted,
// and the site's next line that is written tells how many were held back before it
// (HeldBackNote); Flush hands over the counts of the sites that held lines back since their last
// line, so that a session's end tells them too. The table has kSites entries: sites are finite, and
// once it is full, sites it does not know share its last entry.
// All sites together also share one budget of bytes: kByteBurst at once, refilled at kBytesPerSecond,
// so that many sites firing at once, or long lines, cannot add up to more than a few bytes a second.
// A line costs the bytes its writer says it writes (all its copies); the budget may go below zero
// by the one line that takes it there, so that a line longer than the whole budget is still written
// once it is full. A line the budget refuses is held back at its site like one its bucket refuses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace logtext {

class SiteLimit {
 public:
  static constexpr uint32_t kBurst = 5;
  static constexpr uint32_t kPerSecond = 2;
  static constexpr size_t kSites = 1024;
  static constexpr size_t kNameSize = 64;  // the site's name as Flush gives it, cut to fit
  // A burst and ten minutes of refill (21 KB) stay under what the smallest message a peer can send
  // (a one-byte MQTT message, about 22 bytes with its topic) puts on the wire in ten minutes at two a
  // second (26 KB): a slow flood of any form never logs more than it sent.
  static constexpr int64_t kByteBurst = 16 * 1024;
  static constexpr int64_t kBytesPerSecond = 8;

  // The end of a written line whose site held back `held` lines since its last one.
  static std::string HeldBackNote(uint64_t held) {
    return " \xe2\x80\xa6 " + std::to_string(held) + (held == 1 ? " line like this" : " lines like this") +
           " held back";
  }

  // One more line at the site file:line (file: a source path, only its last part counts) at now_ms
  // (a steady clock in milliseconds). Whether it is written; when it is, *held (if given) is the
  // number of the site's lines held back since its last written line. route is kept with the site
  // and handed back by Flush (where its writer sends the site's lines). bytes: what the line costs
  // in the shared budget (0: a line the budget does not count).
  bool Admit(const char* file, int line, int64_t now_ms, uint32_t route = 0, uint64_t* held = nullptr,
             size_t bytes = 0) {
    const char* base = BaseName(file);
    const size_t length = std::strlen(base);
    const uint64_t key = Key(base, length, line);
    std::lock_guard<std::mutex> lock(mutex_);
    Site& site = Find(key, base, length, line, now_ms);
    site.route = route;
    // The bucket holds thousandths of a line, so that it fills a little at every millisecond.
    const int64_t elapsed = now_ms > site.filled_ms ? now_ms - site.filled_ms : 0;
    site.filled_ms = now_ms;
    const uint64_t full = uint64_t{kBurst} * 1000;
    site.bucket = elapsed >= static_cast<int64_t>(full / kPerSecond)
                      ? full
                      : std::min<uint64_t>(full, site.bucket + static_cast<uint64_t>(elapsed) * kPerSecond);
    if (site.bucket < 1000 || !TakeBytes(now_ms, bytes)) {
      ++site.held;
      return false;
    }
    site.bucket -= 1000;
    if (held) *held = site.held;
    site.held = 0;
    return true;
  }

  // Calls told(name, route, held) for every site that held lines back since its last written line
  // ("file.cpp:123"), and counts them as told.
  template <typename Told>
  void Flush(Told&& told) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Site& site : sites_) {
      if (site.key == 0 || site.held == 0) continue;
      told(static_cast<const char*>(site.name), site.route, site.held);
      site.held = 0;
    }
  }

  // Forgets every site (a new session starts with full buckets and a full byte budget).
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Site& site : sites_) site = Site{};
    budget_started_ = false;
  }

 private:
  struct Site {
    uint64_t key = 0;  // 0: free
    uint64_t bucket = 0;
    int64_t filled_ms = 0;
    uint64_t held = 0;
    uint32_t route = 0;
    char name[kNameSize] = {0};
  };

  static const char* BaseName(const char* path) {
    if (!path) return "";
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
      if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
  }

  // FNV-1a of the name and the line; never 0, which marks a free entry.
  static uint64_t Key(const char* name, size_t length, int line) {
    uint64_t hash = 1469598103934665603ull;
    auto mix = [&hash](unsigned char byte) {
      hash ^= byte;
      hash *= 1099511628211ull;
    };
    for (size_t i = 0; i < length; ++i) mix(static_cast<unsigned char>(name[i]));
    for (int shift = 0; shift < 32; shift += 8)
      mix(static_cast<unsigned char>(static_cast<uint32_t>(line) >> shift));
    return hash == 0 ? 1 : hash;
  }

  Site& Find(uint64_t key, const char* name, size_t length, int line, int64_t now_ms) {
    // Open addressing over the first kSites - 1 entries; the last one is shared by the sites that
    // find no room.
    const size_t slots = kSites - 1;
    for (size_t probe = 0, at = key % slots; probe < slots; ++probe, at = (at + 1) % slots) {
      Site& site = sites_[at];
      if (site.key == key) return site;
      if (site.key != 0) continue;
      site.key = key;
      site.bucket = uint64_t{kBurst} * 1000;
      site.filled_ms = now_ms;
      std::string text = std::string(name, length) + ':' + std::to_string(line);
      std::strncpy(site.name, text.c_str(), kNameSize - 1);
      return site;
    }
    Site& shared = sites_[slots];
    if (shared.key == 0) {
      shared.key = 1;
      shared.bucket = uint64_t{kBurst} * 1000;
      shared.filled_ms = now_ms;
      std::strncpy(shared.name, "other sites", kNameSize - 1);
    }
    return shared;
  }

  // Takes bytes from the shared budget, filled at kBytesPerSecond since it was last filled, whether
  // it has them. Under mutex_.
  bool TakeBytes(int64_t now_ms, size_t bytes) {
    if (bytes == 0) return true;
    if (!budget_started_) {
      budget_started_ = true;
      budget_ = kByteBurst * 1000;
      budget_filled_ms_ = now_ms;
    }
    // Thousandths of a byte, as the buckets count thousandths of a line.
    const int64_t elapsed =
        now_ms > budget_filled_ms_ ? std::min<int64_t>(now_ms - budget_filled_ms_, kLongGapMs) : 0;
    budget_filled_ms_ = now_ms;
    const int64_t full = kByteBurst * 1000;
    budget_ = std::min(full, budget_ + elapsed * kBytesPerSecond);
    const int64_t cost = static_cast<int64_t>(std::min<size_t>(bytes, size_t{1} << 20)) * 1000;
    if (budget_ < std::min(cost, full)) return false;
    budget_ -= cost;
    return true;
  }

  static constexpr int64_t kLongGapMs = int64_t{1} << 40;  // time enough to fill any budget

  std::mutex mutex_;
  Site sites_[kSites];
  bool budget_started_ = false;
  int64_t budget_ = 0;  // thousandths of a byte; below zero after a line longer than what was left
  int64_t budget_filled_ms_ = 0;
};

}  // namespace logtext
