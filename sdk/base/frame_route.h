#pragma once
// The way a window's frames take from the engine to the application, fixed when the window
// subscribes: the gateway, its stream and the window (slot). A route is made once per binding and
// shared by whoever hands a frame on (the adapter, the manager, the tasks a frame posts), so no id
// is copied, parsed or looked up per frame.
//
//   Server mode: RemoteImplRegistry keeps one GatewayRoutes per gateway record, current with its
//   windows; the gateway's adapter holds it and picks a frame's route by the stream id its channel
//   names. Peer-to-peer mode: KeloManager keeps one route per slot, bound by ConnectPeer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

struct FrameRoute {
  FrameRoute(std::string gateway, int32_t stream, int32_t window, std::string from)
      : gwid(std::move(gateway)), stream_id(stream), conn_fd(window), sender(std::move(from)) {}

  const std::string gwid;
  const int32_t stream_id;
  const int32_t conn_fd;
  // The user id the engine names the frames' sender by: the gateway id in server mode, the gateway
  // stream's peer id (gwid + "_" + stream id) in peer-to-peer mode.
  const std::string sender;
  // Server mode: true once a frame on this route has marked its stream published in the registry;
  // the registry sets and clears it under its lock (a withdrawal clears it, so the next frame marks
  // the stream again).
  mutable std::atomic<bool> published{false};
};

using FrameRoutePtr = std::shared_ptr<const FrameRoute>;

// One route slot read and written from different threads without a lock of the callers.
inline FrameRoutePtr LoadRoute(const FrameRoutePtr& slot) { return std::atomic_load(&slot); }
inline void StoreRoute(FrameRoutePtr& slot, FrameRoutePtr route) {
  std::atomic_store(&slot, std::move(route));
}

// The routes of one gateway's streams in server mode, by the stream id a channel id names (its last
// digit: 0-9). Written by the registry, read for every frame by the gateway's adapter.
class GatewayRoutes {
 public:
  static constexpr int32_t kStreams = 10;

  // The route of a stream id, or null (no window, or an id no channel names).
  FrameRoutePtr Find(int32_t stream_id) const {
    return stream_id >= 0 && stream_id < kStreams ? LoadRoute(routes_[stream_id]) : nullptr;
  }
  void Set(int32_t stream_id, FrameRoutePtr route) {
    if (stream_id >= 0 && stream_id < kStreams) StoreRoute(routes_[stream_id], std::move(route));
  }
  void Clear() {
    for (FrameRoutePtr& route : routes_) StoreRoute(route, nullptr);
  }

 private:
  FrameRoutePtr routes_[kStreams];
};
