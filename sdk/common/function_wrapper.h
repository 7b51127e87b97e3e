#pragma once
// Move-only, type-erased holder of one queued callable (a packaged task or a plain function).
// A callable of up to kInlineBytes that moves without throwing is kept inside the holder, so
// queueing it allocates nothing (the frame path posts a few small tasks for every frame); a
// larger one is kept on the heap.
#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

class FunctionWrapper {
 public:
  static constexpr size_t kInlineBytes = 112;

  struct ImplBase {
    virtual void Call() = 0;
    // Move-constructs the held callable at storage; the source is destroyed by its owner.
    virtual ImplBase* MoveTo(void* storage) noexcept = 0;
    virtual ~ImplBase() = default;
  };

  template <typename F>
  struct ImplType final : ImplBase {
    template <typename G>
    explicit ImplType(G&& g) : f(std::forward<G>(g)) {}
    void Call() override { f(); }
    ImplBase* MoveTo(void* storage) noexcept override { return new (storage) ImplType(std::move(f)); }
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
    ImplBase* MoveTo(void* storage) noexcept override { return new (storage) DetachedType(std::move(f)); }
    F f;
  };

  FunctionWrapper() = default;

  // Holds f as a detached task (see DetachedType), made in place.
  template <typename F>
  static FunctionWrapper Detached(F&& f) {
    FunctionWrapper wrapper;
    wrapper.Emplace<DetachedType<std::decay_t<F>>>(std::forward<F>(f));
    return wrapper;
  }

  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionWrapper>>>
  FunctionWrapper(F&& f) {  // NOLINT(google-explicit-constructor): wraps any callable
    Emplace<ImplType<std::decay_t<F>>>(std::forward<F>(f));
  }

  FunctionWrapper(FunctionWrapper&& other) noexcept { TakeFrom(other); }
  FunctionWrapper& operator=(FunctionWrapper&& other) noexcept {
    if (this != &other) {
      Reset();
      TakeFrom(other);
    }
    return *this;
  }
  FunctionWrapper(const FunctionWrapper&) = delete;
  FunctionWrapper& operator=(const FunctionWrapper&) = delete;
  ~FunctionWrapper() { Reset(); }

  // Runs the held callable. An empty holder throws std::bad_function_call; a spent packaged task
  // throws std::future_error (promise already satisfied).
  void Call() {
    if (!impl_) throw std::bad_function_call();
    impl_->Call();
  }

  explicit operator bool() const { return impl_ != nullptr; }
  // Whether the callable is kept inside the holder (no allocation was made for it).
  bool is_inline() const { return impl_ != nullptr && inline_; }

 private:
  template <typename Impl, typename G>
  void Emplace(G&& g) {
    if constexpr (sizeof(Impl) <= kInlineBytes && alignof(Impl) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<std::decay_t<G>>) {
      impl_ = new (storage_) Impl(std::forward<G>(g));
      inline_ = true;
    } else {
      impl_ = new Impl(std::forward<G>(g));
      inline_ = false;
    }
  }
  void TakeFrom(FunctionWrapper& other) noexcept {
    if (other.impl_ == nullptr) return;
    if (other.inline_) {
      impl_ = other.impl_->MoveTo(storage_);
      other.impl_->~ImplBase();
    } else {
      impl_ = other.impl_;
    }
    inline_ = other.inline_;
    other.impl_ = nullptr;
  }
  void Reset() noexcept {
    if (impl_ == nullptr) return;
    if (inline_) {
      impl_->~ImplBase();
    } else {
      delete impl_;
    }
    impl_ = nullptr;
  }
  alignas(std::max_align_t) unsigned char storage_[kInlineBytes];
  ImplBase* impl_ = nullptr;
  bool inline_ = false;
};
