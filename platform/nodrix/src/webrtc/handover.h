#pragma once
// Data handed to a callback that GStreamer or GLib runs on one of its own threads (a signal
// handler, a probe, a promise's change function, a bus watch), and freed by their destroy notify.
// They hand the pointer over behind locks of their own (futexes in uninstrumented libraries),
// which ThreadSanitizer does not see; the counter makes both hand-overs ones it sees: what was
// written before the data was made is visible to every use, and every use comes before the free.
#include <atomic>
#include <cstdint>
#include <utility>

namespace nodrix {

template <typename T>
class Handover {
 public:
  explicit Handover(T value) : value_(std::move(value)) { uses_.store(1, std::memory_order_release); }
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // On the callback's thread: fn(value), returning what fn returns.
  template <typename Fn>
  auto Use(Fn&& fn) {
    uses_.load(std::memory_order_acquire);
    struct Done {
      std::atomic<uint64_t>& uses;
      ~Done() { uses.fetch_add(1, std::memory_order_release); }
    } done{uses_};
    return fn(value_);
  }

  // The destroy notify GLib and GStreamer take: frees it after every use.
  static void Delete(void* data) {
    auto* handover = static_cast<Handover*>(data);
    handover->uses_.load(std::memory_order_acquire);
    delete handover;
  }

 private:
  T value_;
  std::atomic<uint64_t> uses_{0};  // made (1), then one more after each use
};

}  // namespace nodrix
