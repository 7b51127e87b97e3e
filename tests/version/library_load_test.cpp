// Loading libkelo_remote.so as an application does: it starts exactly one thread of its own
// ("kelo_globle"), answers KELO_getVersion at once, and carries its build markers in the image.
// Also the two version getters that libstrova.so exports.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "temp_dir.h"

namespace {

int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

std::string CommandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  return output;
}

TEST(LibraryLoadTest, LoadingStartsOneThreadAndTheVersionNeedsNoInit) {
  const int before = ThreadCount();
  void* library = dlopen(KELO_REMOTE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_EQ(ThreadCount(), before + 1);

  using GetVersionFn = const char* (*)();
  auto get_version = reinterpret_cast<GetVersionFn>(dlsym(library, "KELO_getVersion"));
  ASSERT_NE(get_version, nullptr);
  EXPECT_STREQ(get_version(), "v2.4.0_r155");
  // The library stays loaded: unloading is not something an application of it does.
}

TEST(LibraryLoadTest, BuildMarkersAreInTheImage) {
  const std::string image = testsupport::ReadWholeFile(KELO_REMOTE_LIBRARY);
  ASSERT_FALSE(image.empty());
  EXPECT_NE(image.find(std::string("KELO_SDK_COMMIT=2106c11f571cae0fc8aacfad5f78a7137f873cea") + '\0'),
            std::string::npos);
  EXPECT_NE(image.find(std::string("KELO_SDK_VERSION=v2.4.0_r155") + '\0'), std::string::npos);
  const std::string strings =
      CommandOutput(std::string("strings '") + KELO_REMOTE_LIBRARY + "' | grep '^KELO_SDK_'");
  EXPECT_NE(strings.find("KELO_SDK_COMMIT=2106c11f571cae0fc8aacfad5f78a7137f873cea\n"), std::string::npos);
  EXPECT_NE(strings.find("KELO_SDK_VERSION=v2.4.0_r155\n"), std::string::npos);
}

TEST(LibraryLoadTest, StrovaVersionGetters) {
  void* library = dlopen(KELO_STROVA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using TextFn = const char* (*)();
  auto strova_version = reinterpret_cast<TextFn>(dlsym(library, "GetStrovaVersion"));
  auto nodrix_version = reinterpret_cast<TextFn>(dlsym(library, "GetNodrixVersion"));
  ASSERT_NE(strova_version, nullptr);
  ASSERT_NE(nodrix_version, nullptr);
  const char* text = strova_version();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text, strova_version());  // the same static text every time
  EXPECT_STREQ(text, "strova release2.4.0:db38728 2024/11/04-14:27:43");
  // Handed through from the peer-connection engine.
  void* nodrix = dlopen(KELO_NODRIX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nodrix, nullptr) << dlerror();
  auto engine_version = reinterpret_cast<TextFn>(dlsym(nodrix, "_ZN3rtc23PeerConnectionInterface7VersionEv"));
  ASSERT_NE(engine_version, nullptr);
  EXPECT_EQ(nodrix_version(), engine_version());
}

}  // namespace
