#pragma once
// Move-only, type-erased holder of one queued callable (a packaged task or a plain function).
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

class FunctionWrapper {
 public:
  struct ImplBase {
    virtual void Call() = 0;
    virtual ~ImplBase() = default;
  };

  template <typename F>
  struct ImplType final : ImplBase {
    template <typename G>
    explicit ImplType(G&& g) : f(std::forward<G>(g)) {}
    void Call() override { f(); }
    F f;
  };

  // A task that nobody waits for: whatever it returns or throws is dropped when it runs.
  template <typename F>
  struct DetachedType final : ImplBase {
    template <typename G>
    explicit DetachedType(G&& g) : f(std::forward<G>(g)) {}
    void Call() override {
      try {
        (void)f();
      } catch (...) {
        // Dropped, as in a future that nobody reads.
      }
    }
    F f;
  };

  FunctionWrapper() = default;

  // Holds f as a detached task (see DetachedType), made in place: one allocation.
  template <typename F>
  static FunctionWrapper Detached(F&& f) {
    FunctionWrapper wrapper;
    wrapper.impl_ = std::make_unique<DetachedType<std::decay_t<F>>>(std::forward<F>(f));
    return wrapper;
  }

  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionWrapper>>>
  FunctionWrapper(F&& f)  // NOLINT(google-explicit-constructor): wraps any callable
      : impl_(std::make_unique<ImplType<std::decay_t<F>>>(std::forward<F>(f))) {}

  FunctionWrapper(FunctionWrapper&&) noexcept = default;
  FunctionWrapper& operator=(FunctionWrapper&&) noexcept = default;
  FunctionWrapper(const FunctionWrapper&) = delete;
  FunctionWrapper& operator=(const FunctionWrapper&) = delete;

  // Runs the held callable. An empty holder throws std::bad_function_call; a spent packaged task
  // throws std::future_error (promise already satisfied).
  void Call() {
    if (!impl_) throw std::bad_function_call();
    impl_->Call();
  }

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::unique_ptr<ImplBase> impl_;
};
