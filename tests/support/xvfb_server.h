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
  // On the first free display number from first_display up (servers that pick their own number
  // take the lowest free one: far above them, a number stays free once its server is gone).
  XvfbServer(const std::string& screen, int first_display);
  ~XvfbServer() { Stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // Ends the server (it closes its clients' windows first) and waits for it.
  void Stop();
  // Ends the server at once (SIGKILL), as a crashed one.
  void Kill();

 private:
  // Starts the server with argv; true once it takes connections.
  bool Start(const std::vector<std::string>& argv);
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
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
