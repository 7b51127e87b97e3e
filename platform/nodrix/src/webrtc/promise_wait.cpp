#include "webrtc/promise_wait.h"

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "webrtc/handover.h"

namespace nodrix {

struct PromiseWait::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

namespace {

// The promise's own reference to the state, used on webrtcbin's thread.
using StateHolder = Handover<std::shared_ptr<PromiseWait::State>>;

void OnChange(GstPromise*, gpointer data) {
  auto state =
      static_cast<StateHolder*>(data)->Use([](const std::shared_ptr<PromiseWait::State>& s) { return s; });
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->done = true;
  }
  state->cv.notify_all();
}

}  // namespace

PromiseWait::PromiseWait() {
  auto shared = std::make_shared<State>();
  state_ = shared.get();
  // The promise keeps its own reference, so a late answer finds the state alive.
  auto* holder = new StateHolder(shared);
  promise_ = gst_promise_new_with_change_func(OnChange, holder, StateHolder::Delete);
  keep_ = shared;
}

// An answer that comes after the wait gave up goes to the promise, which webrtcbin still holds,
// and to a state that lives as long as the promise.
PromiseWait::~PromiseWait() { gst_promise_unref(promise_); }

bool PromiseWait::Wait(int timeout_ms, const std::atomic<bool>& cancelled) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    while (!state_->done && !cancelled.load()) {
      if (state_->cv.wait_until(
              lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        break;
      }
    }
    if (!state_->done) return false;
  }
  return gst_promise_wait(promise_) == GST_PROMISE_RESULT_REPLIED;
}

const GstStructure* PromiseWait::reply() const { return gst_promise_get_reply(promise_); }

std::string ReplyError(const GstStructure* reply) {
  if (!reply) return {};
  GError* error = nullptr;
  if (!gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr) || !error) return {};
  std::string text = error->message ? error->message : "error";
  g_error_free(error);
  return text;
}

}  // namespace nodrix
