#pragma once
// The small JSON messages the server-mode manager exchanges with a gateway: latency probes, the
// vcct report, control data and the digital-zoom rectangle it sends (printed formatted, keys in
// the order the gateway reads them), and the kLatencyOffset message it reads.
#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

#include "manager/shared/latency_window.h"

// Carriers of gateway messages (also the values of the data transport).
enum GatewayCarrier : int32_t { kCarrierDataChannel = 0, kCarrierSignal = 1, kCarrierMqtt = 2 };

// The MQTT envelope that carries gateway messages.
constexpr int32_t kEnvelopeGatewayData = 10;

// Inner message types.
enum GatewayMessageType : int32_t {
  kLatencyDetect = 0,
  kLatencyOffset = 1,
  kDigitalZoom = 10,
  kGetewayUsrReport = 21,
  kVcctReport = 60,
  kControlData = 90,
  kGatewayAIReport = 91,
};

// The latency probe of a carrier; empty for a carrier that has none.
std::string BuildLatencyProbe(int32_t carrier, int64_t time_ms, int32_t stream_id,
                              const std::string& self_id);
// {"time","vcct","type":60,"stream_id"[,"ntp"]}: "ntp" only when ntp_ms is positive.
std::string BuildVcctReport(int64_t time_ms, int64_t vcct, int32_t stream_id, int64_t ntp_ms);
// Control data for the data channel ({"type":90,"body","src"}) or the room signalling
// ({"type":2,"report":90,"body"}).
std::string BuildControlData(int32_t carrier, const std::string& body_b64, const std::string& self_id);
// {"type":2,"report":10,"x1","y1","x2","y2","height","width"}: "height" carries width and "width"
// carries height, as the gateway reads them.
std::string BuildDigitalZoom(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t width, int32_t height);

// Reads a kLatencyOffset object; false when "time" is not a number.
bool ReadOffsetMessage(const cJSON* message, OffsetMessage* out);
