// JSON text from outside nests at most 64 levels: the non-recursive depth scan, and every kelo_remote
// parser of such text taking 64 levels, refusing 65 with one warning line, and refusing 200,000 levels
// (a reply that would otherwise recurse through cJSON) without touching the stack.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "common/log_site_limit.h"
#include "json_depth.h"
#include "log_capture.h"
#include "manager/core/peer_message_parser.h"
#include "signal/kmqtt_wrapper.h"
#include "signal/signal_report_texts.h"

namespace {

// An object whose "x" nests arrays so that the whole text is `levels` deep.
std::string Nested(int levels) {
  const int arrays = levels - 1;
  return "\"x\":" + std::string(static_cast<size_t>(arrays), '[') +
         std::string(static_cast<size_t>(arrays), ']');
}

TEST(OutsideJson, DepthScanCountsContainersOutsideStrings) {
  struct Case {
    std::string text;
    int depth;
  };
  const Case cases[] = {
      {"", 0},
      {"1", 0},
      {"{}", 1},
      {R"({"a":[{}]})", 3},
      {R"(["[[[[", "{{{"])", 1},
      {R"(["\"[[[", "\\", [2]])", 2},  // escaped quote and backslash end where they should
      {"]]]]{}", 1},                   // stray closers never go below zero
      {"[[[", 3},                      // unclosed: still counted
      {"\"[[[", 0},                    // an unterminated string hides the rest
      {std::string(64, '[') + std::string(64, ']'), 64},
      {std::string(65, '['), 65},
      {std::string(200000, '['), 65},  // counting stops one past the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(jsondepth::NestingDepth(c.text), c.depth);
    EXPECT_EQ(jsondepth::WithinDepth(c.text), c.depth <= 64);
  }
}

TEST(OutsideJson, EveryParserTakes64LevelsAndRefusesMoreWithAWarning) {
  struct Route {
    const char* name;
    const char* warning;  // what the warning line names
    std::function<std::string(const std::string& inner)> text;
    std::function<bool(const std::string& text)> accepted;
  };
  const Route routes[] = {
      {"MQTT envelope", "MQTT payload",
       [](const std::string& inner) {
         return R"({"target":"t","source":"s","type":1,"msg":"m",)" + inner + "}";
       },
       [](const std::string& text) {
         char target[kKmqttPeerIdBuffer], source[kKmqttPeerIdBuffer];
         int type = 0;
         char* msg = nullptr;
         const int rc =
             KMQTT_unpackMessage(target, source, &type, &msg, text.data(), static_cast<int>(text.size()));
         std::free(msg);
         return rc == 0;
       }},
      {"peer message", "peer message",
       [](const std::string& inner) { return R"({"type":9,"version":"v1",)" + inner + "}"; },
       [](const std::string& text) {
         return ParsePeerMessage(text.c_str(), true).kind == PeerMessage::kVersion;
       }},
      {"gateway data", "gateway data",
       [](const std::string& inner) { return R"({"type":91,"body":"b",)" + inner + "}"; },
       [](const std::string& text) { return ParseGatewayData(text.c_str()).type == 91; }},
      {"rtc config reply", "rtc config reply",
       [](const std::string& inner) { return R"({"roomId":"r","code":0,)" + inner + "}"; },
       [](const std::string& text) { return ParseRtcConfigReply(text.c_str()).has_room; }},
      {"gateway information", "service reply",
       [](const std::string& inner) { return R"({"Code":0,"Ver":"v2.4.1_r2s",)" + inner + "}"; },
       [](const std::string& text) { return GatewayVersionFromReply(text) == "v2.4.1_r2s"; }},
  };
  ScopedProcessLogCapture log;
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    // Each case starts the log sites afresh: a table of cases fires one site faster than its limit.
    FlushLogSites();
    const std::string warning = std::string(route.warning) + " nested deeper than 64 levels, refused";
    EXPECT_TRUE(route.accepted(route.text(Nested(64))));
    EXPECT_TRUE(log.Matching(warning).empty());
    EXPECT_FALSE(route.accepted(route.text(Nested(65))));
    EXPECT_EQ(log.Matching(warning).size(), 1u);
    EXPECT_FALSE(route.accepted(route.text(Nested(200000))));
    EXPECT_EQ(log.Matching(warning).size(), 2u);
  }
  for (const auto& line : log.Matching("nested deeper")) EXPECT_EQ(line.level, kLogWarning) << line.text;
}

}  // namespace
