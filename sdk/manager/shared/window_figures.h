#pragma once
// Per-window figures that one thread writes and others read (the media reports on "control_task",
// the diagnosis on the message-loop thread, the callbacks on "callback_thread"): every access goes
// through these relaxed atomic loads and stores, so the plain per-window lists stay race-free.
#include <type_traits>

template <typename T>
inline T LoadFigure(const T& figure) {
  static_assert(std::is_trivially_copyable<T>::value, "figures are plain numbers");
  T out;
  __atomic_load(&figure, &out, __ATOMIC_RELAXED);
  return out;
}

template <typename T, typename V>
inline void StoreFigure(T& figure, V value) {
  static_assert(std::is_trivially_copyable<T>::value, "figures are plain numbers");
  T stored = static_cast<T>(value);
  __atomic_store(&figure, &stored, __ATOMIC_RELAXED);
}
