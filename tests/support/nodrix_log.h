#pragma once
// Collects nodrix's log messages, for tests that look for a line: register CollectNodrixLog with
// rtc::PeerConnectionInterface::RegisterLogDelegate. Messages of the whole process are kept.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

inline std::mutex& NodrixLogMutex() {
  static std::mutex mu;
  return mu;
}

inline std::vector<std::string>& NodrixLogMessages() {
  static std::vector<std::string> messages;
  return messages;
}

inline void CollectNodrixLog(const char*, const char*, int, const char*, void*, const char* message) {
  std::lock_guard<std::mutex> lock(NodrixLogMutex());
  NodrixLogMessages().emplace_back(message);
}

// How many messages so far contain text.
inline size_t NodrixLogLinesWith(const std::string& text) {
  std::lock_guard<std::mutex> lock(NodrixLogMutex());
  size_t n = 0;
  for (const auto& m : NodrixLogMessages()) n += m.find(text) != std::string::npos;
  return n;
}

}  // namespace testsupport
