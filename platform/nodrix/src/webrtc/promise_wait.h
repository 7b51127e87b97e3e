#pragma once
// Asking webrtcbin something and waiting for its answer, bounded, from the caller's thread.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

typedef struct _GstPromise GstPromise;
typedef struct _GstStructure GstStructure;

namespace nodrix {

class PromiseWait {
 public:
  PromiseWait();
  ~PromiseWait();
  PromiseWait(const PromiseWait&) = delete;
  PromiseWait& operator=(const PromiseWait&) = delete;

  GstPromise* promise() const { return promise_; }
  // True once webrtcbin answered within timeout_ms (false on timeout, interruption, or when
  // cancelled became true meanwhile).
  bool Wait(int timeout_ms, const std::atomic<bool>& cancelled);
  // What the answer carried (may be null: a plain "done"); it belongs to the promise.
  const GstStructure* reply() const;

 public:
  struct State;

 private:
  State* state_;
  std::shared_ptr<State> keep_;
  GstPromise* promise_;
};

// The error message of a reply that carries one, else empty.
std::string ReplyError(const GstStructure* reply);

}  // namespace nodrix
