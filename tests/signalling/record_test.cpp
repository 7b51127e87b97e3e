// The signalling client's address helpers, scheduling reply reader and record setters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signal_fixture.h"
#include "signalling/ScheduleReply.h"
#include "signalling/SignallingClient.h"
#include "signalling/SignallingUrl.h"

namespace {

using strova::parseUrl;
using strova::SignallingClient;
using Strings = std::vector<std::string>;

SignallingClient MakeClient(const std::string& schedule) {
  return SignallingClient("sig", 1, "room", "user", 1, 0, false, schedule, "v1");
}

TEST(SignalRecord, ParseUrlSplitsEveryPartAndDefaultsThePort) {
  struct Case {
    std::string url, scheme, user, password, host, path, query;
    int port;
  };
  const Case cases[] = {
      {"https://host:8443/a/b?x=1", "https", "", "", "host", "/a/b", "x=1", 8443},
      {"http://10.1.2.3/config", "http", "", "", "10.1.2.3", "/config", "", 80},
      {"host", "", "", "", "host", "", "", 80},
      {"wss://h", "wss", "", "", "h", "", "", 443},
      {"ws://h", "ws", "", "", "h", "", "", 80},
      {"https://h:0", "https", "", "", "h", "", "", 443},
      {"http://u:pw@h:81/p?q", "http", "u", "pw", "h", "/p", "q", 81},
      {"http://u@h", "http", "u", "", "h", "", "", 80},
      {"https://h:12ab/x", "https", "", "", "h", "/x", "", 12},
      {"https://h:/x", "https", "", "", "h", "/x", "", 443},
      {"https://wss://h", "https", "", "", "wss", "//h", "", 443},
      {"", "", "", "", "", "", "", 80},
      {"http://h:99999999999999999999", "http", "", "", "h", "", "", 0},  // port checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto p = parseUrl(c.url);
    EXPECT_EQ(p.scheme, c.scheme);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.password, c.password);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.query, c.query);
    if (c.port != 0) {
      EXPECT_EQ(p.port, c.port);
    } else {
      EXPECT_GT(p.port, 65535);
    }  // an absurd port stays absurd (and the connection fails) without overflow
  }
}

TEST(SignalRecord, ScheduleAddressesSplitWithoutChange) {
  const std::pair<std::string, Strings> cases[] = {
      {"a;;b", {"a", "", "b"}},
      {"a;", {"a"}},
      {"", {}},
      {"10.0.0.1:80;https://s", {"10.0.0.1:80", "https://s"}},
      {";", {""}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(MakeClient(text).scheduleUrls(), expected);
  }
}

TEST(SignalRecord, SetSignalUrlsPrefixesBareAddresses) {
  const std::pair<std::string, Strings> cases[] = {
      {"10.0.0.1:8080;host:443;https://h;http://h",
       {"http://10.0.0.1:8080", "https://host:443", "https://h", "http://h"}},
      {"wss://h", {"https://wss://h"}},
      {"a;;b", {"https://a", "https://", "https://b"}},
      {"a;", {"https://a"}},
      {"ht", {"https://ht"}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto client = MakeClient("");
    client.setSignalUrls(text);
    EXPECT_EQ(client.signalUrls(), expected);
    EXPECT_EQ(client.useSignalUrlDirect(), !expected.empty());
  }
}

TEST(SignalRecord, LocalAddressesRotateAndEmptyListGivesEmptyText) {
  auto client = MakeClient("");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.nextLocalAddr(), "");
  EXPECT_EQ(client.localAddrIndex(), 0);
  client.setLocalAddr({"A", "B"}, 0);
  Strings seen;
  for (int i = 0; i < 5; ++i) seen.push_back(client.nextLocalAddr());
  EXPECT_EQ(seen, (Strings{"A", "B", "A", "B", "A"}));
}

TEST(SignalRecord, JoinWithoutSocketIoClientRefusesAndReportsNothing) {
  sigtest::RecordingObserver observer;
  auto client = MakeClient("");
  client.setObserver(&observer);
  EXPECT_FALSE(client.Join());
  EXPECT_TRUE(observer.Lines().empty());
  EXPECT_EQ(client.getLastReconnectTime(), 0);
  EXPECT_GT(client.getLastStatsTime(), 0);
}

TEST(SignalRecord, GetConfigWithoutAnyAddressIsFalse) {
  auto client = MakeClient("");
  EXPECT_FALSE(client.getConfig());
  EXPECT_FALSE(client.hasSocketIo());
}

TEST(SignalRecord, DirectAddressesServeEveryLocalAddressBeforeMovingOn) {
  auto client = MakeClient("");
  client.setSignalUrls("http://u1;http://u2");
  client.setLocalAddr({"127.0.0.1", "127.0.0.2"}, 0);
  Strings pairs;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client.getConfig());
    pairs.push_back(client.currentSignalUrl() + "@" + client.nextLocalAddr());  // what Join would use
  }
  EXPECT_EQ(pairs, (Strings{"http://u1@127.0.0.1", "http://u1@127.0.0.2", "http://u2@127.0.0.1",
                            "http://u2@127.0.0.2", "http://u1@127.0.0.1"}));
}

TEST(SignalRecord, RequestBodyIsCompactSortedAndKeepsUtf8) {
  EXPECT_EQ(strova::scheduleRequestBody("h", "r\xC3\xA9", 4294967295u, "u\"1", "s", "v"),
            "{\"host\":\"h\",\"roomId\":\"r\xC3\xA9\",\"sdkAppId\":4294967295,\"userId\":\"u\\\"1\","
            "\"userSig\":\"s\",\"version\":\"v\"}");
  // Invalid UTF-8 does not throw; it is replaced.
  EXPECT_NE(strova::scheduleRequestBody("h", "\xFF", 1, "u", "s", "v").find("\xEF\xBF\xBD"),
            std::string::npos);
}

TEST(SignalRecord, ReplyReaderTakesWhatIsUsableAndNeverFails) {
  struct Case {
    std::string body;
    bool usable, hasCode;
    long long code;
    Strings signalings;
    bool hasSignaling;
  };
  const Case cases[] = {
      {R"({"code":0,"data":{"signalings":["10.0.0.1:8080","host:443","https://h"]}})",
       true,
       true,
       0,
       {"http://10.0.0.1:8080", "https://host:443", "https://h"},
       false},
      {R"({"data":{"signalings":[],"signaling":"bare"}})", true, false, 0, {}, true},
      {R"({"code":1,"msg":"no"})", true, true, 1, {}, false},
      {R"({"code":true})", true, true, 1, {}, false},
      {R"({"code":2.9})", true, true, 2, {}, false},
      {R"({"code":-0.5})", true, true, 0, {}, false},
      {R"({"code":1e300})", true, true, 1, {}, false},
      {R"({"code":18446744073709551615})", true, true, -1, {}, false},
      {R"({"code":"0","data":{"signalings":["h"]}})", false, false, 0, {}, false},
      {R"({"code":null})", false, false, 0, {}, false},
      {R"([1,2])", false, false, 0, {}, false},
      {R"("text")", false, false, 0, {}, false},
      {"not json", false, false, 0, {}, false},
      {"", false, false, 0, {}, false},
      {R"({"data":"x"})", true, false, 0, {}, false},
      {R"({"data":{"signalings":[1,null,"",{},"h"]}})", true, false, 0, {"", "https://h"}, false},
      {R"({"data":{"signalings":"h","signaling":5}})", true, false, 0, {}, false},
      {R"({"msg":7,"data":{"signaling":"wss://x"}})", true, false, 0, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = strova::readScheduleReply(c.body);
    EXPECT_EQ(r.usable, c.usable);
    EXPECT_EQ(r.hasCode, c.hasCode);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.signalings, c.signalings);
    EXPECT_EQ(r.hasSignaling, c.hasSignaling);
  }
}

}  // namespace
