// The MQTT access-server list: ";"-separated items read like lines, "host:port" with a leading
// decimal port, the default port for an item without ":".
#include <gtest/gtest.h>

#include "api/init_config_parser.h"

namespace {

std::string Listed(const std::vector<ServerAddress>& list) {
  std::string text;
  for (const ServerAddress& s : list) text += "[" + s.host + "|" + std::to_string(s.port) + "]";
  return text;
}

TEST(SplitServerListTest, ItemsHostsAndPorts) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"a", "[a|8883]"},
      {"a;", "[a|8883]"},  // a trailing ";" gives no empty item
      {";a", "[|8883][a|8883]"},
      {"a;;b", "[a|8883][|8883][b|8883]"},
      {"a:1883;b", "[a|1883][b|8883]"},
      {"a:1883x", "[a|1883]"},  // stops at the first non-digit
      {"a: +42", "[a|42]"},     // leading blanks and a sign
      {"a:-5", "[a|-5]"},
      {"a:", "[a|0]"},  // no number: 0, refused later
      {"a:mqtt", "[a|0]"},
      {"a:99999999999", "[a|0]"},  // beyond int32: 0, never an exception
      {"a:2147483647", "[a|2147483647]"},
      {"a:1:2", "[a|1]"},
      {":7", "[|7]"},
  };
  for (const auto& c : cases) {
    std::vector<ServerAddress> list;
    SplitServerList(c.text, 8883, list);
    EXPECT_EQ(Listed(list), c.expected) << c.text;
  }
}

TEST(SplitServerListTest, AppendsWithoutEmptyingTheList) {
  std::vector<ServerAddress> list = {{"old", 1}};
  SplitServerList("new:2", 3, list);
  EXPECT_EQ(Listed(list), "[old|1][new|2]");
}

}  // namespace
