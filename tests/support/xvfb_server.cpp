#include "xvfb_server.h"

#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

namespace testsupport {

XvfbServer::XvfbServer(const std::string& screen, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen};
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = std::make_unique<ChildProcess>(argv);
  if (!process_->started()) return;
  // The server writes its display number once it takes connections.
  const int line = process_->WaitForLine(
      [](const std::string& l) {
        if (l.empty()) return false;
        for (char c : l) {
          if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        }
        return true;
      },
      std::chrono::seconds(20));
  if (line >= 0) display_ = ":" + process_->Lines()[static_cast<size_t>(line)];
}

void XvfbServer::Stop(int signal) {
  if (process_) process_->KillAndWait(signal);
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
  if (had_) {
    setenv("DISPLAY", previous_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace testsupport
