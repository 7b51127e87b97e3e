// Runs every configuration file of corpus/ through ParseInitConfig and CheckInitConfig, read the
// way the initialisation reads a file, and compares the result code, every standard-error line
// and every log line with the file's .expect beside it:
//   code <hex>                 result of the parse, or of the check when the parse passed
//   stderr <text>              one standard-error line, exact (trailing blanks count)
//   log <level> <text>         one line of the application's log callback
//   field <name>=<value>       a field of the record afterwards (lists: see FieldText)
// The stderr and log lines are the complete lists, in order.
#include <cjson/cJSON.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "api/init_config_parser.h"
#include "common/sdk_logger.h"
#include "stderr_capture.h"

namespace {

using configtest::LogRecorder;
using configtest::StderrCapture;

struct Expectation {
  std::string code;
  std::vector<std::string> stderr_lines;
  std::vector<std::string> log_lines;
  std::vector<std::pair<std::string, std::string>> fields;
};

Expectation ReadExpectation(const std::string& path) {
  Expectation e;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    const std::string kind = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (kind == "code") {
      e.code = rest;
    } else if (kind == "stderr") {
      e.stderr_lines.push_back(rest);
    } else if (kind == "log") {
      e.log_lines.push_back(rest);
    } else if (kind == "field") {
      const size_t eq = rest.find('=');
      e.fields.emplace_back(rest.substr(0, eq), rest.substr(eq + 1));
    }
  }
  return e;
}

std::string CodeText(int32_t code) {
  if (code == 1) return "1";
  std::ostringstream out;
  out << "0x" << std::hex << static_cast<uint32_t>(code);
  return out.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Every field as text; server_list as "host:port,..."; turn as "url|username|credential,...".
std::string FieldText(const InitConfig& c, const std::string& name) {
  std::map<std::string, std::function<std::string()>> fields;
#define KELO_TEXT_FIELD(f) fields[#f] = [&c] { return c.f; };
#define KELO_INT_FIELD(f) fields[#f] = [&c] { return std::to_string(c.f); };
  // A list of macro calls without separators, which clang-format lays out differently each time.
  // clang-format off
  KELO_TEXT_FIELD(device_id) KELO_TEXT_FIELD(device_name) KELO_INT_FIELD(max_streams) KELO_TEXT_FIELD(cloud_mode)
  KELO_TEXT_FIELD(sdk_mode) KELO_INT_FIELD(ice_timeout) KELO_INT_FIELD(mqtt_timeout) KELO_INT_FIELD(log_enable)
  KELO_INT_FIELD(log_update) KELO_INT_FIELD(data_transport) KELO_TEXT_FIELD(password) KELO_TEXT_FIELD(certificate)
  KELO_TEXT_FIELD(projectid) KELO_INT_FIELD(app_id) KELO_INT_FIELD(monitor_enable) KELO_TEXT_FIELD(monitor_host)
  KELO_TEXT_FIELD(monitor_port) KELO_TEXT_FIELD(monitor_job) KELO_TEXT_FIELD(file_path) KELO_TEXT_FIELD(rtsp_path)
  KELO_TEXT_FIELD(push_path) KELO_TEXT_FIELD(rtc_server_ip) KELO_INT_FIELD(rtc_server_port)
  KELO_INT_FIELD(latency_mode) KELO_TEXT_FIELD(vip) KELO_TEXT_FIELD(nip) KELO_TEXT_FIELD(local_ip)
  KELO_TEXT_FIELD(extern_ip) KELO_INT_FIELD(min_port) KELO_INT_FIELD(max_port) KELO_TEXT_FIELD(audio_record)
  KELO_TEXT_FIELD(audio_play) KELO_TEXT_FIELD(output_path) KELO_INT_FIELD(audio_enable)
  KELO_INT_FIELD(audio_receive) KELO_INT_FIELD(auto_permission) KELO_INT_FIELD(play_mode)
  KELO_INT_FIELD(decode_hw_acc) KELO_INT_FIELD(disable_up_sample) KELO_TEXT_FIELD(config_json)
  KELO_INT_FIELD(ping_test) KELO_INT_FIELD(fec_enable) KELO_INT_FIELD(up_fec_rate) KELO_INT_FIELD(down_fec_rate)
  KELO_INT_FIELD(audio_external) KELO_INT_FIELD(dc_double_trans_enable) KELO_INT_FIELD(media_trans_mode)
  KELO_INT_FIELD(force_login)
  // clang-format on
#undef KELO_TEXT_FIELD
#undef KELO_INT_FIELD
                                                          fields["server_list"] = [&c] {
                                                            std::string text;
                                                            for (const ServerAddress& s : c.server_list)
                                                              text += (text.empty() ? "" : ",") + s.host +
                                                                      ":" + std::to_string(s.port);
                                                            return text;
                                                          };
  fields["turn"] = [&c] {
    std::string text;
    for (const TurnServer& t : c.turn)
      text += (text.empty() ? "" : ",") + t.url + "|" + t.username + "|" + t.credential;
    return text;
  };
  auto it = fields.find(name);
  return it == fields.end() ? "<no field " + name + ">" : it->second();
}

std::vector<std::string> CorpusCases() {
  std::vector<std::string> names;
  DIR* dir = opendir(KELO_CONFIG_CORPUS_DIR);
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
      names.push_back(name.substr(0, name.size() - 5));
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(InitConfigCorpusTest, EveryFileGivesItsCodeLinesAndFields) {
  const std::vector<std::string> cases = CorpusCases();
  ASSERT_GE(cases.size(), 30u);
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    const std::string base = std::string(KELO_CONFIG_CORPUS_DIR) + "/" + name;
    const Expectation expected = ReadExpectation(base + ".expect");
    ASSERT_FALSE(expected.code.empty()) << "no code line";
    // Read as the initialisation reads a configuration file (line breaks removed).
    const std::string text = SdkLogger::Instance().ReadFileText(base + ".json");

    InitConfig config;
    int32_t code = 0;
    std::string captured;
    std::vector<std::string> log_lines;
    {
      LogRecorder recorder;
      StderrCapture capture;
      cJSON* root = nullptr;
      code = ParseInitConfig(&root, text.c_str(), config);
      if (code >= 0) code = CheckInitConfig(config);
      cJSON_Delete(root);
      captured = capture.Finish();
      for (const auto& line : recorder.lines())
        log_lines.push_back(std::to_string(line.first) + " " + line.second);
    }
    EXPECT_EQ(CodeText(code), expected.code);
    EXPECT_EQ(Lines(captured), expected.stderr_lines);
    EXPECT_EQ(log_lines, expected.log_lines);
    for (const auto& field : expected.fields)
      EXPECT_EQ(FieldText(config, field.first), field.second) << field.first;
    // Whatever the outcome, a configured password never reaches standard error or the log.
    if (config.password.size() > 3) {
      EXPECT_EQ(captured.find(config.password), std::string::npos);
      for (const std::string& line : log_lines) EXPECT_EQ(line.find(config.password), std::string::npos);
    }
  }
}

TEST(InitConfigTest, SyntaxErrorShowsTheOffsetButNotTheText) {
  const char* text = "{\"password\": \"hunter2\", oops}";
  StderrCapture capture;
  cJSON* root = reinterpret_cast<cJSON*>(1);
  InitConfig config;
  EXPECT_EQ(ParseInitConfig(&root, text, config), KELO_ERR_NULL_PARAM);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(capture.Finish(), "parse config error, parse json failed. Error position25\n");
}

TEST(InitConfigTest, ParsedDocumentIsHandedToTheCallerOnEveryOutcome) {
  for (const char* text : {"{\"device_id\": 1}", "{}", "[]"}) {
    StderrCapture capture;
    cJSON* root = nullptr;
    InitConfig config;
    ParseInitConfig(&root, text, config);
    EXPECT_NE(root, nullptr) << text;
    cJSON_Delete(root);
  }
  StderrCapture capture;
  InitConfig config;
  EXPECT_EQ(ParseInitConfig(nullptr, "{}", config), 1);  // no slot: the document is released inside
  EXPECT_EQ(ParseInitConfig(nullptr, nullptr, config), KELO_ERR_NULL_PARAM);
}

TEST(InitConfigTest, WrongTypeIsNotLoggedWhenNothingListens) {
  // With no callback and no file logging the log line is not built; standard error still has it.
  SdkLogger::Instance().SetLogCallback(nullptr, nullptr);
  StderrCapture capture;
  InitConfig config;
  cJSON* root = nullptr;
  EXPECT_EQ(ParseInitConfig(&root, "{\"device_id\": []}", config), KELO_ERR_NULL_PARAM);
  cJSON_Delete(root);
  EXPECT_EQ(capture.Finish(),
            "parse config error, [device_id] Wrong type, the correct type is an string type\n");
}

}  // namespace
