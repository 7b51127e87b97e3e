// Every test program works in the folder it was built into, wherever it is started from. CTest
// starts it there already; a run by hand from the source tree then leaves nothing there either (the
// library opens its RunInfo file under "logs/" of the working folder at its first initialisation).
#include <limits.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void kelo_test_enter_build_folder(void) {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return;
  path[n] = '\0';
  char* slash = strrchr(path, '/');
  if (!slash || slash == path) return;
  *slash = '\0';
  if (chdir(path) != 0) return;  // stays in the folder it was started in
}
