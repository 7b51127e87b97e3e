#pragma once
// Test access to the service simulator's control endpoint (testbed/service/sim.js): script its
// answers, make it send, read what it received. HTTP on 127.0.0.1, JSON in and out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// One MQTT message the simulator received on "kelo/server" or a simulated gateway's topic.
struct SimRecord {
  int64_t seq = 0;
  int64_t at_ms = 0;  // arrival, wall clock milliseconds since the Unix epoch
  std::string topic;
  bool envelope = false;  // false: the payload was no envelope (raw holds it)
  std::string target;
  std::string source;
  int type = 0;
  std::string msg;
  std::string raw;
};

class SimControl {
 public:
  // The shared testbed's simulator, or the one at a given control port (PrivateTestbed).
  SimControl();
  explicit SimControl(int control_port);

  int port() const { return port_; }
  // Forgets records and refusals, restores the default script and gateways.
  bool Reset();
  // POST /script with a JSON object text, e.g.
  //   {"registration":{"report_interval":30,"monitor_interval":5}}
  //   {"gwinfo":{"mode":"silent"}}  {"rtc":{"code":1,"delay_ms":500}}
  //   {"gateways":[{"deviceID":"gw1","Ver":"v2.4.0_r1p","streams":2}]}
  bool Script(const std::string& json);
  // The same for the requests of one device only (the simulator keeps overrides per source id);
  // use this in tests that share the simulator with others.
  bool ScriptFor(const std::string& device_id, const std::string& json);
  // Drops the overrides of one device.
  bool ResetFor(const std::string& device_id);
  // POST /send with a JSON object text ({"target","type","msg","source","topic"} or {"topic","raw"}).
  bool Send(const std::string& json);
  // An envelope from source (default the service) to target; msg is sent as the "msg" text.
  bool SendEnvelope(const std::string& target, int type, const std::string& msg,
                    const std::string& source = "server");
  // Records after seq `since`, optionally only of one envelope type (type < 0: all).
  std::vector<SimRecord> Records(int64_t since = 0, int type = -1) const;
  // Waits for a record (after `since`) that satisfies pred; false on time-out.
  bool WaitForRecord(const std::function<bool(const SimRecord&)>& pred, std::chrono::milliseconds timeout,
                     SimRecord* out = nullptr, int64_t since = 0) const;
  // Client ids of the CONNECTs the refusing broker answered with return code 4.
  std::vector<std::string> Refusals() const;

  // Raw access: status code (0 when the request failed) and body.
  int Get(const std::string& path, std::string* body) const;
  int Post(const std::string& path, const std::string& json, std::string* body) const;

 private:
  int port_ = 0;
};

// A JSON string literal (quoted, escaped) of text, for building request bodies.
std::string JsonQuote(const std::string& text);

}  // namespace testsupport
