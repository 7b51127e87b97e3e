// A process that ends while the library draws into its windows ends cleanly: the drawing threads
// are ended before the libraries they use are torn down.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "xvfb_server.h"

extern char** environ;

namespace {

// Runs the program to its end; its wait status (-1 when it could not be started).
int RunToEnd(const std::string& program) {
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  return waitpid(pid, &status, 0) == pid ? status : -1;
}

TEST(X11Exit, AProgramEndingRightAfterItsWindowsCloseEndsCleanly) {
  testsupport::XvfbServer server("640x480x24");
  ASSERT_TRUE(server.ok());
  testsupport::DisplayScope scope(server.display());
  // The crash this guards against comes in about one round of forty: sixty rounds.
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const int status = RunToEnd(X11_EXIT_CHILD);
    ASSERT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status)
                                           ? "ended by signal " + std::to_string(WTERMSIG(status))
                                           : "status " + std::to_string(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
