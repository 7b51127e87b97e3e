#pragma once
// An X server of the test's own (Xvfb): it picks a free display number itself (-displayfd) and is
// stopped by its process id. Tests point DISPLAY at it (DisplayScope) for what they start.
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace testsupport {

class XvfbServer {
 public:
  // screen: "WIDTHxHEIGHTxDEPTH"; extra: further server arguments ("-extension", "MIT-SHM").
  explicit XvfbServer(const std::string& screen = "640x480x24", const std::vector<std::string>& extra = {});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // Ends the server (it closes its clients' windows first) and waits for it.
  void Stop();
  // Ends the server at once (SIGKILL), as a crashed one. Its display number stays taken while this
  // object lives (its lock file then names this process): no other server, another test's
  // included, starts under that name meanwhile.
  void Kill();

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
  std::string held_lock_;  // the lock file Kill left naming this process
};

// Sets DISPLAY for its lifetime (the previous value comes back afterwards).
class DisplayScope {
 public:
  explicit DisplayScope(const std::string& display);
  ~DisplayScope();

 private:
  bool had_ = false;
  std::string previous_;
};

}  // namespace testsupport
