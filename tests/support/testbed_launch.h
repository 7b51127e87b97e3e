#pragma once
// A local test service in a state folder of its own, driven by testbed/testbed.py: the launcher's
// commands against that folder, the values it wrote to <dir>/testbed.env, and the peers stopped
// again by the object that started them. Used by the tests' private testbeds and the road run, so it
// needs nothing of GoogleTest.
#include <map>
#include <string>

namespace testbedlaunch {

// The KEY=value lines of a testbed.env file (lines starting with '#' skipped); empty when unreadable.
std::map<std::string, std::string> ReadEnvFile(const std::string& path);

// python3 <launcher> <args> --dir <dir>, its output appended to command_log when one is given (else
// it goes where this process's goes); the exit code, -1 when the command could not be run.
int RunLauncher(const std::string& launcher, const std::string& args, const std::string& dir,
                const std::string& command_log = std::string());

class Testbed {
 public:
  // launcher: the path of testbed.py; dir: the state folder (made by the caller).
  Testbed(std::string launcher, std::string dir, std::string command_log = std::string());
  ~Testbed() { Down(); }
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // up --peers <peers>; true when the launcher started them all. Down (and the destructor) stop them
  // after any Up, a failed one too: what did start is stopped.
  bool Up(const std::string& peers);
  void Down();

  const std::string& dir() const { return dir_; }
  // The value of a variable of <dir>/testbed.env; empty when unknown.
  std::string Value(const std::string& key) const;
  int Port(const std::string& key) const;  // 0 when unknown
  // <args> --dir <dir>; the exit code.
  int Command(const std::string& args) const;

 private:
  std::string launcher_;
  std::string dir_;
  std::string command_log_;
  bool started_ = false;
};

}  // namespace testbedlaunch
