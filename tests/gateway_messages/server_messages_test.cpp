// Gateway messages of a server-mode manager: control data by each data transport, the zoom
// rectangle, operator audio, the two reports on each carrier, probe echoes and offsets, and the
// repeating announcement and probe tasks.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "log_site_clock.h"
#include "manager/shared/manager_json.h"
#include "server_rig.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using rig::Rig;

// The JSON object a send carried (its terminating zero dropped).
ManagerJson Parse(const std::string& bytes) { return ManagerJson(cJSON_Parse(bytes.c_str())); }
std::string Text(const ManagerJson& object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object.get(), key);
  return cJSON_IsString(item) ? item->valuestring : std::string("<none>");
}
double Number(const ManagerJson& object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object.get(), key);
  return cJSON_IsNumber(item) ? item->valuedouble : -999999;
}
std::string Decoded(const std::string& b64) {
  std::string out;
  EXPECT_TRUE(Base64Decode(b64, out)) << b64;
  return out;
}

// Sets the process-wide data transport for one test.
class TransportScope {
 public:
  explicit TransportScope(int32_t t) { SdkLogger::Instance().set_data_transport(t); }
  ~TransportScope() { SdkLogger::Instance().set_data_transport(0); }
};

const std::string kData("\x00\x01\xfe{\"a\":1}\xff", 11);

TEST(ServerControlData, EachTransportDeliversTheBytesAndAnswersOne) {
  Rig r;
  r.manager->UpdatePermission("gw1", 1);
  struct Case {
    int32_t transport;
    int32_t adapter_result;  // what the carrier answers
    int32_t expected;
  } cases[] = {
      {0, 0, 1}, {0, -3, -3},
      {1, 1, 1}, {1, static_cast<int32_t>(0xfcfffffc), static_cast<int32_t>(0xfcfffffc)},
      {2, 0, 1}, {7, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.transport) + " " + std::to_string(c.adapter_result));
    TransportScope transport(c.transport);
    r.adapter->Clear();
    r.client->Clear();
    r.adapter->dc_result = c.adapter_result;
    r.adapter->signal_result = c.adapter_result;
    EXPECT_EQ(r.manager->SendControlData("gw1", kData.data(), static_cast<int32_t>(kData.size()), nullptr),
              c.expected);
    const auto dc = r.SendsWith(0, "\"body\"");
    const auto signal = r.SendsWith(1, "\"body\"");
    std::vector<rig::MqttSent> mqtt;
    for (const auto& m : r.client->Mqtt()) {
      if (m.type == 10) mqtt.push_back(m);
    }
    EXPECT_EQ(dc.size(), c.transport == 0 ? 1u : 0u);
    EXPECT_EQ(signal.size(), c.transport == 1 ? 1u : 0u);
    EXPECT_EQ(mqtt.size(), c.transport == 2 ? 1u : 0u);
    if (c.transport == 0 && !dc.empty()) {
      ASSERT_EQ(dc[0].bytes.back(), '\0');  // the terminating zero goes along
      ManagerJson m = Parse(dc[0].bytes);
      EXPECT_EQ(Number(m, "type"), 90);
      EXPECT_EQ(Decoded(Text(m, "body")), kData);
      EXPECT_EQ(Text(m, "src"), "op1");
      EXPECT_TRUE(dc[0].reliable);
    }
    if (c.transport == 1 && !signal.empty()) {
      ManagerJson m = Parse(signal[0].bytes);
      EXPECT_EQ(Number(m, "type"), 2);
      EXPECT_EQ(Number(m, "report"), 90);
      EXPECT_EQ(Decoded(Text(m, "body")), kData);
    }
    if (c.transport == 2 && !mqtt.empty()) {
      EXPECT_EQ(mqtt[0].target, "gw1");
      EXPECT_EQ(mqtt[0].source, "op1");
      ManagerJson m = Parse(mqtt[0].msg);
      EXPECT_EQ(Number(m, "type"), 90);
      EXPECT_EQ(Decoded(Text(m, "body")), kData);
    }
  }
  // Only the options' reliable flag is read.
  TransportScope transport(0);
  r.adapter->Clear();
  r.adapter->dc_result = 0;
  ControlDataOptions unreliable;
  unreliable.reliable = 0;
  EXPECT_EQ(r.manager->SendControlData("gw1", "x", 1, &unreliable), 1);
  ASSERT_EQ(r.SendsWith(0, "\"body\"").size(), 1u);
  EXPECT_FALSE(r.SendsWith(0, "\"body\"")[0].reliable);
}

TEST(ServerControlData, PermissionComesFirst) {
  Rig r;
  for (int32_t transport : {0, 1, 2, 7}) {
    TransportScope scope(transport);
    EXPECT_EQ(r.manager->SendControlData("gw1", "x", 1, nullptr), static_cast<int32_t>(0xf9000000))
        << transport;
  }
  r.manager->UpdatePermission("gw1", 0);
  EXPECT_EQ(r.manager->SendControlData("gw1", "x", 1, nullptr), static_cast<int32_t>(0xf9000000));
  EXPECT_TRUE(r.SendsWith(0, "\"body\"").empty());
  // A gateway with permission but no adapter record: the registry's -16.
  r.manager->UpdatePermission("gw9", 1);
  EXPECT_EQ(r.manager->SendControlData("gw9", "x", 1, nullptr), -16);
}

TEST(ServerControlData, DataChannelLimitCountsThePrintedObjectWithItsZero) {
  // Base64 grows in steps of four, so the two lengths come from device ids of different lengths.
  for (int printed : {999, 1000}) {
    SCOPED_TRACE(printed);
    std::string id;
    size_t bytes = 0;
    for (int extra = 1; extra <= 4 && id.empty(); ++extra) {
      const std::string candidate(static_cast<size_t>(extra), 'd');
      const size_t empty = BuildControlData(kCarrierDataChannel, "", candidate).size();
      if ((printed - static_cast<int>(empty)) % 4 == 0) {
        id = candidate;
        bytes = static_cast<size_t>(printed - static_cast<int>(empty)) / 4 * 3;
      }
    }
    ASSERT_FALSE(id.empty());
    Rig r(id);
    r.manager->UpdatePermission("gw1", 1);
    TransportScope transport(0);
    const std::string data(bytes, 'z');
    std::string b64;
    Base64Encode(data, b64);
    ASSERT_EQ(BuildControlData(kCarrierDataChannel, b64, id).size(), static_cast<size_t>(printed));
    const int32_t rc =
        r.manager->SendControlData("gw1", data.data(), static_cast<int32_t>(data.size()), nullptr);
    if (printed == 999) {
      EXPECT_EQ(rc, 1);
      ASSERT_EQ(r.SendsWith(0, "\"body\"").size(), 1u);
      EXPECT_EQ(r.SendsWith(0, "\"body\"")[0].bytes.size(), 1000u);
    } else {
      EXPECT_EQ(rc, static_cast<int32_t>(0xf7fffffe));
      EXPECT_TRUE(r.SendsWith(0, "\"body\"").empty());
    }
  }
}

TEST(ServerGatewaySends, DigitalZoomAlwaysOverSignallingWithHeightAndWidthSwapped) {
  Rig r;
  for (int32_t transport : {0, 2}) {
    TransportScope scope(transport);
    r.adapter->Clear();
    EXPECT_EQ(r.manager->SendDigitalResize("gw1", 0, 1, 2, 3, 4, 640, 480), 1);
    const auto sent = r.SendsWith(1, "\"report\"");
    ASSERT_EQ(sent.size(), 1u);
    ManagerJson m = Parse(sent[0].bytes);
    EXPECT_EQ(Number(m, "report"), 10);
    EXPECT_EQ(Number(m, "height"), 640);
    EXPECT_EQ(Number(m, "width"), 480);
    EXPECT_EQ(Number(m, "x2"), 3);
  }
  EXPECT_EQ(r.manager->SendDigitalResize("gw9", 0, 1, 2, 3, 4, 640, 480), -16);
}

TEST(ServerGatewaySends, OperatorAudioOnlyWhenExternalAudioIsOn) {
  Rig r;
  const std::vector<uint8_t> pcm(960, 1);
  EXPECT_EQ(r.manager->ExternAudioData("gw1", pcm.data(), 960, 1, 48000), 1);
  EXPECT_EQ(r.adapter->external_audio_frames.load(), 0);
  r.manager->SetAudioExternal(1);
  EXPECT_EQ(r.manager->ExternAudioData("gw1", pcm.data(), 960, 1, 48000), 1);
  EXPECT_EQ(r.adapter->external_audio_frames.load(), 1);
}

// What the two report callbacks saw.
struct Reports {
  std::mutex mutex;
  std::vector<std::string> lines;  // kind|sender|body|reliable
  std::thread::id thread;
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
    thread = std::this_thread::get_id();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
};

TEST(ServerGatewayReports, ReportsOnEachCarrierReachTheirCallbacks) {
  Rig r;
  Reports reports;
  r.manager->user_report_cb = {
      &reports, [](void* ud, const char* body, const char* sender, int32_t length) {
        static_cast<Reports*>(ud)->Add(std::string("user|") + sender + "|" +
                                       std::string(body, static_cast<size_t>(length)));
      }};
  r.manager->report_data_cb = {
      &reports, [](void* ud, const char* sender, const char* body, int32_t length, bool reliable) {
        static_cast<Reports*>(ud)->Add(std::string("data|") + sender + "|" +
                                       std::string(body, static_cast<size_t>(length)) + "|" +
                                       (reliable ? "1" : "0"));
      }};
  std::string b64;
  Base64Encode("hi", b64);
  const std::string body = "\"body\":\"" + b64 + "\"";
  struct Case {
    const char* what;
    int carrier;  // 0 data channel, 1 signalling, 2 MQTT envelope 10
    std::string source;
    std::string message;
    bool reliable;
    const char* expected;  // empty: nothing
  } cases[] = {
      {"data channel 91 from a relayed sender", 0, "gw1", "{\"type\":91,\"src\":\"relay-gw\"," + body + "}",
       true, "data|relay-gw|hi|1"},
      {"data channel 21 without src", 0, "gw1", "{\"type\":21," + body + "}", false, "user|gw1|hi"},
      // A src is taken whole or the message is refused: cut at its NUL it would name gw2.
      {"data channel src with a NUL", 0, "gw1", "{\"type\":91,\"src\":\"gw2\\u0000evil\"," + body + "}", true,
       ""},
      {"data channel src with a control character", 0, "gw1",
       "{\"type\":91,\"src\":\"gw2\\u0001\"," + body + "}", true, ""},
      {"data channel src of 100 bytes", 0, "gw1",
       "{\"type\":91,\"src\":\"" + std::string(100, 'g') + "\"," + body + "}", true, ""},
      {"signalling 91", 1, "gw1", "{\"type\":2,\"report\":91," + body + "}", false, "data|gw1|hi|0"},
      {"signalling 21", 1, "gw1", "{\"type\":2,\"report\":21," + body + "}", false, "user|gw1|hi"},
      {"signalling without the wrapper type 2", 1, "gw1", "{\"type\":3,\"report\":91," + body + "}", false,
       ""},
      {"MQTT 21", 2, "gw1", "{\"type\":21," + body + "}", false, "user|gw1|hi"},
      {"MQTT 91", 2, "gw1", "{\"type\":91," + body + "}", false, "data|gw1|hi|0"},
      {"MQTT from a gateway never talked to", 2, "stranger", "{\"type\":91," + body + "}", false, ""},
      {"body that does not decode", 0, "gw1", "{\"type\":91,\"body\":\"QQ=x\"}", false, ""},
      {"body not a string", 0, "gw1", "{\"type\":21,\"body\":5}", false, ""},
      {"type not a number", 0, "gw1", "{\"type\":\"91\"," + body + "}", false, ""},
      {"not JSON", 0, "gw1", "{\"type\":91,", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reports.lines.clear();
    const std::string m = c.message;
    if (c.carrier == 0) {
      r.manager->rtcOnCustomDataFromDataChannel(c.source, m.c_str(), static_cast<int32_t>(m.size() + 1),
                                                c.reliable);
    } else if (c.carrier == 1) {
      r.manager->rtcOnCustomDataFromSignal(c.source, m.c_str(), static_cast<int32_t>(m.size()));
    } else {
      r.manager->OnMqttMessageCallBack(m.c_str(), static_cast<int>(m.size()), c.source.c_str(),
                                       static_cast<int>(c.source.size()), 10);
    }
    r.manager->DrainCallbacks();
    const auto lines = reports.Lines();
    if (std::string(c.expected).empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.expected);
      EXPECT_NE(reports.thread, std::this_thread::get_id()) << "runs on callback_thread";
    }
  }
}

TEST(ServerGatewayReports, WarningsOfMalformedMessages) {
  Rig r;
  r.manager->report_data_cb = {nullptr, [](void*, const char*, const char*, int32_t, bool) {}};
  r.manager->user_report_cb = {nullptr, [](void*, const char*, const char*, int32_t) {}};
  struct Case {
    int carrier;
    std::string message;
    const char* warning;
  } cases[] = {
      {0, "{\"src\":\"gw1\"}", "onCustomDataFromDataChannel, error with msg="},
      {1, "{\"type\":0,\"report\":91}", "onCustomDataFromSignal, type null or invalid, "},
      {2, "{\"index\":0}", "OnMqttMessageCallBack, type null or invalid, room_id=gw1"},
      {0, "{\"type\":91}", "onCustomDataFromSignal, kGetewayUsrReport, body not found, gwid=gw1"},
      {0, "{\"type\":21}", "OnMessageHandler, kGatewayAIReport, channel_type0 body not found, userId = gw1"},
      {0, "{\"type\":91,\"src\":\"gw2\\u0001\"}",
       "onCustomDataFromDataChannel, src of 4 bytes refused (a control character), gwid=gw1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    rig::LogCatcher log(c.warning);
    const std::string& m = c.message;
    if (c.carrier == 0)
      r.manager->rtcOnCustomDataFromDataChannel("gw1", m.c_str(), static_cast<int32_t>(m.size()), false);
    if (c.carrier == 1)
      r.manager->rtcOnCustomDataFromSignal("gw1", m.c_str(), static_cast<int32_t>(m.size()));
    if (c.carrier == 2) r.manager->OnMqttMessageCallBack(m.c_str(), static_cast<int>(m.size()), "gw1", 3, 10);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
}

TEST(ServerLatencyEchoes, RoundTripsOnEachCarrier) {
  Rig r;
  rig::FixedNow() = 1000000;
  struct AllLatency {
    std::mutex mutex;
    std::vector<int32_t> rtts;
    std::thread::id thread;
  } all;
  r.manager->all_latency_cb = {&all, [](void* ud, const char* gwid, int32_t conn_fd, int64_t avg,
                                        int64_t vcct, int64_t gw_time, int32_t crtt) {
                                 auto* a = static_cast<AllLatency*>(ud);
                                 EXPECT_STREQ(gwid, "gw1");
                                 EXPECT_EQ(conn_fd, 1);
                                 EXPECT_EQ(avg, -1);
                                 EXPECT_EQ(vcct, -1);
                                 EXPECT_EQ(gw_time, -1);
                                 std::lock_guard<std::mutex> lock(a->mutex);
                                 a->rtts.push_back(crtt);
                                 a->thread = std::this_thread::get_id();
                               }};
  auto echo = [&](int carrier, int64_t sent, const char* src2) {
    const int64_t now = rig::FixedNow();
    std::string m = carrier == 1 ? "{\"type\":2,\"report\":0" : "{\"type\":0";
    m += ",\"time\":" + std::to_string(sent) + ",\"index\":1";
    if (src2) m += std::string(",\"src2\":\"") + src2 + "\"";
    m += "}";
    if (carrier == 0)
      r.manager->rtcOnCustomDataFromDataChannel("gw1", m.c_str(), static_cast<int32_t>(m.size()), false);
    if (carrier == 1) r.manager->rtcOnCustomDataFromSignal("gw1", m.c_str(), static_cast<int32_t>(m.size()));
    if (carrier == 2) r.manager->OnMqttMessageCallBack(m.c_str(), static_cast<int>(m.size()), "gw1", 3, 10);
    (void)now;
  };
  struct Step {
    const char* what;
    int carrier;
    int64_t advance;  // clock moves before the echo
    int64_t rtt;
    const char* src2;
    int64_t time_interval, crtt;
    size_t all_latency_calls;
  } steps[] = {
      {"first echo arms the all-latency gap", 0, 0, 40, "op1", 40, 40, 0},
      {"smaller round trip", 1, 100, 35, nullptr, 35, 35, 0},
      {"larger round trip, 600 ms on", 2, 500, 60, nullptr, 35, 60, 1},
      {"data-channel echo of another device's probe", 0, 100, 10, "op2", 35, 60, 1},
      {"data-channel echo without src2", 0, 100, 10, nullptr, 35, 60, 1},
      {"MQTT echo with another src2 counts", 2, 100, 50, "op2", 35, 50, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    rig::FixedNow() += s.advance;
    echo(s.carrier, rig::FixedNow() - s.rtt, s.src2);
    EXPECT_EQ(r.manager->latency_window(1).time_interval, s.time_interval);
    EXPECT_EQ(r.manager->Crtt(1), s.crtt);
    std::lock_guard<std::mutex> lock(all.mutex);
    EXPECT_EQ(all.rtts.size(), s.all_latency_calls);
  }
  EXPECT_EQ(all.rtts, (std::vector<int32_t>{60, 50}));
  EXPECT_EQ(all.thread, std::this_thread::get_id()) << "the echo's own thread";
  // Echoes of a stream without a window, and a parse error, are logged.
  {
    rig::LogCatcher log("OnMessageHandler, channel_type2 index error:");
    const std::string m = "{\"type\":0,\"time\":1,\"index\":5}";
    r.manager->OnMqttMessageCallBack(m.c_str(), static_cast<int>(m.size()), "gw1", 3, 10);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  {
    rig::LogCatcher log("OnMessageHandler, channel_type0 parse error ");
    const std::string m = "{\"type\":0,\"time\":1,\"index\":0,\"src2\":\"op2\"}";
    r.manager->rtcOnCustomDataFromDataChannel("gw1", m.c_str(), static_cast<int32_t>(m.size()), false);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
}

TEST(ServerLatencyOffsets, OffsetsOnEachCarrierMoveTheWindowsOffsets) {
  Rig r;
  rig::FixedNow() = 100000;
  const std::string dc =
      "{\"type\":1,\"index\":0,\"time\":99880,\"offset\":100,\"capture\":12,\"system\":34}";
  r.manager->rtcOnCustomDataFromDataChannel("gw1", dc.c_str(), static_cast<int32_t>(dc.size()), true);
  LatencyWindow w = r.manager->latency_window(0);
  EXPECT_EQ(w.offset_base, 120);
  EXPECT_EQ(w.offset_avg, 110);
  EXPECT_EQ(w.offset_loop, 100);
  EXPECT_EQ(w.cap_offset, 12);
  EXPECT_EQ(w.sys_offset, 34);
  rig::FixedNow() = 105000;
  const std::string signal =
      "{\"type\":2,\"report\":1,\"index\":0,\"time\":104910,\"offset\":100,\"offset2\":80}";
  r.manager->rtcOnCustomDataFromSignal("gw1", signal.c_str(), static_cast<int32_t>(signal.size()));
  w = r.manager->latency_window(0);
  EXPECT_EQ(w.offset_avg, 95);
  EXPECT_EQ(w.offset_loop, 80);
  EXPECT_EQ(w.cap_offset, -1);
  const std::string mqtt = "{\"type\":1,\"index\":1,\"time\":105007,\"offset\":7}";  // d = -7
  r.manager->OnMqttMessageCallBack(mqtt.c_str(), static_cast<int>(mqtt.size()), "gw1", 3, 10);
  EXPECT_EQ(r.manager->latency_window(1).offset_avg, 0);
  EXPECT_EQ(r.manager->latency_window(1).offset_base, 1);
  rig::LogCatcher log("OnMessageHandler, kLatencyOffset, channel_type2 time not found, user_id=gw1");
  const std::string no_time = "{\"type\":1,\"index\":1,\"offset\":7}";
  r.manager->OnMqttMessageCallBack(no_time.c_str(), static_cast<int>(no_time.size()), "gw1", 3, 10);
  EXPECT_EQ(log.Lines().size(), 1u);
}

// Gateway times that no millisecond clock holds, as JSON texts: each message that carries one, on
// the data channel and over MQTT, is dropped with a warning and leaves the window as it was; at the
// limit (2^53) the value is taken.
TEST(ServerLatencyRange, OutOfRangeTimesAreDroppedWithAWarning) {
  testsupport::ScopedUnlimitedLogSites unlimited;  // a warning for every value, however many
  Rig r;
  rig::FixedNow() = 100000;
  const std::vector<std::string> values = {"1e400",
                                           "-1e400",
                                           "1e300",
                                           "-9.3e18",
                                           "9223372036854775807",
                                           "-9223372036854775808",
                                           "9007199254740994",
                                           "-9007199254740994"};
  // Messages with the value in one member; "%" marks it.
  const std::vector<std::string> offsets = {
      R"({"type":1,"index":0,"time":%,"offset":100})",
      R"({"type":1,"index":0,"time":99880,"offset":%})",
      R"({"type":1,"index":0,"time":99880,"offset":100,"offset2":%})",
      R"({"type":1,"index":0,"time":99880,"offset":100,"capture":%})",
      R"({"type":1,"index":0,"time":99880,"offset":100,"system":%})",
  };
  const std::string echo = R"({"type":0,"index":0,"src2":"op1","time":%})";
  auto with = [](std::string text, const std::string& value) {
    return text.replace(text.find('%'), 1, value);
  };
  auto send = [&](int carrier, const std::string& m) {
    if (carrier == 0)
      r.manager->rtcOnCustomDataFromDataChannel("gw1", m.c_str(), static_cast<int32_t>(m.size()), false);
    if (carrier == 2) r.manager->OnMqttMessageCallBack(m.c_str(), static_cast<int>(m.size()), "gw1", 3, 10);
  };
  auto same = [](const LatencyWindow& a, const LatencyWindow& b) {
    return a.offset_base == b.offset_base && a.offset_avg == b.offset_avg && a.offset_loop == b.offset_loop &&
           a.cap_offset == b.cap_offset && a.sys_offset == b.sys_offset && a.time_interval == b.time_interval;
  };
  for (int carrier : {0, 2}) {
    for (const std::string& value : values) {
      SCOPED_TRACE("carrier " + std::to_string(carrier) + ", value " + value);
      const LatencyWindow before = r.manager->latency_window(0);
      const int64_t crtt = r.manager->Crtt(0);
      for (const std::string& offset : offsets) {
        rig::LogCatcher log("OnMessageHandler, kLatencyOffset, channel_type" + std::to_string(carrier) +
                            " value out of range, user_id=gw1, msg=");
        send(carrier, with(offset, value));
        EXPECT_EQ(log.Lines().size(), 1u) << offset;
        EXPECT_TRUE(same(r.manager->latency_window(0), before)) << offset;
      }
      rig::LogCatcher log("OnMessageHandler, channel_type" + std::to_string(carrier) + " time out of range ");
      send(carrier, with(echo, value));
      EXPECT_EQ(log.Lines().size(), 1u);
      EXPECT_EQ(r.manager->Crtt(0), crtt);
      EXPECT_TRUE(same(r.manager->latency_window(0), before));
    }
  }
  // At the limit the values are taken.
  send(2, with(offsets[3], "9007199254740992"));
  EXPECT_EQ(r.manager->latency_window(0).cap_offset, latency::kMaxClockMs);
  send(0, with(offsets[4], "-9007199254740992"));
  EXPECT_EQ(r.manager->latency_window(0).sys_offset, -latency::kMaxClockMs);
  send(2, with(echo, "-9007199254740992"));
  EXPECT_EQ(r.manager->Crtt(0), 100000 + latency::kMaxClockMs);
}

// The probes of one stream that a carrier's sends hold.
std::vector<ManagerJson> Probes(const std::vector<rig::Sent>& sends, int carrier) {
  std::vector<ManagerJson> out;
  for (const auto& s : sends) {
    if (s.carrier != carrier) continue;
    ManagerJson m = Parse(s.bytes);
    const bool probe = carrier == 1 ? Number(m, "report") == 0 : Number(m, "type") == 0;
    if (probe) out.push_back(std::move(m));
  }
  return out;
}

TEST(ServerRepeatTasks, ProbesEveryHalfSecondByTheGatewaysTransport) {
  const auto start = std::chrono::steady_clock::now();
  Rig r;
  // Old gateway version: the data channel, whatever the transport says.
  TransportScope transport(2);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Probes(r.adapter->Sends(), 0).size() >= 2; }, 10s));
  const auto first = r.adapter->Sends().front();
  EXPECT_GE(first.at - start, 400ms);
  EXPECT_LE(first.at - start, 1500ms);
  std::this_thread::sleep_for(1600ms);  // on purpose: the probes of 1.6 s are counted
  const auto sends = r.adapter->Sends();
  const auto dc = Probes(sends, 0);
  // About three runs in 1.6 s, two streams each.
  EXPECT_GE(dc.size(), 6u);
  EXPECT_LE(dc.size(), 12u);
  for (const auto& p : dc) {
    EXPECT_EQ(Text(p, "src2"), "op1");
    EXPECT_TRUE(Number(p, "index") == 0 || Number(p, "index") == 1);
  }
  for (const auto& s : sends) EXPECT_FALSE(s.reliable);
  // A gateway at 2.3.0 r171 gets the transport of the moment, read at each run.
  r.manager->registry().SetFieldVersion("gw1", 2, 3, 0, 171);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        for (const auto& m : r.client->Mqtt()) {
          if (m.type == 10 && m.msg.find("\"time\"") != std::string::npos) return true;
        }
        return false;
      },
      10s));
  for (const auto& m : r.client->Mqtt()) {
    if (m.type != 10) continue;
    ManagerJson p = Parse(m.msg);
    EXPECT_EQ(Number(p, "type"), 0);
    EXPECT_EQ(Text(p, "src2"), "<none>");
    EXPECT_EQ(m.target, "gw1");
  }
  SdkLogger::Instance().set_data_transport(1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !Probes(r.adapter->Sends(), 1).empty(); }, 10s));
  // Destroy removes both tasks: nothing follows it.
  r.manager->Destroy();
  // On purpose: a send under way when Destroy returned lands, then time for runs that must not come.
  std::this_thread::sleep_for(100ms);
  const size_t after = r.adapter->Sends().size();
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(r.adapter->Sends().size(), after);
}

TEST(ServerRepeatTasks, StartedOnceAndNeverAfterAFailedInit) {
  {
    Rig r;
    const int32_t announce = r.manager->pub_stream_task();
    const int32_t probe = r.manager->latency_task();
    EXPECT_NE(announce, -1);
    EXPECT_NE(probe, -1);
    r.manager->StartRepeatTasks();
    EXPECT_EQ(r.manager->pub_stream_task(), announce);
    EXPECT_EQ(r.manager->latency_task(), probe);
  }
  auto manager = std::make_shared<rig::TestServer>();
  InitConfig config;
  config.device_id = "op1";
  config.max_streams = 2;
  EXPECT_EQ(manager->InitJson("op1", config), KELO_ERR_BAD_CONFIG);
  EXPECT_EQ(manager->pub_stream_task(), -1);
  EXPECT_EQ(manager->latency_task(), -1);
  manager->Destroy();
}

TEST(ServerRepeatTasks, AnnouncementEveryTenSecondsOnlyForGatewaysWithStreams) {
  const auto start = std::chrono::steady_clock::now();
  Rig r;
  r.manager->registry().SubscribeStream("gw2", {}, {}, false, 2, 0);  // a record without streams
  auto announcements = [&] {
    std::vector<rig::MqttSent> out;
    for (const auto& m : r.client->Mqtt()) {
      if (m.type == 14) out.push_back(m);
    }
    return out;
  };
  // On purpose: nothing is announced in the first nine seconds.
  std::this_thread::sleep_for(9000ms - (std::chrono::steady_clock::now() - start));
  EXPECT_TRUE(announcements().empty());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !announcements().empty(); }, 3000ms));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LE(elapsed, 11500ms);
  const auto a = announcements();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].target, "gw1");
  EXPECT_EQ(a[0].source, "op1");
  EXPECT_EQ(a[0].msg, "{\"type\":10,\"streams\":[0,1]}");
}

}  // namespace
