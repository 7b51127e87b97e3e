#pragma once
// A PulseAudio daemon of the test's own: started as a child process with private runtime and
// state folders, the native protocol on a socket in its folder (anonymous clients), no default
// modules, stopped by its PID. Its null sinks are the devices the tests play into and record from.
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace pulsetest {

// Runs a program to its end (at most 30 s) with its output (stdout and stderr) in *output; its
// exit status, or -1 when it could not be started or ended by a signal.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

class PulseDaemon {
 public:
  PulseDaemon();   // starts the daemon and waits until it answers (up to 15 s)
  ~PulseDaemon();  // stops it (SIGTERM, then SIGKILL) and removes its folder
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  bool ready() const { return ready_; }
  // The server in libpulse's syntax, "unix:<folder>/native".
  const std::string& server() const { return server_; }
  const std::string& folder() const { return folder_; }
  pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }
  // The daemon's output so far, for failure messages.
  std::string Log() const;

  // Runs a client program (pactl, pacat, parec, ...) against this daemon.
  int Run(std::vector<std::string> argv, std::string* output = nullptr) const;
  // Starts one in the background; it ends with the returned object (SIGKILL) or KillAndWait.
  std::unique_ptr<testsupport::ChildProcess> Start(std::vector<std::string> argv) const;

  // Loads a 48 kHz stereo null sink "name" (its monitor source is "name.monitor") described as
  // description (no spaces); the module's index, or -1.
  int LoadNullSink(const std::string& name, const std::string& description);
  // Loads a 48 kHz source "name" that carries a sine tone of hz (a microphone that hears one
  // pitch); the module's index, or -1.
  int LoadSineSource(const std::string& name, int hz);
  bool UnloadModule(int module);
  // Kills the daemon (SIGKILL) as a crash would.
  void Kill();

 private:
  std::vector<std::string> ClientArgv(std::vector<std::string> argv) const;
  // pactl load-module with these words; the module's index, or -1.
  int LoadModule(std::vector<std::string> module_and_arguments);

  std::string folder_;
  std::string server_;
  std::unique_ptr<testsupport::ChildProcess> daemon_;
  bool ready_ = false;
  bool stopped_ = false;  // killed and reaped
};

}  // namespace pulsetest
