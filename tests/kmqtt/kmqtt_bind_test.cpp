// Local bind list of the MQTT wrapper, seen from the broker: mosquitto logs the source address and
// port of every client ("New client connected from <ip>:<port> as <id> (p2, c1, k10)."). Every
// 127.x address is local on Linux, so 127.0.0.2 and 127.0.0.3 are bindable; 192.0.2.1 (TEST-NET)
// is not. Reconnections are forced by taking the client's session over with another client of the
// same id, which the broker answers by dropping the older connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kmqtt_probe.h"
#include "sanitizer.h"
#include "signal/kmqtt_wrapper.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

// The broker's log, read from where it stood when the reader was made.
class BrokerLog {
 public:
  BrokerLog() : path_(testsupport::TestbedDir() + "/logs/mosquitto.log") {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    if (in) start_ = in.tellg();
  }

  // "<ip>:<port>" of every connection of the wrapper client `id` so far, in order: MQTT 3.1.1 or 3.1
  // (p2 or p1), keep-alive 10 s (the take-over client has 60 s).
  std::vector<std::string> Sources(const std::string& id) const {
    std::vector<std::string> sources;
    std::ifstream in(path_, std::ios::binary);
    in.seekg(start_);
    const std::string head = "New client connected from ";
    // " as <id> (p2, c1, k10)." or, with a user name, " as <id> (p2, c1, k10, u'<user>')."
    const std::string tail = " as " + id + " (p";
    std::string line;
    while (std::getline(in, line)) {
      std::size_t at = line.find(head);
      std::size_t end = line.rfind(tail);
      if (at == std::string::npos || end == std::string::npos) continue;
      std::string rest = line.substr(end + tail.size());
      if (rest.size() < 11 || (rest[0] != '1' && rest[0] != '2') || rest.compare(1, 9, ", c1, k10") != 0 ||
          (rest[10] != ')' && rest[10] != ',')) {
        continue;
      }
      sources.push_back(line.substr(at + head.size(), end - at - head.size()));
    }
    return sources;
  }

  std::vector<std::string> WaitForSources(const std::string& id, std::size_t count) const {
    std::vector<std::string> sources;
    testsupport::WaitUntil(
        [&] {
          sources = Sources(id);
          return sources.size() >= count;
        },
        10s, 50ms);
    return sources;
  }

 private:
  std::string path_;
  std::streampos start_ = 0;
};

std::string AddressOf(const std::string& source) { return source.substr(0, source.rfind(':')); }
std::string PortOf(const std::string& source) { return source.substr(source.rfind(':') + 1); }

// Connects another client with the same id; the broker drops the wrapper's connection.
void TakeOver(int port, const std::string& id) {
  testsupport::ChildProcess pub({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-i", id,
                                 "-t", "kelo/takeover-" + id, "-n"});
  ASSERT_TRUE(pub.started());
  pub.WaitForLine([](const std::string&) { return false; }, 10s);  // until it ends
  pub.KillAndWait(0);
}

int Count(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const auto& l : lines) n += l == line ? 1 : 0;
  return n;
}

struct SingleCase {
  const char* name;
  const char* bind_ip;
  int bind_port;
  bool tls;
  std::string address;    // source address the broker sees
  std::string port;       // source port the broker sees; empty for any
  std::string bind_line;  // the "MQTTProtocol_connect <ip> <port>" text
  bool bind_error;
};

TEST(KmqttBind, BrokerSeesTheBoundAddressAndTheLow16BitsOfThePort) {
  const std::string ca = testsupport::TestbedValue("KELO_CA_FILE");
  const std::string user = testsupport::TestbedValue("KELO_MQTT_USER");
  const std::string password = testsupport::TestbedValue("KELO_MQTT_PASSWORD");
  const SingleCase cases[] = {
      {"local address", "127.0.0.2", 0, false, "127.0.0.2", "", "127.0.0.2 0", false},
      {"port above 16 bits", "127.0.0.3", 70000, false, "127.0.0.3", "4464", "127.0.0.3 4464", false},
      {"over TLS", "127.0.0.2", 0, true, "127.0.0.2", "", "127.0.0.2 0", false},
      {"address of another host", "192.0.2.1", 0, false, "127.0.0.1", "", "192.0.2.1 0", true},
      {"address of 6 characters is ignored", "1.2.34", 5000, false, "127.0.0.1", "", "(null) 0", false},
      {"no address", nullptr, 5000, false, "127.0.0.1", "", "(null) 0", false},
  };
  for (const SingleCase& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerLog log;
    KmqttProbe probe;
    const std::string id = Id("op-bind");
    const std::string server =
        "127.0.0.1:" +
        std::to_string(testsupport::TestbedPort(c.tls ? "KELO_MQTT_TLS_PORT" : "KELO_MQTT_PORT"));
    const char* servers[] = {server.c_str()};
    ASSERT_EQ(
        KMQTT_initClient(id.c_str(), servers, 1, c.tls ? ca.c_str() : nullptr, c.tls ? user.c_str() : nullptr,
                         c.tls ? password.c_str() : nullptr, c.bind_ip, c.bind_port, 0),
        0);
    std::vector<std::string> sources = log.WaitForSources(id, 1);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(AddressOf(sources[0]), c.address);
    if (!c.port.empty()) {
      EXPECT_EQ(PortOf(sources[0]), c.port);
    }

    EXPECT_TRUE(probe.HasWrapperText("bind_size 1"));
    EXPECT_TRUE(probe.HasWrapperText(std::string("notice bind_ip ") + (c.bind_ip ? c.bind_ip : "(null)") +
                                     ", bind_port " + std::to_string(c.bind_port)));
    EXPECT_TRUE(probe.HasWrapperText("mqtt:MQTTProtocol_connect " + c.bind_line + "\n"));
    EXPECT_TRUE(probe.HasWrapperText("mqtt:MQTTProtocol_connect current 0 size 1\n"));
    const std::string error_line =
        KmqttSdkLine(std::string("mqtt:local bind error addreess 127.0.0.1, ") +
                     (c.bind_ip ? c.bind_ip : "") + ":" + std::to_string(c.bind_port));
    EXPECT_EQ(probe.HasSdkLine(error_line), c.bind_error);
  }
}

// The wrapper's error lines (the "mqtt:" lines among them) of a failed case.
struct DumpOnFailure {
  const KmqttProbe* probe;
  ~DumpOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    for (const auto& line : probe->SdkLines()) std::printf("wrapper: %s\n", line.c_str());
  }
};

struct RotationCase {
  const char* name;
  std::vector<const char*> bind_ips;
  std::vector<std::string> addresses;  // source address of attempts 1, 2, 3
  std::string error_line;              // bind error expected at attempts 1 and 3, if any
};

TEST(KmqttBind, ConnectionAttemptsTakeTheEntriesInTurn) {
  // Every reconnection here is the wrapper's own: the MQTT library must not start an attempt of
  // its own after the loss (it did with the default protocol version, racing the wrapper).
  const int port = testsupport::TestbedPort("KELO_MQTT_PORT");
  const RotationCase cases[] = {
      {"unbindable first entry",
       {"192.0.2.1", "127.0.0.2"},
       {"127.0.0.1", "127.0.0.2", "127.0.0.1"},
       "mqtt:local bind error addreess 127.0.0.1, 192.0.2.1:0"},
      {"short first entry counts", {"1.2.34", "127.0.0.2"}, {"127.0.0.1", "127.0.0.2", "127.0.0.1"}, ""},
      {"three entries", {"127.0.0.2", nullptr, "127.0.0.3"}, {"127.0.0.2", "127.0.0.1", "127.0.0.3"}, ""},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerLog log;
    KmqttProbe probe;
    DumpOnFailure dump{&probe};
    const std::string id = Id("op-rot");
    const std::string server = "127.0.0.1:" + std::to_string(port);
    const char* servers[] = {server.c_str()};
    const std::vector<int> ports(c.bind_ips.size(), 0);
    ASSERT_EQ(KMQTT_initClient(id.c_str(), servers, 1, nullptr, nullptr, nullptr, c.bind_ips.data(),
                               ports.data(), static_cast<int>(c.bind_ips.size()), 0),
              0);
    ASSERT_TRUE(probe.WaitForEvents(1, 5s));
    for (int attempt = 2; attempt <= 3; ++attempt) {
      TakeOver(port, id);
      // lost, then subscribed again after the wrapper's reconnection
      ASSERT_TRUE(probe.WaitForEvents(static_cast<std::size_t>(2 * attempt - 1), 15s))
          << "attempt " << attempt;
    }
    std::vector<std::string> sources = log.WaitForSources(id, 3);
    ASSERT_EQ(sources.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(AddressOf(sources[i]), c.addresses[i]) << "attempt " << i + 1;

    // One line per attempt with the index that follows it; nothing else reached the broker.
    const std::vector<std::string> lines = probe.SdkLines();
    const std::string size = " size " + std::to_string(c.bind_ips.size()) + "\\n";  // the line's end, escaped
    EXPECT_EQ(Count(lines, KmqttSdkLine("mqtt:MQTTProtocol_connect current 1" + size)),
              c.bind_ips.size() == 2 ? 2 : 1);
    EXPECT_EQ(Count(lines, KmqttSdkLine("mqtt:MQTTProtocol_connect current 2" + size)),
              c.bind_ips.size() == 2 ? 0 : 1);
    EXPECT_EQ(Count(lines, KmqttSdkLine("mqtt:MQTTProtocol_connect current 0" + size)), 1);
    if (!c.error_line.empty()) {
      EXPECT_EQ(Count(lines, KmqttSdkLine(c.error_line)), 2);
    } else {
      EXPECT_FALSE(probe.HasWrapperText("local bind error"));
    }
  }
}

TEST(KmqttBind, EveryInitialisationStartsAtTheFirstEntry) {
  const int port = testsupport::TestbedPort("KELO_MQTT_PORT");
  const std::string server = "127.0.0.1:" + std::to_string(port);
  const char* servers[] = {server.c_str()};
  const char* bind_ips[] = {"127.0.0.2", "127.0.0.3"};
  const int bind_ports[] = {0, 0};
  const std::string id = Id("op-rebind");
  BrokerLog log;
  KmqttProbe probe;
  // The first connection takes entry 0; the next attempt would take entry 1, but a new
  // initialisation begins the list again.
  ASSERT_EQ(KMQTT_initClient(id.c_str(), servers, 1, nullptr, nullptr, nullptr, bind_ips, bind_ports, 2, 0),
            0);
  ASSERT_EQ(KMQTT_initClient(id.c_str(), servers, 1, nullptr, nullptr, nullptr, bind_ips, bind_ports, 2, 0),
            0);
  std::vector<std::string> sources = log.WaitForSources(id, 2);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(AddressOf(sources[0]), "127.0.0.2");
  EXPECT_EQ(AddressOf(sources[1]), "127.0.0.2");
  // Without a list nothing is bound.
  probe.ClearLines();
  ASSERT_EQ(KMQTT_initClient(id.c_str(), servers, 1, nullptr, nullptr, nullptr, 0), 0);
  sources = log.WaitForSources(id, 3);
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(AddressOf(sources[2]), "127.0.0.1");
  EXPECT_FALSE(probe.HasWrapperText("MQTTProtocol_connect"));
}

}  // namespace
