// Peer-to-peer manager: what a gateway sends on a slot. Decoded frames go to the application at
// the slot's first size and drive the latency measurement, the latency probes and the video-time
// reports to the gateway; encoded packets go to the slot's recording and push; data-channel
// messages carry the gateway's echoes, time offsets and reports.
//
// Per-slot latency figures are read and written from the engines' decoding, receiving and
// data-channel threads: every access goes through LoadFigure / StoreFigure.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "IMediaEngine.h"
#include "common/base64.h"
#include "common/clock_helpers.h"
#include "common/outside_json.h"
#include "manager/p2p/kelo_manager.h"
#include "manager/shared/latency_window.h"
#include "manager/shared/window_figures.h"
#include "outside_text.h"

namespace {

// The engine callbacks resolve the sender to a slot, check its number and then work on that slot's
// entries. HandleGatewayMessage turns type 0 and type 1 messages into round-trip times and clock
// offsets, and LatencyStep, run from the video callback with more than 100 ms between runs,
// subtracts the offsets from a frame's age. The two sides meet in the per-slot figures, so modes 0
// and 1 report no latency to latency_cb until both an echo and an offset are stored. The video
// callback also sends the probes whose time the type 0 branch measures against.
constexpr int64_t kVideoClockWrap = 47721859;    // 2^32 / 90 ms, the gateway's 90 kHz clock
// Lies 10000 below the wrap: a difference in that last stretch goes negative after one subtraction
// and is handled as an outdated offset, not as a latency of about 13 hours.
constexpr int64_t kLatencyLoopBound = 47711859;  // modes 0 and 1 wrap only above this
// Stands for "no echo yet" in echo_time_offset_. Zero cannot do that job, because a round trip of
// 0 ms is a valid value there.
constexpr int64_t kEchoUnset = 1234567890;

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Values pass through double, so integers are exact up to 2^53. A failed print gives an empty
// string, which SendToGateway drops. The printed text belongs to cJSON and is copied before it is
// freed.
std::string PrintedMessage(std::initializer_list<std::pair<const char*, int64_t>> members) {
  JsonPtr object(cJSON_CreateObject(), &cJSON_Delete);
  for (const auto& [key, value] : members)
    cJSON_AddNumberToObject(object.get(), key, static_cast<double>(value));
  char* text = cJSON_Print(object.get());
  if (!text) return std::string();
  std::string out(text);
  cJSON_free(text);
  return out;
}

}  // namespace

// Only latency_offset_ is measured against conn_fd here. The handlers then index the other
// per-slot figures with the same number unchecked, so those must have at least as many entries.
bool KeloManager::SlotOrWarn(const char* handler, const SlotOf& slot) const {
  if (ValidSlot(slot.conn_fd) && static_cast<size_t>(slot.conn_fd) < latency_offset_.size()) return true;
  KELO_LOG(kLogWarning, handler << ", conn_fd invalid, gwid=" << slot.gwid << ", stream_id=" << slot.stream_id
                                << ", conn_fd=" << slot.conn_fd);
  return false;
}

// Folds values above the wrap into 1..kVideoClockWrap with one modulo, and negatives to 0. For
// example 47721859 stays as it is, 47721860 becomes 1, and -5 becomes 0.
int64_t KeloManager::WrapLatency(int64_t x) {
  int64_t w = x <= kVideoClockWrap ? x : ((x - (kVideoClockWrap + 1)) % kVideoClockWrap) + 1;
  return w < 0 ? 0 : w;
}

// Drops the text silently when it is empty or the slot has no connection; with only_connected the
// window state must also be 2. The length sent includes the terminating NUL.
void KeloManager::SendToGateway(int32_t conn_fd, const std::string& text, bool only_connected) {
  const size_t s = static_cast<size_t>(conn_fd);
  if (text.empty() || s >= down_pcs_.size() || !down_pcs_[s]) return;
  if (only_connected && LoadFigure(window_states_[s]) != 2) return;
  down_pcs_[s]->SendCustomDataViaDataChannel(user_ids_[s].c_str(),
                                             reinterpret_cast<const uint8_t*>(text.c_str()),
                                             static_cast<int>(text.size() + 1), nullptr);
}

// Carries this side's steady clock. The type 0 branch of HandleGatewayMessage subtracts the
// returned time from the same clock, so the result needs no knowledge of the gateway's clock.
void KeloManager::SendLatencyProbe(int32_t conn_fd, bool only_connected) {
  SendToGateway(conn_fd, PrintedMessage({{"time", GetSteadyTimeMs()}, {"type", 0}}), only_connected);
}

// Latency is now - ts minus an offset between the two clocks; the modes differ in where that
// offset comes from. The video-time and all-latency callbacks below run in every mode. Needs a
// slot that SlotOrWarn has accepted.
void KeloManager::LatencyStep(const SlotOf& slot, int64_t now, int64_t ts) {
  const size_t s = static_cast<size_t>(slot.conn_fd);
  // A copy, so the null test and the call use the same function and user data even if the member
  // is set again meanwhile.
  const auto latency_cb_pair = latency_cb;
  const int64_t capture = LoadFigure(capture_offset_[s]);
  // Used when a latency comes out negative, which means the offset no longer fits. In modes 0 and
  // 1 reporting then pauses until new messages fill both figures.
  const auto drop_offsets = [&] {
    StoreFigure(latency_offset_[s], 0);
    StoreFigure(echo_time_offset_[s], kEchoUnset);
  };
  if (latency_mode_cfg_ == 0 || latency_mode_cfg_ == 1) {
    const int64_t offset = LoadFigure(latency_offset_[s]);
    if (offset != 0 && LoadFigure(echo_time_offset_[s]) != kEchoUnset) {
      // A difference of 47721979 has passed one wrap of the video clock and becomes 120 ms. One of
      // 47715000 becomes -6859, so the offsets are dropped and 0 is reported.
      int64_t l = now - ts - offset;
      while (l > kLatencyLoopBound) l -= kVideoClockWrap;
      if (l < 0) {
        drop_offsets();
        l = 0;
      }
      StoreFigure(latencies_[s], l);
      if (latency_cb_pair.fn) {
        if (l > 1000) {
          KELO_LOG_TAG(
              kLogInfo, LogTag::kSignal,
              "latency time callback lantency" << l << "  offset : " << LoadFigure(latency_offset_[s]));
        }
        latency_cb_pair.fn(latency_cb_pair.user_data, slot.gwid.c_str(), slot.conn_fd, l);
      }
    }
  } else if (latency_mode_cfg_ == 2) {
    // A new index within 1..39999 is taken as the latency of the current frame, and later frames
    // are measured from there. With now 100000, ts 40000 and index 250 the offset is 59750; a
    // frame at now 100133 with ts 40100 then gives 283. An index outside the range leaves the
    // earlier offset in force.
    const int64_t index = LoadFigure(gateway_index_[s]);
    if (index != LoadFigure(last_gateway_index_[s]) && index >= 1 && index <= 39999) {
      StoreFigure(index_offset_[s], now - ts - index);
      StoreFigure(last_gateway_index_[s], index);
    }
    int64_t l = now - ts - LoadFigure(index_offset_[s]);
    while (l > kVideoClockWrap) l -= kVideoClockWrap;
    if (l < 0) {
      drop_offsets();
      l = 0;
    }
    StoreFigure(latencies_[s], l);
    if (latency_cb_pair.fn) latency_cb_pair.fn(latency_cb_pair.user_data, slot.gwid.c_str(), slot.conn_fd, l);
  }
  // The gateway's capture offset moves the frame's timestamp; onRemoteVideoFrame hands the frame
  // on with the same sum.
  const int64_t video_time = ts + capture;
  const auto videotime = videotime_cb;
  if (videotime.fn) videotime.fn(videotime.user_data, slot.gwid.c_str(), slot.conn_fd, video_time);
  const auto all = all_latency_cb;
  if (all.fn) {
    // Both offset estimates are reported side by side, whatever the mode, along with the latest
    // round trip rather than the smallest one.
    all.fn(all.user_data, slot.gwid.c_str(), slot.conn_fd,
           WrapLatency(now - ts - LoadFigure(offset_manner1_[s])),
           WrapLatency(now - ts - LoadFigure(offset_manner2_[s])), video_time,
           static_cast<int32_t>(LoadFigure(control_rtts_[s])));
  }
  // Tested only when a step runs, so the real spacing is longer than 200 ms: with steps at 0, 132
  // and 264 ms, reports go out at 0 and 264. The time is stored even if the slot is not connected
  // and the text is dropped.
  if (now - LoadFigure(videotime_report_time_[s]) >= 200) {
    StoreFigure(videotime_report_time_[s], now);
    SendToGateway(slot.conn_fd,
                  PrintedMessage({{"time", GetSteadyTimeMs()}, {"vcct", video_time}, {"type", 60}}), true);
  }
  StoreFigure(latency_calc_time_[s], now);
}

// Measurement and probing come before delivery, so the application's handling of this frame does
// not delay them. slot refers into *route, so route has to stay alive until the last use of slot.
void KeloManager::onRemoteVideoFrame(const char* userId, const VideoFrame& frame, const char*,
                                     void* userData) {
  if (!userId || std::strlen(userId) < 2) return;
  const FrameRoutePtr route = RouteOfSender(userId, userData);
  const FrameRoute& slot = *route;
  if (!SlotOrWarn("onRemoteVideoFrame", slot)) return;
  const size_t s = static_cast<size_t>(slot.conn_fd);
  const int64_t now = GetSteadyTimeMs();
  const int64_t ts = frame.timestamp;
  CalculateLagRate(route, now);
  if (now > LoadFigure(latency_calc_time_[s]) + 100) LatencyStep(slot, now, ts);
  // The wait between probes doubles up to one second: after a reset to 500 ms the next waits are
  // 1000, 1000 and so on. The starting value must be above 0, since doubling 0 would keep probing
  // on nearly every frame.
  const int64_t interval = LoadFigure(latency_detect_interval_[s]);
  if (now > LoadFigure(latency_detect_time_[s]) + interval) {
    StoreFigure(latency_detect_time_[s], now);
    StoreFigure(latency_detect_interval_[s], std::min<int64_t>(interval * 2, 1000));
    SendLatencyProbe(slot.conn_fd, true);
  }
  // Zero marks a slot without a frame yet. The size is set once, before the first delivery, and
  // later changes of resolution do not touch it. The last argument is the byte count of a 4:2:0
  // picture: 1280 x 720 gives 1382400.
  if (LoadFigure(first_frame_ms_[s]) == 0) {
    StoreFigure(first_frame_ms_[s], GetSteadyTimeMs());
    SetWindowFrameSize(slot.conn_fd, frame.width, frame.height, frame.width * frame.height * 3 / 2);
  }
  // Peer-to-peer mode has no "disable_up_sample": its frames always go at the slot's first size.
  DeliverWindowFrame(slot, frame, ts + LoadFigure(capture_offset_[s]), false);
}

// The lock is held across the checks and both writes, so audio and video packets reach a storager
// one at a time. A slow write therefore holds up every other user of storager_mutex_.
void KeloManager::StoreSlotPacket(int32_t conn_fd, const MediaPacket& packet, bool is_audio) {
  const size_t s = static_cast<size_t>(conn_fd);
  const int32_t size = static_cast<int32_t>(packet.size);
  // Audio is passed as non-key, since a key frame is what lets a storager open or change its file.
  const bool key = is_audio ? false : packet.keyFrame;
  std::lock_guard<std::mutex> lock(storager_mutex_);
  if (!file_path_cfg_.empty() && s < record_storagers_.size() && record_storagers_[s]) {
    record_storagers_[s]->Write(packet.data, size, packet.timestamp, is_audio, key);
  }
  if (!push_path_cfg_.empty() && s < push_storagers_.size() && push_storagers_[s]) {
    push_storagers_[s]->Write(packet.data, size, packet.timestamp, is_audio, key);
  }
}

// Recording and push get the packet first and do not depend on a callback being set. The callback
// receives the packet's own data pointer, not a copy.
void KeloManager::onRemoteEncodedVideo(const char* userId, const MediaPacket& packet, const char*,
                                       MediaChannelType, void* userData) {
  if (!userId || std::strlen(userId) < 2) return;
  const FrameRoutePtr route = RouteOfSender(userId, userData);
  const FrameRoute& slot = *route;
  if (!SlotOrWarn("onRemoteEncodedVideo", slot)) return;
  if (packet.keyFrame) {
    KELO_LOG_TAG(kLogInfo, LogTag::kSignal,
                 "onRemoteEncodedVideo, gwid=" << slot.gwid << ", stream_id=" << slot.stream_id << ", time="
                                               << packet.timestamp << ", msg=receive the IDR frame");
  }
  StoreSlotPacket(slot.conn_fd, packet, false);
  const auto cb = remote_encoded_frame_cb;
  if (!cb.fn) return;
  cb.fn(cb.user_data, slot.gwid.c_str(), slot.stream_id, slot.conn_fd, packet.data,
        static_cast<int32_t>(packet.size), EncodedCodecNumber(packet.codec), packet.keyFrame ? 1 : 0,
        packet.timestamp);
}

// Audio packets go to recording and push only; no application callback is involved.
void KeloManager::onRemoteEncodedAudio(const char* userId, const MediaPacket& packet, const char*,
                                       MediaChannelType, void* userData) {
  if (!userId || std::strlen(userId) < 2) return;
  const FrameRoutePtr route = RouteOfSender(userId, userData);
  const FrameRoute& slot = *route;
  if (!SlotOrWarn("onRemoteEncodedAudio", slot)) return;
  StoreSlotPacket(slot.conn_fd, packet, true);
}

void KeloManager::onCustomDataFromDataChannel(const char* userId, const char* data, int length, bool reliable,
                                              void* userData) {
  if (!userId || std::strlen(userId) < 2) return;
  const FrameRoutePtr route = RouteOfSender(userId, userData);
  const SlotOf& slot = *route;
  if (!SlotOrWarn("onCustomDataFromDataChannel", slot)) return;
  // The gateway's text is read within its length, up to its NUL when it has one.
  const size_t bound = data && length > 0 ? strnlen(data, static_cast<size_t>(length)) : 0;
  HandleGatewayMessage(slot.conn_fd, slot, std::string(data ? data : "", bound), reliable);
}

// Dispatches on the numeric "type". The JSON nodes and their strings belong to root, which is
// freed on every return, so nothing may keep a pointer to them.
void KeloManager::HandleGatewayMessage(int32_t conn_fd, const SlotOf& slot, const std::string& text,
                                       bool reliable) {
  const size_t s = static_cast<size_t>(conn_fd);
  const std::string tail =
      ", stream_id=" + std::to_string(slot.stream_id) + ", msg=" + logtext::Outside(text);
  const std::string gwid = slot.gwid;
  KELO_LOG(kLogInfo, "onCustomDataFromDataChannel, recieve the gateway msg, gwid=" << gwid << tail);
  JsonPtr root(ParseOutsideJson(text.c_str(), text.size(), "gateway message"), &cJSON_Delete);
  if (!root) {
    KELO_LOG(kLogWarning, "onCustomDataFromDataChannel, parse json failed, gwid=" << gwid << tail);
    return;
  }
  const cJSON* type = cJSON_GetObjectItem(root.get(), "type");
  // A missing member is a null pointer, which cJSON_IsNumber also refuses, so one test covers
  // absent and wrongly typed values.
  if (!cJSON_IsNumber(type)) {
    KELO_LOG(kLogWarning, "onCustomDataFromDataChannel, get type failed, gwid=" << gwid << tail);
    return;
  }
  const cJSON* time = cJSON_GetObjectItem(root.get(), "time");
  switch (type->valueint) {
    case 0: {
      if (!cJSON_IsNumber(time)) {
        KELO_LOG(kLogWarning, "onCustomDataFromDataChannel, get time failed, gwid=" << gwid << tail);
        return;
      }
      // Has to come before the casts: converting a double that int64_t cannot hold is undefined
      // behaviour.
      if (!latency::InClockRange(time->valuedouble)) {
        KELO_LOG(kLogWarning, "onCustomDataFromDataChannel, time out of range, gwid=" << gwid << tail);
        return;
      }
      const int64_t r = static_cast<int64_t>(static_cast<double>(GetSteadyTimeMs()) - time->valuedouble);
      // Keeps the smallest round trip: with 80 stored, 60 replaces it and 200 does not. A drop of
      // more than 10000, say from 15000 to 40, also resets the probe interval to 500 ms so that
      // new samples come sooner.
      const int64_t echo = LoadFigure(echo_time_offset_[s]);
      if (echo == kEchoUnset) {
        StoreFigure(echo_time_offset_[s], r);
      } else {
        const int64_t v = r < 0 ? 0 : r;
        if (v < echo - 10000) {
          StoreFigure(latency_detect_interval_[s], 500);
          const int64_t again =
              static_cast<int64_t>(static_cast<double>(GetSteadyTimeMs()) - time->valuedouble);
          StoreFigure(echo_time_offset_[s], again < 0 ? 0 : again);
        } else {
          StoreFigure(echo_time_offset_[s], std::min(v, echo));
        }
      }
      // Unlike the minimum above, this is overwritten by every echo; it is the value
      // all_latency_cb reports.
      StoreFigure(control_rtts_[s],
                  static_cast<int64_t>(static_cast<double>(GetSteadyTimeMs()) - time->valuedouble));
      return;
    }
    case 1: {
      if (!cJSON_IsNumber(time)) {
        KELO_LOG(kLogWarning,
                 "onCustomDataFromDataChannel, kLatencyOffset, get time failed, gwid=" << gwid << tail);
        return;
      }
      if (!cJSON_IsNumber(cJSON_GetObjectItem(root.get(), "index"))) {
        KELO_LOG(kLogWarning,
                 "onCustomDataFromDataChannel, kLatencyOffset, get index failed, gwid=" << gwid << tail);
        return;
      }
      const cJSON* capture = cJSON_GetObjectItem(root.get(), "capture");
      const cJSON* offset = cJSON_GetObjectItem(root.get(), "offset");
      // All values are checked before the first store, so a refused message leaves the slot's
      // figures as they were. "capture" and "offset" may be absent.
      if (!latency::InClockRange(time->valuedouble) ||
          (cJSON_IsNumber(capture) && !latency::InClockRange(capture->valuedouble)) ||
          (cJSON_IsNumber(offset) && !latency::InClockRange(offset->valuedouble))) {
        KELO_LOG(kLogWarning,
                 "onCustomDataFromDataChannel, kLatencyOffset, value out of range, gwid=" << gwid << tail);
        return;
      }
      // A message without "capture" resets the offset to 0 instead of keeping the previous one.
      StoreFigure(capture_offset_[s],
                  cJSON_IsNumber(capture) ? static_cast<int64_t>(capture->valuedouble) : 0);
      // The difference holds the clock offset plus the message's travel time, so the smallest
      // sample is the closest. With 5000 stored, 5020 is ignored and 4990 taken; 20000 is more
      // than 10000 away and starts the estimate afresh. Zero means no sample yet.
      const double d = static_cast<double>(GetSteadyTimeMs()) - time->valuedouble;
      const int64_t peer = LoadFigure(peer_time_offset_[s]);
      const int64_t dt = static_cast<int64_t>(d);
      if (peer == 0 || std::fabs(d - static_cast<double>(peer)) > 10000) {
        StoreFigure(peer_time_offset_[s], dt);
      } else {
        StoreFigure(peer_time_offset_[s], std::min(dt, peer));
      }
      const int64_t o = LoadFigure(peer_time_offset_[s]);
      if (cJSON_IsNumber(offset)) {
        const int64_t f = static_cast<int64_t>(offset->valuedouble);
        // When the gateway's offset is within 1000 of the local one they are combined, otherwise
        // the local one is used alone. For 5040 local and 5000 from the gateway, manner1 is 5020
        // and manner2 is 5000; mode 0 then measures with 5000 and mode 1 with 5020.
        if (std::llabs(o - f) > 1000) {
          StoreFigure(offset_manner1_[s], o);
          StoreFigure(offset_manner2_[s], o);
          StoreFigure(latency_offset_[s], o);
        } else {
          const int64_t manner1 = (o + f) / 2;
          const int64_t manner2 = std::min(f, o);
          StoreFigure(offset_manner1_[s], manner1);
          StoreFigure(offset_manner2_[s], manner2);
          StoreFigure(latency_offset_[s], latency_mode_cfg_ >= 1 ? manner1 : manner2);
        }
      } else {
        // latency_offset_ is left alone here, so modes 0 and 1 go on with their earlier offset, or
        // stay silent if there was none.
        StoreFigure(offset_manner1_[s], o);
        StoreFigure(offset_manner2_[s], o);
      }
      KELO_LOG(kLogInfo,
               "the time offset recalulate: manner1=" << LoadFigure(offset_manner1_[s])
                                                      << ", manner2=" << LoadFigure(offset_manner2_[s]));
      return;
    }
    case 21: {
      const auto cb = user_report_cb;  // the gateway's AI report: (body, gwid, length)
      if (!cb.fn) return;
      const cJSON* body = cJSON_GetObjectItem(root.get(), "body");
      if (!cJSON_IsString(body)) {
        KELO_LOG(kLogWarning,
                 "onCustomDataFromDataChannel, kGatewayAIReport, get body failed, gwid=" << gwid << tail);
        return;
      }
      std::string decoded;
      if (!Base64Decode(body->valuestring, decoded)) return;
      // decoded is a local, so its pointer is valid only during the call. The length is passed
      // because decoded bytes may contain a NUL.
      cb.fn(cb.user_data, decoded.c_str(), slot.gwid.c_str(), static_cast<int32_t>(decoded.size()));
      return;
    }
    case 91: {
      const auto cb = report_data_cb;
      if (!cb.fn) return;
      const cJSON* body = cJSON_GetObjectItem(root.get(), "body");
      if (!cJSON_IsString(body)) {
        KELO_LOG(kLogWarning,
                 "onCustomDataFromDataChannel, kGetewayUsrReport, get body failed, gwid=" << gwid << tail);
        return;
      }
      std::string decoded;
      if (!Base64Decode(body->valuestring, decoded)) return;
      // The gwid comes before the body here, the reverse of the type 21 callback, and the
      // channel's reliability is passed along.
      cb.fn(cb.user_data, slot.gwid.c_str(), decoded.c_str(), static_cast<int32_t>(decoded.size()),
            reliable ? 1 : 0);
      return;
    }
    default:
      return;
  }
}
