#pragma once
// The frames' capture clock: the wall clock in NTP milliseconds (since 1900).
#include <chrono>
#include <cstdint>

namespace gateway {

// Milliseconds between the NTP epoch (1900) and the Unix epoch (1970).
constexpr int64_t kNtpUnixOffsetMs = 2208988800000LL;

inline int64_t NtpNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         kNtpUnixOffsetMs;
}

}  // namespace gateway
