// What libstrova.so exports, read with nm: the engine's C entry points, the exported interface
// classes and libyuv's public interface, and nothing of the library's internals.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace {

// Runs the command through popen and gathers its output as a set, so duplicate lines collapse and
// order is lost. A failed popen or a command without output gives an empty set, which is why the
// caller asserts sizes before it trusts a lookup.
std::set<std::string> readLines(const std::string& command) {
  std::set<std::string> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) out.insert(line);
  }
  pclose(pipe);
  return out;
}

const char* const kEngineExports[] = {
    "CreateStrovaEngine",
    "CreateStrovaEngineLumo",
    "CreateStrovaEngineP2P",
    "DestroyStrovaEngine",
    "GetNodrixVersion",
    "GetStrovaVersion",
    "RtcSetLogLevel",
    "getLogLevel",
    "RtcSetPortRange",
    "RtcSetFecRate",
    "RtcSetDecodeConfig",
    "RtcSetUsePingTest",
    "RtcSetDataChannelDoubleTrans",
    "RtcSetMediaMultiTrans",
    "RtcLumoSetTurnMode",
    "RtcSetDefaultTurnRelay",
    "RtcSetLumoTurnHost",
    "MediaRegisterLogFunc",
    "writelogFunc",
    "getCurrentUTCTime",
    "RtcCreateRandomUuid",
    "RtcCreateNvTransform",
    "RtcDestoryNvTransform",
    "RtcSetSignalTlsVerify",
    "RtcGetSignalTlsVerify",
    "RtcGetSignalTlsCaFile",
    "RtcGetUserSig",
    "RtcCreateVideoRecoder",
    "RtcDestroyVideoRecoder",
};

const char* const kInterfaceClasses[] = {
    "IMediaObserver",       "IMediaDeviceManager",          "IMediaDesktopManager",
    "IMediaMicManager",     "IMediaPlayoutManager",         "quvix::IMediaEngine",
    "quvix::IVideoRecoder", "quvix::IRecorderDataObserver", "quvix::NvTransformInterface",
};

// Accepts the exact vtable and typeinfo names of an interface class, or a member of it. The
// appended "::" matters: "IMediaObserver::onError(...)" passes, while a class whose name merely
// starts with IMediaObserver does not.
bool belongsToInterfaceClass(const std::string& demangled) {
  for (const char* cls : kInterfaceClasses) {
    const std::string name(cls);
    for (const std::string prefix : {"vtable for ", "typeinfo for ", "typeinfo name for "}) {
      if (demangled == prefix + name) return true;
    }
    if (demangled.rfind(name + "::", 0) == 0) return true;
  }
  return false;
}

TEST(StrovaExports, OnlyTheInterface) {
  const std::string lib = STROVA_LIBRARY_PATH;
  // nm prints address, type and name, so the third field is the mangled name.
  const auto raw = readLines("nm -D --defined-only " + lib + " | awk '{print $3}'");
  ASSERT_GT(raw.size(), 1000u);
  std::set<std::string> libyuv;
  {
    std::ifstream in(STROVA_LIBYUV_EXPORT_LIST);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) libyuv.insert(line);
    }
  }
  // An unreadable list file leaves the set empty; without this check the loop over it would pass
  // without testing anything.
  ASSERT_GT(libyuv.size(), 1000u);
  std::set<std::string> engine(std::begin(kEngineExports), std::end(kEngineExports));
  for (const auto& name : engine) EXPECT_EQ(raw.count(name), 1u) << "missing " << name;
  for (const auto& name : libyuv) EXPECT_EQ(raw.count(name), 1u) << "missing libyuv " << name;
  for (const char* sample :
       {"I420ToARGB", "I420Scale", "NV12ToI420", "ARGBToI420", "ConvertToI420", "MJPGToI420"}) {
    EXPECT_EQ(raw.count(sample), 1u) << sample;
  }

  // Demangled names contain spaces: cut keeps everything from the third field on, where awk's $3
  // would reduce "vtable for IMediaObserver" to "vtable".
  const auto demangled = readLines("nm -D --defined-only -C " + lib + " | cut -d' ' -f3-");
  size_t observerBodies = 0;
  for (const auto& name : demangled) {
    // C names look the same mangled and demangled, so the two sets built for the raw names also
    // filter this list.
    if (engine.count(name) || libyuv.count(name)) continue;
    if (name.rfind("libyuv::MJpegDecoder::", 0) == 0) continue;
    EXPECT_TRUE(belongsToInterfaceClass(name)) << "unexpected export: " << name;
    if (name.rfind("IMediaObserver::on", 0) == 0) ++observerBodies;
  }
  // One body for each callback that the observer's slot test lists; a body that is inlined or
  // hidden lowers the count.
  EXPECT_EQ(observerBodies, 37u);
  // Internals such as the engine class, the task queue or the JSON library stay hidden.
  for (const auto& name : demangled) {
    // Searches the whole text, so an internal type used only as a parameter or template argument
    // is caught as well.
    EXPECT_EQ(name.find("strova::"), std::string::npos) << name;
    EXPECT_EQ(name.find("nlohmann"), std::string::npos) << name;
  }
}

}  // namespace
