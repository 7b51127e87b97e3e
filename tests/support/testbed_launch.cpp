/*
 * Builds shell commands for the Python launcher and reads back the settings file it leaves in the
 * state folder. Testbed ties the two to one folder and remembers whether Up was called, so that
 * Down runs the stop command only when there may be something to stop.
 */
#include "testbed_launch.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <utility>

namespace testbedlaunch {
namespace {

// text as one word of a shell command line.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  // Nothing is special to the shell inside single quotes but the quote itself, so each one closes
  // the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // line[0] is read only once a '=' was found, so the line isn't empty. The split is at the
    // first '=': A=b=c gives A the value b=c. A repeated key keeps its last value.
    if (eq == std::string::npos || line[0] == '#') continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

int RunLauncher(const std::string& launcher, const std::string& args, const std::string& dir,
                const std::string& command_log) {
  // args stays unquoted so that the shell splits it into words, as in "up --peers mosquitto"; the
  // paths are quoted and may hold spaces.
  std::string command = "python3 " + Quoted(launcher) + " " + args + " --dir " + Quoted(dir);
  if (!command_log.empty()) command += " >>" + Quoted(command_log) + " 2>&1";
  const int rc = std::system(command.c_str());
  // system returns a wait status, not the exit code: on Linux an exit with 2 arrives as 512 and
  // comes out as 2.
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

Testbed::Testbed(std::string launcher, std::string dir, std::string command_log)
    : launcher_(std::move(launcher)), dir_(std::move(dir)), command_log_(std::move(command_log)) {}

bool Testbed::Up(const std::string& peers) {
  started_ = true;
  return Command("up --peers " + peers) == 0;
}

void Testbed::Down() {
  if (!started_) return;
  // Cleared first, so a second Down, such as the destructor's, runs no command.
  started_ = false;
  Command("down");
}

std::string Testbed::Value(const std::string& key) const {
  // Read afresh on each call, so values written by a later Up are seen.
  const auto values = ReadEnvFile(dir_ + "/testbed.env");
  const auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

int Testbed::Port(const std::string& key) const {
  const std::string value = Value(key);
  return value.empty() ? 0 : std::atoi(value.c_str());
}

int Testbed::Command(const std::string& args) const {
  return RunLauncher(launcher_, args, dir_, command_log_);
}

}  // namespace testbedlaunch
