#pragma once
// KELO_initJson as a test fixture needs it: initialised and registered. The library gives the
// registration reply 3 s after the last wake-up; on a loaded machine under a sanitizer the broker and
// the service simulator can take longer, and the call then fails with KELO_ERR_SIGNAL_START (having
// cleaned up after itself). Such a failure is tried again until the run's scaled bound has passed, as
// an application would; any other result is returned at once.
#include <chrono>
#include <string>

#include "kelo_remote.h"
#include "time_scale.h"

namespace testsupport {

inline int InitRegistered(const std::string& json, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(bound);
  for (;;) {
    const int rc = KELO_initJson(json.c_str());
    if (rc != KELO_ERR_SIGNAL_START || std::chrono::steady_clock::now() >= deadline) return rc;
  }
}

}  // namespace testsupport
