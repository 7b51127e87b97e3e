#pragma once
// A signal client as a fixture needs it: started and registered. The client waits 3 s after the last
// wake-up for the registration reply; on a loaded machine under a sanitizer the broker and the service
// simulator can take longer, and StartSync then returns -1 ("Regist out of time"). That client is
// stopped and a new one made and started, as an application would, until the run's scaled bound has
// passed; any other result is returned at once.
#include <chrono>
#include <memory>

#include "signal/kelo_signal_client.h"
#include "time_scale.h"

namespace testsupport {

// `make` builds and wires a fresh client; `client` holds the last one made.
template <typename Make>
int StartRegisteredClient(std::shared_ptr<KeloSignalClient>& client, Make make,
                          std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(bound);
  for (;;) {
    client = make();
    const int rc = client->StartSync();
    if (rc != -1 || std::chrono::steady_clock::now() >= deadline) return rc;
    client->Stop();
  }
}

}  // namespace testsupport
