/*
 * Talks to the simulator over loopback HTTP, with a new httplib client for each request, so the
 * port is the only state an object holds. Commands go through Post and succeed on status 200
 * alone. Queries go through Get and parse the body with exceptions turned off, so a failed request
 * and an unparseable body both come back as an empty list. WaitForRecord is built on Records and
 * polls it.
 */
#include "sim_control.h"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "testbed_env.h"
#include "wait_until.h"

namespace testsupport {
namespace {

SimRecord FromJson(const nlohmann::json& j) {
  SimRecord r;
  r.seq = j.value("seq", int64_t{0});
  r.at_ms = j.value("at_ms", int64_t{0});
  r.topic = j.value("topic", std::string());
  r.raw = j.value("raw", std::string());
  // An "error" key marks a payload that was no envelope. The envelope fields then keep their
  // defaults, so check envelope before reading type: 0 may just mean "not set".
  r.envelope = !j.contains("error");
  if (r.envelope) {
    r.target = j.value("target", std::string());
    r.source = j.value("source", std::string());
    r.type = j.value("type", 0);
    r.msg = j.value("msg", std::string());
  }
  return r;
}

}  // namespace

SimControl::SimControl() : port_(TestbedPort("KELO_SIM_CONTROL_PORT")) {}
SimControl::SimControl(int control_port) : port_(control_port) {}

int SimControl::Get(const std::string& path, std::string* body) const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(10);
  auto res = cli.Get(path.c_str());
  // No response at all (refused, timed out) gives 0, which is no HTTP status, and leaves *body
  // untouched. An error answer from the simulator still returns its own status and body.
  if (!res) return 0;
  if (body) *body = res->body;
  return res->status;
}

int SimControl::Post(const std::string& path, const std::string& json, std::string* body) const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(10);
  auto res = cli.Post(path.c_str(), json, "application/json");
  if (!res) return 0;
  if (body) *body = res->body;
  return res->status;
}

bool SimControl::Reset() { return Post("/reset", "{}", nullptr) == 200; }
bool SimControl::Script(const std::string& json) { return Post("/script", json, nullptr) == 200; }
bool SimControl::ScriptFor(const std::string& device_id, const std::string& json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  // Anything but an object is refused here, because j["for"] would throw on an array or a string.
  // For "gw1", {"gwinfo":{"mode":"silent"}} is sent as {"for":"gw1","gwinfo":{"mode":"silent"}}; a
  // "for" already in the text is overwritten.
  if (j.is_discarded() || !j.is_object()) return false;
  j["for"] = device_id;
  return Script(j.dump());
}

bool SimControl::ResetFor(const std::string& device_id) {
  return Post("/reset", nlohmann::json({{"for", device_id}}).dump(), nullptr) == 200;
}

bool SimControl::Send(const std::string& json) { return Post("/send", json, nullptr) == 200; }

bool SimControl::SendEnvelope(const std::string& target, int type, const std::string& msg,
                              const std::string& source) {
  nlohmann::json j = {{"target", target}, {"source", source}, {"type", type}, {"msg", msg}};
  return Send(j.dump());
}

std::vector<SimRecord> SimControl::Records(int64_t since, int type) const {
  std::string path = "/records?since=" + std::to_string(since);
  // Records(12, 3) asks for /records?since=12&type=3; a negative type leaves the filter out, while
  // 0 is a real filter.
  if (type >= 0) path += "&type=" + std::to_string(type);
  std::string body;
  std::vector<SimRecord> out;
  if (Get(path, &body) != 200) return out;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.contains("records")) return out;
  for (const auto& r : j["records"]) out.push_back(FromJson(r));
  return out;
}

bool SimControl::WaitForRecord(const std::function<bool(const SimRecord&)>& pred,
                               std::chrono::milliseconds timeout, SimRecord* out, int64_t since) const {
  // Each poll fetches everything after the same `since` again, so pred can see one record several
  // times and must not count its calls. The first match in list order is copied to out.
  return WaitUntil(
      [&] {
        for (const SimRecord& r : Records(since)) {
          if (pred(r)) {
            if (out) *out = r;
            return true;
          }
        }
        return false;
      },
      timeout, std::chrono::milliseconds(50));
}

std::vector<std::string> SimControl::Refusals() const {
  std::string body;
  std::vector<std::string> ids;
  if (Get("/refusals", &body) != 200) return ids;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.contains("refusals")) return ids;
  // A refusal without a client_id still adds an empty string, so the size of the list is the
  // number of refusals.
  for (const auto& r : j["refusals"]) ids.push_back(r.value("client_id", std::string()));
  return ids;
}

// Dumping a string value adds the quotes and escapes: a"b becomes "a\"b". The text must be valid
// UTF-8, otherwise dump throws.
std::string JsonQuote(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace testsupport
