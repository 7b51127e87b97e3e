// What an application sees of libkelo_remote.so before it initialises it: the exported names,
// and every export's result code and log line, through a host program that loads the library
// with dlopen and records its log-callback lines.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

// Runs the command through the shell and collects its standard output until end of file. A failed
// popen gives an empty string and the exit status is dropped, so callers notice a failed command
// only by the output they miss.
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

// Splits at newlines and drops them. A closing newline adds no empty last line, but blank lines
// inside the text are kept: "a\n\nb\n" gives "a", "" and "b", and empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One call of the host program: its result and the log lines (with callback tag and level) it produced.
struct HostCall {
  // The printed form of the return value: a hexadecimal code, a plain text such as a version,
  // "null", or "void" for exports that return nothing.
  std::string result;
  std::vector<std::string> logs;
};

// Runs one scenario of the host program and indexes its output by call name. The host prints the
// log lines of a call before the call's own line, so lines are held in `pending` until a "CALL "
// line claims them. Lines of other kinds are skipped, and log lines after the last call are
// dropped.
std::map<std::string, HostCall> RunHost(const std::string& scenario, const std::string& dir) {
  // The host starts inside `dir`, so relative paths such as ./config.json resolve there, and &&
  // keeps it from running elsewhere when the cd fails. Standard error is discarded to leave only
  // the protocol lines. The paths stand in single quotes and so must not contain one.
  const std::string out = CommandOutput("cd '" + dir + "' && '" KELO_API_HOST "' '" KELO_REMOTE_LIBRARY "' " +
                                        scenario + " 2>/dev/null");
  std::map<std::string, HostCall> calls;
  std::vector<std::string> pending;
  for (const std::string& line : SplitLines(out)) {
    if (line.rfind("LOG ", 0) == 0) {
      pending.push_back(line.substr(4));
    } else if (line.rfind("CALL ", 0) == 0) {
      // The search starts at 5, just past "CALL ". For "CALL KELO_connect 0xff000001" the blank is
      // at 17, so the name is the 12 characters from 5 and the result is everything from 18 on,
      // which may itself contain blanks.
      const size_t blank = line.find(' ', 5);
      HostCall call;
      call.result = line.substr(blank + 1);
      // `call.logs` is still empty here, so the swap hands over the collected lines and clears
      // `pending` for the next call in one step.
      call.logs.swap(pending);
      // A name printed twice keeps only its last call, which is why repeated calls of one export
      // carry suffixes such as ".null" or ".silent".
      calls[line.substr(5, blank - 5)] = call;
    }
  }
  return calls;
}

// The expected line starts with the tag of the callback that received it ("A" is the first one
// registered) and the level, 3. `name` is the name the library logs, which is not always the
// exported one.
std::string NotInit(const std::string& name) { return "A 3 Module[kelo] : [CALL]" + name + ", NOT INIT"; }
// Same tag and level as NotInit; `param` is the parameter's name as the library prints it.
std::string NullParam(const std::string& name, const std::string& param) {
  return "A 3 Module[kelo] : [CALL]" + name + ", param " + param + " is null";
}

// One run of the host makes all the calls, and the table below is checked against what it printed.
// The empty temporary folder matters for KELO_init at the end, which looks for its configuration
// in the working folder.
TEST(ApiExportsTest, EveryExportAnswersBeforeInitialisation) {
  testsupport::TempDir dir;
  const auto calls = RunHost("uninit", dir.path());
  // `call` is the key in RunHost's map, suffix included; `logs` is the complete list of lines
  // expected for that call, so an empty list means it must log nothing.
  struct Case {
    const char* call;
    const char* result;
    std::vector<std::string> logs;
  };
  // The ".null" rows expect only the null-parameter line although the library is not initialised,
  // which fixes the order of the checks: parameters first, then the state. Some exports log
  // another name than their own, for example KELO_connectField logs KELO_compatible_connect and
  // KELO_stopMediaPush logs KELO_stopPush. KELO_externAudioData has its own code, 0xfd000001, and
  // KELO_registerSignalStateCallback succeeds with 0x00000001 even before initialisation.
  const std::vector<Case> cases = {
      {"KELO_I4202ARGB", "0xff000001", {}},
      {"KELO_SetRenderConfig", "0xff000001", {NotInit("KELO_SetRenderConfig")}},
      {"KELO_SetRenderConfig.null", "0xfefffffe", {NullParam("KELO_SetRenderConfig", "rotation")}},
      {"KELO_audioMute", "0xff000001", {NotInit("KELO_audioMute")}},
      {"KELO_audioMute.null", "0xfefffffe", {NullParam("KELO_audioMute", "gwid")}},
      {"KELO_connect", "0xff000001", {NotInit("KELO_connect")}},
      {"KELO_connect.null", "0xfefffffe", {NullParam("KELO_connect", "streams_id")}},
      {"KELO_connectField", "0xff000001", {NotInit("KELO_compatible_connect")}},
      {"KELO_connectField.null", "0xfefffffe", {NullParam("KELO_connectField", "window_fds")}},
      {"KELO_destroy", "void", {"A 2 Module[kelo] : [CALL]KELO_destroy, not init, skip"}},
      {"KELO_diagRequest", "0xff000001", {NotInit("KELO_DiagRequest")}},
      {"KELO_digitalResize", "0xff000001", {NotInit("KELO_digitalResize")}},
      {"KELO_digitalResizeDouble", "0xff000001", {NotInit("KELO_digitalResizeDouble")}},
      {"KELO_disconnect", "0xff000001", {NotInit("KELO_disconnect")}},
      {"KELO_disconnect.null", "0xfefffffe", {NullParam("KELO_disconnect", "window_fd")}},
      {"KELO_disconnectAll", "0xff000001", {NotInit("KELO_disconnectAll")}},
      {"KELO_externAudioData", "0xfd000001", {NotInit("KELO_externAudioData")}},
      {"KELO_fieldDeviceEncodeConfig", "0xff000001", {NotInit("KELO_fieldDeviceEncodeConfig")}},
      {"KELO_getGwInfo", "null", {NotInit("KELO_getGwVersion")}},
      {"KELO_getGwList", "null", {NotInit("KELO_getGwList")}},
      {"KELO_getVersion", "v2.4.0_r155", {}},
      {"KELO_initJson.null", "0xfefffffe", {NullParam("KELO_initJson", "json")}},
      {"KELO_initJsonPath.null", "0xfefffffe", {NullParam("KELO_initJsonPath", "path")}},
      {"KELO_registerAllLatencyCallback", "void", {NotInit("KELO_registerAllLatencyCallback")}},
      {"KELO_registerFieldSideNetworkState", "void", {NotInit("KELO_registerFieldSideNetworkState")}},
      {"KELO_registerLatencyCallback", "void", {NotInit("KELO_registerLatencyCallback")}},
      {"KELO_registerOnAudioMediaStateInfo", "void", {NotInit("KELO_registerOnAudioMediaStateInfo")}},
      {"KELO_registerOnDiagReport", "void", {NotInit("KELO_registerOnDiagReport")}},
      {"KELO_registerOnMediaState", "void", {NotInit("KELO_registerOnMediaState")}},
      {"KELO_registerOnMediaStateInfo", "void", {NotInit("KELO_registerOnMediaStateInfo")}},
      {"KELO_registerOnOperationPermissionState",
       "void",
       {NotInit("KELO_registerOnOperationPermissionState")}},
      {"KELO_registerOnState", "void", {NotInit("KELO_registerOnState")}},
      {"KELO_registerRemoteEncodedFrameCallback",
       "void",
       {NotInit("KELO_registerRemoteEncodedFrameCallback")}},
      {"KELO_registerReportDataCallback", "void", {NotInit("KELO_registerReportDataCallback")}},
      {"KELO_registerVideotimeCallback", "void", {NotInit("KELO_registerVideotimeCallback")}},
      {"KELO_registerRemoteFrameCallback", "void", {NotInit("KELO_registerRemoteFrameCallback")}},
      {"KELO_registerSignalStateCallback", "0x00000001", {}},
      {"KELO_reinitRtc", "0xff000001", {NotInit("KELO_reinitRtc")}},
      {"KELO_reinitRtc.null", "0xfefffffe", {NullParam("KELO_reinitRtc", "config")}},
      {"KELO_requestPermission", "0xff000001", {NotInit("KELO_requestPermission")}},
      {"KELO_sendControlData", "0xff000001", {NotInit("KELO_sendControlData")}},
      {"KELO_sendControlData.null", "0xfefffffe", {NullParam("KELO_sendControlData", "msg")}},
      {"KELO_setWindows", "void", {NotInit("KELO_setWindows")}},
      {"KELO_setWindows.null", "void", {NullParam("KELO_setWindows", "windows")}},
      {"KELO_startMediaPush", "0xff000001", {NotInit("KELO_setPushPath")}},
      {"KELO_startMediaPush.null", "0xfefffffe", {NullParam("KELO_startMediaPush", "path")}},
      {"KELO_stopMediaPush", "0xff000001", {NotInit("KELO_stopPush")}},
      {"KELO_useExternalDecoder", "0xff000001", {NotInit("KELO_useExternalDecoder")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    auto it = calls.find(c.call);
    // Fatal because the iterator is dereferenced next. If the host dies partway, the first table
    // row it did not reach fails here.
    ASSERT_NE(it, calls.end()) << "the host program did not reach this call";
    EXPECT_EQ(it->second.result, c.result);
    // Compares whole vectors, so an additional, missing or reordered line fails as well as a
    // changed one.
    EXPECT_EQ(it->second.logs, c.logs);
  }
  // A second call of the same export under its own key; it must give the same code as the table's
  // row. A missing key makes at() throw, which fails the test.
  EXPECT_EQ(calls.at("KELO_externAudioData.channel3").result, "0xfd000001");
  // KELO_init without ./config.json: the parser refuses the empty text, and the call line still comes.
  const HostCall& init = calls.at("KELO_init");
  // The same code that the table expects for null parameters.
  EXPECT_EQ(init.result, "0xfefffffe");
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(init.logs.empty());
  // Only the last line is checked, so lines logged before it are allowed. rfind with position 0 is
  // a prefix test that leaves open whatever follows "config= ".
  EXPECT_EQ(init.logs.back().rfind("A 1 Module[Init] : [CALL]KELO_init, load ./config.json, config= ", 0), 0u)
      << init.logs.back();
}

// The scenario registers callback B over A and later withdraws it. Each change is logged through
// the callback that was in place before it, so the tag at the start of a line shows who received
// it.
TEST(ApiExportsTest, ASecondLogRegistrationIsAnnouncedToTheFirst) {
  testsupport::TempDir dir;
  const auto calls = RunHost("logcb", dir.path());
  EXPECT_EQ(calls.at("KELO_registerLogCallback.B").result, "0x00000001");
  EXPECT_EQ(calls.at("KELO_registerLogCallback.B").logs,
            std::vector<std::string>{"A 1 Module[Init] : [CALL]KELO_registerLogCallback"});
  // The same text as NotInit gives, but tagged B: the replacement is in force for the next call,
  // and A gets no copy.
  EXPECT_EQ(calls.at("KELO_audioMute").logs,
            std::vector<std::string>{"B 3 Module[kelo] : [CALL]KELO_audioMute, NOT INIT"});
  // The withdrawal is announced to B; afterwards nothing is delivered.
  EXPECT_EQ(calls.at("KELO_registerLogCallback.null").logs,
            std::vector<std::string>{"B 1 Module[Init] : [CALL]KELO_registerLogCallback"});
  EXPECT_TRUE(calls.at("KELO_audioMute.silent").logs.empty());
  // The result code does not depend on a callback being registered.
  EXPECT_EQ(calls.at("KELO_audioMute.silent").result, "0xff000001");
}

// Lists the symbols the library defines in its dynamic table, of every kind and not just
// functions. If nm cannot run, the set is empty and the comparisons with the expected names fail.
std::set<std::string> DefinedDynamicNames() {
  std::set<std::string> names;
  for (const std::string& line :
       SplitLines(CommandOutput("nm -D --defined-only '" KELO_REMOTE_LIBRARY "'"))) {
    // The name is the last column: a line such as "0000000000001139 T KELO_init" yields
    // "KELO_init".
    const size_t blank = line.rfind(' ');
    if (blank != std::string::npos) names.insert(line.substr(blank + 1));
  }
  return names;
}

// Sorts the exported names into three groups by prefix and compares them as sets, so a missing
// export fails just like an unexpected one. Adding or removing a KELO_ export means changing both
// the list and its count.
TEST(ApiExportsTest, ExportsExactlyTheKeloFunctionsAndCjson) {
  const std::set<std::string> expected_kelo = {"KELO_I4202ARGB",
                                               "KELO_SetRenderConfig",
                                               "KELO_audioMute",
                                               "KELO_connect",
                                               "KELO_connectField",
                                               "KELO_destroy",
                                               "KELO_diagRequest",
                                               "KELO_digitalResize",
                                               "KELO_digitalResizeDouble",
                                               "KELO_disconnect",
                                               "KELO_disconnectAll",
                                               "KELO_externAudioData",
                                               "KELO_fieldDeviceEncodeConfig",
                                               "KELO_getGwInfo",
                                               "KELO_getGwList",
                                               "KELO_getVersion",
                                               "KELO_init",
                                               "KELO_initJson",
                                               "KELO_initJsonPath",
                                               "KELO_registerAllLatencyCallback",
                                               "KELO_registerFieldSideNetworkState",
                                               "KELO_registerLatencyCallback",
                                               "KELO_registerLogCallback",
                                               "KELO_registerOnAudioMediaStateInfo",
                                               "KELO_registerOnDiagReport",
                                               "KELO_registerOnMediaState",
                                               "KELO_registerOnMediaStateInfo",
                                               "KELO_registerOnOperationPermissionState",
                                               "KELO_registerOnState",
                                               "KELO_registerRemoteEncodedFrameCallback",
                                               "KELO_registerRemoteFrameCallback",
                                               "KELO_registerReportDataCallback",
                                               "KELO_registerSignalStateCallback",
                                               "KELO_registerVideotimeCallback",
                                               "KELO_reinitRtc",
                                               "KELO_requestPermission",
                                               "KELO_sendControlData",
                                               "KELO_setWindows",
                                               "KELO_startMediaPush",
                                               "KELO_stopMediaPush",
                                               "KELO_useExternalDecoder"};
  // A set swallows duplicates, so the count catches a name entered twice in place of another.
  ASSERT_EQ(expected_kelo.size(), 41u);
  // Every function that cJSON's header declares.
  std::set<std::string> expected_cjson;
  // The expectation follows the cJSON header installed on the build machine. If it cannot be
  // opened, the loop reads nothing and the size check after it fails.
  std::ifstream header("/usr/include/cjson/cJSON.h");
  // Matches one-line declarations such as "CJSON_PUBLIC(cJSON *) cJSON_Parse(const char *value);"
  // and captures "cJSON_Parse". The macro's own definition starts with # and so does not match the
  // anchored pattern.
  const std::regex decl(R"(^CJSON_PUBLIC\([^)]*\)\s*(cJSON_\w+)\s*\()");
  for (std::string line; std::getline(header, line);) {
    std::smatch m;
    if (std::regex_search(line, m, decl)) expected_cjson.insert(m[1]);
  }
  // Guards against a pattern or header that yields few names, which would make the later
  // comparison misleading.
  ASSERT_GT(expected_cjson.size(), 70u);

  std::set<std::string> kelo, cjson, other;
  for (const std::string& name : DefinedDynamicNames()) {
    if (name.rfind("KELO_", 0) == 0) {
      kelo.insert(name);
    } else if (name.rfind("cJSON_", 0) == 0) {
      cjson.insert(name);
    } else {
      // Anything without one of the two prefixes lands here, such as a C++ symbol that should have
      // stayed hidden.
      other.insert(name);
    }
  }
  EXPECT_EQ(kelo, expected_kelo);
  EXPECT_EQ(cjson, expected_cjson);
  // The streamed message is evaluated only on failure, when the set has an element, so begin() is
  // not dereferenced on an empty set.
  EXPECT_TRUE(other.empty()) << *other.begin();
  for (const char* hidden :
       {"KELO_addExtensionRenderContent", "KELO_modifyExtensionRenderContent",
        "KELO_deleteExtendionRenderContent", "KELO_registerOnDataChannelSendThreshold", "KELO_remoteSSH"}) {
    // The set comparison already implies this; the separate check reports by name which of these
    // functions became visible.
    EXPECT_EQ(kelo.count(hidden), 0u) << hidden;
  }
}

TEST(ApiExportsTest, CjsonExportsForwardToLibcjson) {
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call. RTLD_LOCAL keeps the
  // library's cJSON names out of the global scope, apart from the cJSON functions this test calls
  // directly.
  void* lib = dlopen(KELO_REMOTE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using ParseFn = cJSON* (*)(const char*);
  using PrintFn = char* (*)(const cJSON*);
  using DeleteFn = void (*)(cJSON*);
  using FreeFn = void (*)(void*);
  using VersionFn = const char* (*)();
  auto parse = reinterpret_cast<ParseFn>(dlsym(lib, "cJSON_Parse"));
  auto print = reinterpret_cast<PrintFn>(dlsym(lib, "cJSON_PrintUnformatted"));
  auto del = reinterpret_cast<DeleteFn>(dlsym(lib, "cJSON_Delete"));
  auto release = reinterpret_cast<FreeFn>(dlsym(lib, "cJSON_free"));
  auto version = reinterpret_cast<VersionFn>(dlsym(lib, "cJSON_Version"));
  // All five pointers are called below, so a missing one ends the test here.
  ASSERT_TRUE(parse && print && del && release && version);
  // The exported names are the library's own forwarders, not libcjson's functions.
  Dl_info info{};
  // dlsym on a handle also searches the library's dependencies, so finding the name is not enough:
  // it could come from libcjson itself. dladdr tells which loaded file holds the address, and
  // returns 0 when none does.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(parse), &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("libkelo_remote"), std::string::npos) << info.dli_fname;

  // Nested arrays and objects without whitespace, so that unformatted printing must give back
  // exactly the same text.
  cJSON* doc = parse("{\"a\":[1,2,{\"b\":\"c\"}]}");
  ASSERT_NE(doc, nullptr);
  char* text = print(doc);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "{\"a\":[1,2,{\"b\":\"c\"}]}");
  // The printed text is a separate allocation that the caller owns. It goes back through the
  // exported cJSON_free, and deleting the document does not release it.
  release(text);
  del(doc);
  // The right side calls the libcjson this test is linked with, so both sides must report the same
  // version.
  EXPECT_STREQ(version(), cJSON_Version());
}

}  // namespace
