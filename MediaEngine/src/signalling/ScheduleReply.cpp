#include "signalling/ScheduleReply.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "json_depth.h"
#include "signalling/SignallingUrl.h"

namespace strova {
namespace {

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ScheduleReply readScheduleReply(const std::string& body) {
  ScheduleReply reply;
  // nlohmann's printer and comparisons recurse once per level: a deeper reply is not parsed at all.
  if (!jsondepth::WithinDepth(body)) {
    reply.tooDeep = true;
    return reply;
  }
  nlohmann::json root = nlohmann::json::parse(body, nullptr, false);
  if (!root.is_object()) return reply;
  auto code = root.find("code");
  if (code != root.end()) {
    if (code->is_boolean()) {
      reply.code = code->get<bool>() ? 1 : 0;
    } else if (code->is_number_integer() || code->is_number_unsigned()) {
      reply.code = code->is_number_unsigned() ? static_cast<long long>(code->get<unsigned long long>())
                                              : code->get<long long>();
    } else if (code->is_number_float()) {
      double value = std::trunc(code->get<double>());
      // Out-of-range values (and NaN, which JSON cannot carry anyway) still count as a refusal.
      reply.code = (std::isfinite(value) && std::fabs(value) < 9.0e18) ? static_cast<long long>(value) : 1;
    } else {
      return reply;
    }
    reply.hasCode = true;
  }
  reply.usable = true;
  auto msg = root.find("msg");
  if (msg != root.end() && msg->is_string()) reply.msg = msg->get<std::string>();
  auto data = root.find("data");
  if (data == root.end() || !data->is_object()) return reply;
  auto signalings = data->find("signalings");
  if (signalings != data->end()) {
    reply.hasSignalings = true;
    reply.signalingsJson = compact(*signalings);
    reply.signalingsIsArray = signalings->is_array();
    if (reply.signalingsIsArray) {
      for (const auto& entry : *signalings) {
        if (!entry.is_string()) continue;  // a non-text entry is no address
        const std::string text = entry.get<std::string>();
        reply.signalings.push_back(text.empty() ? text : withSignalScheme(text));
      }
    }
  }
  auto signaling = data->find("signaling");
  if (signaling != data->end() && signaling->is_string()) {
    reply.hasSignaling = true;
    reply.signaling = signaling->get<std::string>();
  }
  return reply;
}

std::string scheduleRequestBody(const std::string& host, const std::string& roomId, unsigned sdkAppId,
                                const std::string& userId, const std::string& userSig,
                                const std::string& version) {
  nlohmann::json body = nlohmann::json::object();
  body["host"] = host;
  body["roomId"] = roomId;
  body["sdkAppId"] = sdkAppId;
  body["userId"] = userId;
  body["userSig"] = userSig;
  body["version"] = version;
  return compact(body);
}

}  // namespace strova
