#include "xvfb_server.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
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

XvfbServer::~XvfbServer() {
  Stop();
  if (!held_lock_.empty()) std::remove(held_lock_.c_str());
}

void XvfbServer::Stop() {
  if (process_) process_->KillAndWait(SIGTERM);
  process_.reset();
}

void XvfbServer::Kill() {
  if (!process_) return;
  if (!display_.empty()) {
    // The server's lock file names this process from before the server ends (in the server's
    // own format: the holder's process id in ten characters), so it never names a dead one.
    held_lock_ = "/tmp/.X" + display_.substr(1) + "-lock";
    if (FILE* f = std::fopen(held_lock_.c_str(), "w")) {
      std::fprintf(f, "%10d\n", static_cast<int>(getpid()));
      std::fclose(f);
    }
  }
  process_->KillAndWait(SIGKILL);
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
