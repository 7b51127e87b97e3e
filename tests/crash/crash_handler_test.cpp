// The crash handler in a child process: the helper installs it and crashes; the dump must be
// in the child's working directory under the installation time's name, and the child must
// still die by its signal.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "crash_helper.h"
#include "sanitizer.h"
#include "temp_dir.h"

namespace {

std::string DumpNameAt(time_t when) {
  struct tm local;
  localtime_r(&when, &local);
  char name[128];
  std::snprintf(name, sizeof(name), "controller-%04d-%02d-%02d_%02d-%02d-%02ddumpfile.dmp",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec);
  return name;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

struct ChildResult {
  pid_t pid = -1;
  int status = 0;
  time_t started = 0;
  time_t ended = 0;
};

// Runs the helper with mode in dir. unprivileged makes the helper give up write access to dir
// itself once it runs (see crash_helper.cpp).
ChildResult RunHelper(const std::string& dir, const std::string& mode, bool unprivileged = false) {
  ChildResult result;
  result.started = time(nullptr);
  result.pid = fork();
  if (result.pid == 0) {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // the default action still runs; no core file is left
    if (chdir(dir.c_str()) != 0) _exit(3);
    execl(KELO_CRASH_HELPER, KELO_CRASH_HELPER, mode.c_str(), unprivileged ? "unprivileged" : nullptr,
          static_cast<char*>(nullptr));
    _exit(4);
  }
  waitpid(result.pid, &result.status, 0);
  result.ended = time(nullptr);
  return result;
}

// The dump files in dir; each must carry a time of the child's life.
std::vector<std::string> DumpsIn(const std::string& dir, const ChildResult& child) {
  std::set<std::string> allowed;
  for (time_t t = child.started; t <= child.ended; ++t) allowed.insert(DumpNameAt(t));
  std::vector<std::string> dumps;
  for (const std::string& name : ListDir(dir)) {
    EXPECT_TRUE(allowed.count(name)) << "unexpected file " << name;
    dumps.push_back(name);
  }
  return dumps;
}

// A temporary folder without write permission; writable again before it is removed.
class ReadOnlyTempDir : public testsupport::TempDir {
 public:
  ReadOnlyTempDir() { ok_ = chmod(path().c_str(), 0555) == 0; }
  ~ReadOnlyTempDir() { chmod(path().c_str(), 0700); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

struct CrashCase {
  const char* mode;
  int signal;
  const char* signal_line;
  const char* extra_line;  // a line the dump must hold besides the common ones, or null
};

TEST(CrashHandlerTest, DumpIsWrittenAndTheProcessDiesByItsSignal) {
  const CrashCase cases[] = {
      {"segv", SIGSEGV, "signal: 11 SIGSEGV", "address: 0x0000000000000000"},
      {"bus", SIGBUS, "signal: 7 SIGBUS", nullptr},
      {"ill", SIGILL, "signal: 4 SIGILL", nullptr},
      {"fpe", SIGFPE, "signal: 8 SIGFPE", "code: 1"},  // FPE_INTDIV
      {"abort", SIGABRT, "signal: 6 SIGABRT", nullptr},
      {"throw", SIGABRT, "signal: 6 SIGABRT", "exception: std::runtime_error: boom from helper"},
      {"thread_segv", SIGSEGV, "signal: 11 SIGSEGV", nullptr},
      {"overflow", SIGSEGV, "signal: 11 SIGSEGV", nullptr},  // handled on the alternate stack
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.mode);
    testsupport::TempDir dir;
    const ChildResult child = RunHelper(dir.path(), c.mode);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status;
    EXPECT_EQ(WTERMSIG(child.status), c.signal);

    const std::vector<std::string> dumps = DumpsIn(dir.path(), child);
    ASSERT_EQ(dumps.size(), 1u);
    const std::string path = dir.File(dumps[0]);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::string dump = testsupport::ReadWholeFile(path);
    EXPECT_EQ(dump.rfind("KELO CRASH DUMP 1\n", 0), 0u);
    EXPECT_NE(dump.find(std::string("\n") + c.signal_line + "\n"), std::string::npos);
    EXPECT_NE(dump.find("\npid: " + std::to_string(child.pid) + "\n"), std::string::npos);
    const bool main_thread = std::string(c.mode) != "thread_segv";
    EXPECT_EQ(dump.find("\ntid: " + std::to_string(child.pid) + "\n") != std::string::npos, main_thread);
    if (c.extra_line) {
      EXPECT_NE(dump.find(std::string("\n") + c.extra_line + "\n"), std::string::npos);
    }
    EXPECT_TRUE(std::regex_search(dump, std::regex("\nregisters:\nrax 0x[0-9a-f]{16}\n")));
    EXPECT_TRUE(std::regex_search(dump, std::regex("\nrip 0x[0-9a-f]{16}\n")));
    EXPECT_TRUE(std::regex_search(dump, std::regex("\nbacktrace:\n#0 0x[0-9a-f]{16}\n#1 0x")));
    EXPECT_NE(dump.find("\nmaps:\n"), std::string::npos);
    EXPECT_NE(dump.find("crash_helper"), std::string::npos);  // the helper's mapping
    EXPECT_EQ(dump.size() >= 4 ? dump.substr(dump.size() - 4) : "", "end\n");
  }
}

TEST(CrashHandlerTest, NoDumpWithoutACrashOrWithoutTheHandler) {
  testsupport::TempDir dir;
  ChildResult child = RunHelper(dir.path(), "none");
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
  child = RunHelper(dir.path(), "noinstall_segv");
  // Without our handler a sanitizer's own handler reports the fault and exits instead.
  if (!testsupport::UnderSanitizer()) {
    ASSERT_TRUE(WIFSIGNALED(child.status));
    EXPECT_EQ(WTERMSIG(child.status), SIGSEGV);
  }
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST(CrashHandlerTest, ReadOnlyDirectoryGivesNoDumpAndTheDefaultCrash) {
  ReadOnlyTempDir dir;
  ASSERT_TRUE(dir.ok());
  const ChildResult child = RunHelper(dir.path(), "segv", true);
  if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kCrashHelperCannotDropWriteAccess)
    GTEST_SKIP()
        << "this machine lets the child write into a folder of mode 0555 (root that cannot drop to nobody)";
  ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status;
  EXPECT_EQ(WTERMSIG(child.status), SIGSEGV);
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST(CrashHandlerTest, SymlinkInPlaceOfTheDumpIsNotFollowed) {
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  const std::string target = elsewhere.File("victim");
  // Links under every name the child may choose during the next seconds.
  const time_t now = time(nullptr);
  for (time_t t = now; t <= now + 20; ++t)
    ASSERT_EQ(symlink(target.c_str(), dir.File(DumpNameAt(t)).c_str()), 0);
  const ChildResult child = RunHelper(dir.path(), "segv");
  ASSERT_LE(child.ended, now + 20);
  ASSERT_TRUE(WIFSIGNALED(child.status));
  EXPECT_EQ(WTERMSIG(child.status), SIGSEGV);
  struct stat info;
  EXPECT_NE(lstat(target.c_str(), &info), 0) << "the dump went through the link";
}

}  // namespace
