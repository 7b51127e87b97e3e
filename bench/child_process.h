#pragma once
// What the nodrix benchmarks share with the second process they start: lines over pipes, hex
// text for descriptions, and a main that runs either that process or the benchmarks. The second
// process is this program started again (fork and exec): a process only forked from one whose
// GStreamer thread runs has no such thread, and nodrix would wait on it for ever.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace benchchild {

inline std::string Hex(const std::string& s) {
  static const char k[] = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o.push_back(k[c >> 4]);
    o.push_back(k[c & 15]);
  }
  return o;
}

inline std::string Unhex(const std::string& h) {
  std::string o;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    o.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return o;
}

inline void WriteLine(int fd, const std::string& s) {
  const std::string l = s + "\n";
  size_t off = 0;
  while (off < l.size()) {
    const ssize_t n = write(fd, l.data() + off, l.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

inline std::string ReadLine(int fd) {
  std::string s;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') s.push_back(c);
  return s;
}

// Starts this program again as the second process: argv[1] is flag, then the given arguments.
// In the parent: the child's pid (or -1).
inline pid_t Start(const char* flag, const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  std::vector<char*> argv;
  static char self[] = "bench-child";
  argv.push_back(self);
  argv.push_back(const_cast<char*>(flag));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  _exit(127);
}

// The program's main: the second process when argv[1] is flag (run with the arguments after it),
// else the benchmarks.
inline int Main(int argc, char** argv, const char* flag,
                const std::function<void(const std::vector<std::string>&)>& child) {
  if (argc >= 2 && std::string(argv[1]) == flag) {
    child(std::vector<std::string>(argv + 2, argv + argc));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchchild
