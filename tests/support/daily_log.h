#pragma once
// The lines of the library's daily log files in a log folder, for tests that read what was logged
// at debug level (task names of asynchronous posts).
#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "temp_dir.h"

namespace testsupport {

// The library's file logging on, in a folder of its own, for one scope (mode as SdkLogger::SetMode);
// off and the loggers released at its end.
class ScopedFileLogging {
 public:
  explicit ScopedFileLogging(int32_t mode) {
    SdkLogger::Instance().SetLogDir(dir_.path() + "/");
    SdkLogger::Instance().SetMode(mode);
  }
  ~ScopedFileLogging() {
    SdkLogger::Instance().SetMode(0);
    SdkLogger::Instance().ReleaseLoggers(true);
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Every line of the "kelo_daily*" files in dir, file by file.
inline std::vector<std::string> DailyLogLines(const std::string& dir) {
  std::vector<std::string> lines;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind("kelo_daily", 0) != 0) continue;
      std::ifstream in(dir + "/" + e->d_name);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    closedir(d);
  }
  return lines;
}

}  // namespace testsupport
