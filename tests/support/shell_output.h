#pragma once
// A command line run through the shell (ffmpeg, ffprobe), for what it prints.
#include <cstdio>
#include <string>

namespace testsupport {

// The command's standard output; empty when it could not be started.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

}  // namespace testsupport
