// The envelope as bytes: what the wrapper prints and what it accepts from the wire.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kmqtt_probe.h"
#include "signal/kmqtt_envelope.h"
#include "signal/kmqtt_wrapper.h"

namespace {

TEST(KmqttEnvelope, PrintsFormattedWithKeysInOrder) {
  char out[kKmqttPackBuffer];
  int n = KMQTT_packMessage(out, "gw-1", "op-1", kMqttPeerMessage, "{\"type\":2}");
  const std::string expected =
      "{\n\t\"target\":\t\"gw-1\",\n\t\"source\":\t\"op-1\",\n\t\"type\":\t6,\n\t\"msg\":\t\"{\\\"type\\\":2}\"\n}";
  EXPECT_EQ(std::string(out), expected);
  EXPECT_EQ(n, static_cast<int>(expected.size()));
}

TEST(KmqttEnvelope, PackCopiesAtMostTheBufferAndReportsTheWholeLength) {
  std::string body(kKmqttPackBuffer + 500, 'x');
  std::string buf(kKmqttPackBuffer + 16, '#');
  int n = KMQTT_packMessage(&buf[0], "gw", "op", 10, body.c_str());
  EXPECT_GT(n, kKmqttPackBuffer);
  EXPECT_EQ(buf[kKmqttPackBuffer - 1], 'x');  // filled to the last byte, no terminator
  EXPECT_EQ(buf[kKmqttPackBuffer], '#');      // nothing written beyond the buffer
  EXPECT_EQ(KMQTT_packMessage(nullptr, "gw", "op", 10, "x"), -1);
}

TEST(KmqttEnvelope, RegistrationBodyIsUnformattedWithTimestamp) {
  RegistrationItem item{"dev-1", "console", "controller", "ready", 4, "g1.0.3_sp"};
  EXPECT_EQ(KmqttBuildRegistration(item, 1700000000),
            "{\"deviceID\":\"dev-1\",\"name\":\"console\",\"type\":\"controller\",\"status\":\"ready\","
            "\"streams\":4,\"version\":\"g1.0.3_sp\",\"timestamp\":1700000000}");
}

struct UnpackCase {
  const char* payload;
  const char* line;  // the error line, or null when the envelope is accepted
};

TEST(KmqttEnvelope, UnpackRefusesWhatIsNotAnEnvelopeWithTheRightLine) {
  const UnpackCase cases[] = {
      {"not json", "failed to parse payload"},
      {"[1,2]", "failed to parse payload"},
      {"{\"source\":\"s\",\"type\":1,\"msg\":\"\"}", "failed to parse target"},
      {"{\"target\":7,\"source\":\"s\",\"type\":1,\"msg\":\"\"}", "failed to parse target"},
      {"{\"target\":\"t\",\"type\":1,\"msg\":\"\"}", "failed to parse source"},
      {"{\"target\":\"t\",\"source\":\"s\",\"type\":\"1\",\"msg\":\"\"}", "failed to parse type"},
      {"{\"target\":\"t\",\"source\":\"s\",\"type\":1}", "failed to parse msg"},
      {"{\"target\":\"t\",\"source\":\"s\",\"type\":1,\"msg\":5}", "failed to parse msg"},
      {"{\"target\":\"t\",\"source\":\"s\",\"type\":1,\"msg\":\"\"}", nullptr},
  };
  KmqttProbe probe;
  for (const UnpackCase& c : cases) {
    probe.ClearLines();
    char target[kKmqttPeerIdBuffer];
    char source[kKmqttPeerIdBuffer];
    int type = -1;
    char* msg = nullptr;
    int rc =
        KMQTT_unpackMessage(target, source, &type, &msg, c.payload, static_cast<int>(std::strlen(c.payload)));
    if (c.line) {
      EXPECT_EQ(rc, -1) << c.payload;
      EXPECT_EQ(probe.SdkLines(), std::vector<std::string>{KmqttSdkLine(c.line)}) << c.payload;
    } else {
      EXPECT_EQ(rc, 0) << c.payload;
      EXPECT_TRUE(probe.SdkLines().empty());
    }
    std::free(msg);
  }
}

TEST(KmqttEnvelope, UnpackCutsIdsTo99AndKeepsMsgWhole) {
  std::string long_target(150, 't');
  std::string body(20000, 'b');
  std::string payload = KmqttBuildEnvelope(long_target.c_str(), "gw-7", 1015, body.c_str());
  char target[kKmqttPeerIdBuffer];
  char source[kKmqttPeerIdBuffer];
  int type = 0;
  char* msg = static_cast<char*>(std::malloc(4));  // an earlier result is replaced
  ASSERT_EQ(
      KMQTT_unpackMessage(target, source, &type, &msg, payload.data(), static_cast<int>(payload.size())), 0);
  EXPECT_EQ(std::string(target), std::string(99, 't'));
  EXPECT_STREQ(source, "gw-7");
  EXPECT_EQ(type, 1015);
  EXPECT_EQ(std::string(msg), body);
  std::free(msg);
}

TEST(KmqttEnvelope, UnpackHonoursThePayloadLength) {
  std::string payload = KmqttBuildEnvelope("a", "b", 2, "x");
  char target[kKmqttPeerIdBuffer];
  char source[kKmqttPeerIdBuffer];
  int type = 0;
  char* msg = nullptr;
  // Cut short by the length, the same bytes are no envelope.
  EXPECT_EQ(
      KMQTT_unpackMessage(target, source, &type, &msg, payload.data(), static_cast<int>(payload.size()) - 1),
      -1);
  EXPECT_EQ(msg, nullptr);
}

TEST(KmqttEnvelope, IdsInTopicsRefuseWildcards) {
  EXPECT_TRUE(KmqttIdUsable("gw-1", kKmqttMaxPeerId));
  EXPECT_TRUE(KmqttIdUsable(std::string(99, 'a').c_str(), kKmqttMaxPeerId));
  EXPECT_FALSE(KmqttIdUsable(std::string(100, 'a').c_str(), kKmqttMaxPeerId));
  EXPECT_FALSE(KmqttIdUsable("", kKmqttMaxPeerId));
  EXPECT_FALSE(KmqttIdUsable(nullptr, kKmqttMaxPeerId));
  EXPECT_FALSE(KmqttIdUsable("gw+1", kKmqttMaxPeerId));
  EXPECT_FALSE(KmqttIdUsable("gw/#", kKmqttMaxPeerId));
}

}  // namespace
