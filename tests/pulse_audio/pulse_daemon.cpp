/*
 * Runs a private sound server and the client programs that talk to it. The constructor makes a
 * temporary folder, starts the server in it and polls with a client until one succeeds. Run and
 * Start both put the server's address in front of a command through ClientArgv; module loading and
 * unloading go through Run, which ends in RunProgram. The destructor ends the process before it
 * removes the folder.
 */
#include "pulse_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "wait_until.h"

extern char** environ;

namespace pulsetest {

int RunProgram(const std::vector<std::string>& argv_in, std::string* output) {
  // A hung program is killed after 30 s, so that the read loop below cannot wait on it forever.
  std::vector<std::string> argv = {"timeout", "-s", "KILL", "30"};
  argv.insert(argv.end(), argv_in.begin(), argv_in.end());
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made by dup2 on 1
  // and 2 do not carry the flag and stay open.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn; the list
  // ends with a null pointer.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before reading, or read would never report the end of the
  // output.
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while (r == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (output) *output = text;
  if (r != 0) return -1;
  int status = 0;
  // Waited for only after the output is drained: a child that fills the pipe would block in its
  // write and never exit.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

PulseDaemon::PulseDaemon() {
  char tmpl[] = "/tmp/kelo-pulse-XXXXXX";  // short: the socket path must fit a sockaddr_un
  if (!mkdtemp(tmpl)) return;
  folder_ = tmpl;
  server_ = "unix:" + folder_ + "/native";
  daemon_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
      "env", "HOME=" + folder_, "XDG_RUNTIME_DIR=" + folder_, "PULSE_RUNTIME_PATH=" + folder_ + "/runtime",
      "PULSE_STATE_PATH=" + folder_ + "/state", "pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no",
      "--exit-idle-time=-1", "--log-target=stderr", "--log-level=notice",
      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + folder_ + "/native"});
  if (!daemon_->started()) return;
  // Run needs folder_ and server_, which are set by now. Each failed poll just means another try
  // until the time is up, and ready_ then stays false.
  ready_ = testsupport::WaitUntil(
      [this] {
        return Run({"pactl", "info"}) == 0;
      },
      std::chrono::seconds(15), std::chrono::milliseconds(100));
}

namespace {

// Whether the process has ended (and waits to be reaped: its PID cannot be reused until then).
bool Ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain some, so the last ") " is
  // searched: in "123 (pulseaudio) S 1" the state S is two characters after it. A file that cannot
  // be read gives an empty string and counts as ended.
  const auto paren = stat.rfind(") ");
  return paren == std::string::npos || stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
}

}  // namespace

PulseDaemon::~PulseDaemon() {
  if (daemon_ && daemon_->started() && !stopped_) {
    // SIGTERM, and SIGKILL when it has not ended within 5 s; reaped only then.
    kill(daemon_->pid(), SIGTERM);
    testsupport::WaitUntil([this] { return Ended(daemon_->pid()); }, std::chrono::seconds(5),
                           std::chrono::milliseconds(100));
    daemon_->KillAndWait(SIGKILL);
  }
  daemon_.reset();
  if (!folder_.empty()) {
    // The error code overload does not throw, so a file that cannot be removed does not end the
    // test program from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

std::string PulseDaemon::Log() const {
  std::ostringstream os;
  if (daemon_) {
    for (const auto& line : daemon_->Lines()) os << line << "\n";
  }
  return os.str();
}

std::vector<std::string> PulseDaemon::ClientArgv(std::vector<std::string> argv) const {
  // The variables are set through env for the client alone: pactl info becomes env HOME=...
  // PULSE_SERVER=... pactl info, and this process's environment stays as it is.
  argv.insert(argv.begin(), {"env", "HOME=" + folder_, "PULSE_SERVER=" + server_});
  return argv;
}

int PulseDaemon::Run(std::vector<std::string> argv, std::string* output) const {
  return RunProgram(ClientArgv(std::move(argv)), output);
}

std::unique_ptr<testsupport::ChildProcess> PulseDaemon::Start(std::vector<std::string> argv) const {
  return std::make_unique<testsupport::ChildProcess>(ClientArgv(std::move(argv)));
}

int PulseDaemon::LoadNullSink(const std::string& name, const std::string& description) {
  return LoadModule({"module-null-sink", "sink_name=" + name, "rate=48000", "channels=2",
                     "sink_properties=device.description=" + description});
}

int PulseDaemon::LoadSineSource(const std::string& name, int hz) {
  return LoadModule(
      {"module-sine-source", "source_name=" + name, "rate=48000", "frequency=" + std::to_string(hz)});
}

int PulseDaemon::LoadModule(std::vector<std::string> module_and_arguments) {
  module_and_arguments.insert(module_and_arguments.begin(), {"pactl", "load-module"});
  std::string out;
  if (Run(std::move(module_and_arguments), &out) != 0) return -1;
  // pactl prints the new module's index on a line; atoi stops at the line end, so "25\n" gives 25.
  return std::atoi(out.c_str());
}

bool PulseDaemon::UnloadModule(int module) {
  return Run({"pactl", "unload-module", std::to_string(module)}) == 0;
}

void PulseDaemon::Kill() {
  if (daemon_ && !stopped_) daemon_->KillAndWait(SIGKILL);
  // Tells the destructor to send no signal, since the PID of a reaped process may belong to
  // another one by then. daemon_ is kept, so Log still works after a kill.
  stopped_ = true;
}

}  // namespace pulsetest
