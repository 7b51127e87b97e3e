// The status-code table of kelo_remote.h: what its #define lines say agrees with the compiled
// macros, the codes an application can receive are distinct, every code the header's comments
// name exists, and every code the tests expect from an export or a session operation is in it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelo_remote.h"
#include "testbed_env.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::string& HeaderText() {
  static const std::string text = ReadText(fs::path(testsupport::SourceDir()) / "sdk/include/kelo_remote.h");
  return text;
}

// Every "#define KELO_OK" / "#define KELO_ERR_<name>" of the header with its value; an alias takes
// the value of the name it stands for.
std::map<std::string, int32_t> HeaderCodes() {
  static const std::regex kDefine(R"(^#define\s+(KELO_(?:OK|ERR_[A-Z0-9_]+))\s+(.*?)\s*(?:/\*.*)?$)");
  std::map<std::string, std::string> raw;
  std::istringstream in(HeaderText());
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kDefine)) raw[m[1]] = m[2];
  }
  // "((int)0xfefffffe)" -> "0xfefffffe", "(-1)" -> "-1".
  auto bare = [](std::string expr) {
    for (const std::string noise : {"(int)", "(", ")", " "}) {
      for (size_t at; (at = expr.find(noise)) != std::string::npos;) expr.erase(at, noise.size());
    }
    return expr;
  };
  std::map<std::string, int32_t> codes;
  for (const auto& [name, text] : raw) {
    std::string expr = bare(text);
    if (raw.count(expr) != 0) expr = bare(raw.at(expr));
    size_t used = 0;
    const long long value = std::stoll(expr, &used, 0);
    EXPECT_EQ(used, expr.size()) << name << " has a value the table cannot read: " << text;
    codes[name] = static_cast<int32_t>(static_cast<uint32_t>(value));
  }
  return codes;
}

// The table as the compiler sees it. kind: what an application meets the code as.
enum class Kind { kReturned, kDiagnosis, kLogOnly, kAlias };
struct Compiled {
  const char* name;
  int32_t value;
  Kind kind;
};
#define KELO_CODE(name, kind) \
  { #name, name, kind }
const std::vector<Compiled> kCompiled = {
    KELO_CODE(KELO_OK, Kind::kReturned),
    KELO_CODE(KELO_ERR_FAILED, Kind::kReturned),
    KELO_CODE(KELO_ERR_NO_CONNECTED_WINDOW, Kind::kReturned),
    KELO_CODE(KELO_ERR_WINDOW_NOT_READY, Kind::kReturned),
    KELO_CODE(KELO_ERR_NO_GATEWAY, Kind::kReturned),
    KELO_CODE(KELO_ERR_NOT_INIT, Kind::kReturned),
    KELO_CODE(KELO_ERR_INVALID_ARGS, Kind::kReturned),
    KELO_CODE(KELO_ERR_NULL_PARAM, Kind::kReturned),
    KELO_CODE(KELO_ERR_BAD_CONFIG, Kind::kReturned),
    KELO_CODE(KELO_ERR_CERTIFICATE, Kind::kReturned),
    KELO_CODE(KELO_ERR_REPEAT_INIT, Kind::kReturned),
    KELO_CODE(KELO_ERR_SIGNAL_START, Kind::kReturned),
    KELO_CODE(KELO_ERR_EXTERN_AUDIO, Kind::kReturned),
    KELO_CODE(KELO_ERR_NO_CARRIER, Kind::kReturned),
    KELO_CODE(KELO_ERR_SIGNAL_DATA_REFUSED, Kind::kReturned),
    KELO_CODE(KELO_ERR_DIAG_RUNNING, Kind::kReturned),
    KELO_CODE(KELO_ERR_PEER_CONNECT, Kind::kReturned),
    KELO_CODE(KELO_ERR_NO_PERMISSION, Kind::kReturned),
    KELO_CODE(KELO_ERR_TOO_LONG, Kind::kReturned),
    KELO_CODE(KELO_ERR_DIAG_NO_REPLY, Kind::kDiagnosis),
    KELO_CODE(KELO_ERR_DIAG_FAILED, Kind::kDiagnosis),
    KELO_CODE(KELO_ERR_CONNECT_MODE, Kind::kLogOnly),
    KELO_CODE(KELO_ERR_CONNECT_TASK, Kind::kLogOnly),
    KELO_CODE(KELO_ERR_NOT_CONNECTED, Kind::kAlias),
    KELO_CODE(KELO_ERR_PUSH_ARGS, Kind::kAlias),
};
#undef KELO_CODE

TEST(StatusCodes, HeaderTableAgreesWithTheCompiledMacros) {
  const std::map<std::string, int32_t> header = HeaderCodes();
  std::set<std::string> listed;
  for (const Compiled& c : kCompiled) {
    SCOPED_TRACE(c.name);
    listed.insert(c.name);
    ASSERT_EQ(header.count(c.name), 1u) << "not defined by a line the table reads";
    EXPECT_EQ(header.at(c.name), c.value);
  }
  for (const auto& entry : header) {
    EXPECT_EQ(listed.count(entry.first), 1u)
        << entry.first << " is in the header but not in this test's list";
  }
}

TEST(StatusCodes, EveryCodeAnApplicationMeetsHasOneName) {
  std::map<int32_t, std::string> by_value;
  for (const Compiled& c : kCompiled) {
    if (c.kind != Kind::kReturned && c.kind != Kind::kDiagnosis) continue;
    const auto [it, fresh] = by_value.emplace(c.value, c.name);
    EXPECT_TRUE(fresh) << c.name << " has the value of " << it->second;
  }
  // An earlier name stands for a code of the table; the log-only codes may share a value.
  for (const Compiled& c : kCompiled) {
    if (c.kind == Kind::kAlias) {
      EXPECT_EQ(by_value.count(c.value), 1u) << c.name;
    }
  }
  EXPECT_EQ(KELO_ERR_NO_GATEWAY, -16);
}

TEST(StatusCodes, EveryNameTheCommentsUseIsDefined) {
  const std::map<std::string, int32_t> header = HeaderCodes();
  static const std::regex kName(R"(KELO_(?:OK|ERR_[A-Z0-9_]+)\b)");
  const std::string& text = HeaderText();
  std::set<std::string> unknown;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kName); it != std::sregex_iterator(); ++it) {
    if (header.count(it->str()) == 0) unknown.insert(it->str());
  }
  EXPECT_TRUE(unknown.empty()) << "named in the header but not defined: "
                               << ::testing::PrintToString(unknown);
}

// Every status code written in a test: as an int cast, as a result text of the host program, as
// the "code" of a configuration corpus file, or as the answer of a recording manager. Codes are
// written in hex as 0x00000001 or 0xf.......; other hex texts (codec tags, bit patterns) are not
// codes.
TEST(StatusCodes, EveryCodeTheTestsExpectIsInTheTable) {
  std::set<int32_t> table;
  for (const auto& entry : HeaderCodes()) table.insert(entry.second);
  static const std::regex kWritten(
      R"((?:static_cast<int(?:32_t)?>\(|"|\bcode |\breturn |\? )(0x(?:[fF][0-9a-fA-F]{7}|00000001))\b)");
  std::map<int32_t, std::set<std::string>> found;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(testsupport::SourceDir()) / "tests")) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h" && ext != ".c" && ext != ".expect") continue;
    const std::string text = ReadText(entry.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kWritten); it != std::sregex_iterator();
         ++it) {
      const auto value = static_cast<int32_t>(static_cast<uint32_t>(std::stoul((*it)[1].str(), nullptr, 16)));
      found[value].insert(fs::relative(entry.path(), testsupport::SourceDir()).string());
    }
  }
  // The tables of the export and manager tests must have been read.
  for (int32_t expected : {KELO_ERR_NOT_INIT, KELO_ERR_NULL_PARAM, KELO_ERR_TOO_LONG, KELO_ERR_NO_GATEWAY}) {
    EXPECT_EQ(found.count(expected), 1u) << std::hex << static_cast<uint32_t>(expected);
  }
  for (const auto& [value, files] : found) {
    EXPECT_EQ(table.count(value), 1u)
        << "0x" << std::hex << static_cast<uint32_t>(value) << " is expected by "
        << ::testing::PrintToString(files) << " but kelo_remote.h does not name it";
  }
}

// The exports return success by its name: a literal 1 (returned, or chosen beside an error code)
// in their files would stand beside the table, unchecked by it.
TEST(StatusCodes, ExportsReturnSuccessByName) {
  static const std::regex kLiteralOne(R"((\breturn 1;|\? 1 : KELO_ERR_))");
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(testsupport::SourceDir()) / "sdk/api")) {
    if (entry.path().extension() != ".cpp") continue;
    ++files;
    std::istringstream in(ReadText(entry.path()));
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      if (std::regex_search(line, kLiteralOne)) {
        ADD_FAILURE() << entry.path().filename().string() << ":" << number
                      << " returns a literal 1: " << line;
      }
    }
  }
  EXPECT_GE(files, 5u) << "the exports' files were not found";
}

}  // namespace
