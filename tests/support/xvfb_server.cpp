/*
 * Runs an Xvfb child process and, separately, swaps the DISPLAY variable for a scope. Both
 * constructors go through Start, which reads the display number from the server's output. display_
 * is filled only by a successful Start, and Stop and Kill leave it as it was.
 */
#include "xvfb_server.h"

#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

namespace testsupport {

XvfbServer::XvfbServer(const std::string& screen, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Start(argv);
}

XvfbServer::XvfbServer(const std::string& screen, int first_display) {
  // Tries at most 100 numbers: from 200 that is 200 to 299. If all fail, display_ stays empty.
  for (int n = first_display; n < first_display + 100; ++n) {
    // A number in use makes the server end at once; the next one is tried.
    if (Start(
            {"Xvfb", ":" + std::to_string(n), "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen}))
      return;
  }
}

bool XvfbServer::Start(const std::vector<std::string>& argv) {
  process_ = std::make_unique<ChildProcess>(argv);
  if (!process_->started()) return false;
  // The server writes its display number once it takes connections.
  const int line = process_->WaitForLine(
      [](const std::string& l) {
        // The digit loop would accept an empty line, so it is refused first. Other output of the
        // server is skipped, while "99" gives ":99".
        if (l.empty()) return false;
        for (char c : l) {
          if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        }
        return true;
      },
      std::chrono::seconds(20));
  if (line < 0) {
    process_.reset();  // killed and waited for
    return false;
  }
  display_ = ":" + process_->Lines()[static_cast<size_t>(line)];
  return true;
}

void XvfbServer::Stop() {
  if (process_) process_->KillAndWait(SIGTERM);
  process_.reset();
}

void XvfbServer::Kill() {
  if (process_) process_->KillAndWait(SIGKILL);
  process_.reset();
}

DisplayScope::DisplayScope(const std::string& display) {
  if (const char* old = std::getenv("DISPLAY")) {
    had_ = true;
    previous_ = old;
  }
  setenv("DISPLAY", display.c_str(), 1);
}

DisplayScope::~DisplayScope() {
  // had_ tells a variable that was unset from one set to an empty string.
  if (had_) {
    setenv("DISPLAY", previous_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace testsupport
