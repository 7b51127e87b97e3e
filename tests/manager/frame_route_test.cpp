// A window's decoded frames along their route in both modes, from the engine's receiving stream
// (fed as the connection hands pictures over, without a network) through the adapter and the
// manager to the application's frame callback.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/RunLoop.h"
#include "engine/MediaEngine.h"
#include "manager/p2p/kelo_manager.h"
#include "manager/server/kelo_manager_server.h"
#include "remote/kelo_remote_impl_server.h"
#include "stream/P2PStream.h"
#include "stream/RemoteStream.h"

namespace {

constexpr uint32_t kSsrc = 1000;
const char kChannel[] = "track_video0";
const char kGateway[] = "gateway-of-routes";  // longer than a string keeps without allocating

struct Seen {
  static void OnFrame(void* user, const char* gwid, int32_t stream, int32_t conn_fd,
                      const unsigned char* data, int32_t w, int32_t h, int64_t) {
    auto* self = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.push_back(std::string(gwid) + " " + std::to_string(stream) + " " + std::to_string(conn_fd) +
                          " " + std::to_string(w) + "x" + std::to_string(h) + (data ? "" : " null"));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

InitConfig Config(int32_t port) {
  InitConfig config;
  config.device_id = "op-routes";
  config.rtc_server_ip = "127.0.0.1";
  config.rtc_server_port = port;
  config.max_streams = 2;
  config.disable_up_sample = 1;
  return config;
}

// Decoded I420 pictures as the connection hands them to the stream.
class Pictures {
 public:
  void Feed(strova::BaseStream& stream, int w, int h) {
    bytes_.assign(static_cast<size_t>(w) * h * 3 / 2, 0x50);
    rtc::DecodedFrame frame;
    frame.pixel_format = rtc::kPixelI420;
    frame.width = w;
    frame.height = h;
    frame.data = bytes_.data();
    stream.OnDecodedFrame(kSsrc, frame);
  }

 private:
  std::vector<uint8_t> bytes_;
};

// Server mode: the gateway taken on with stream 0 in window 1, and a receiving stream on the
// engine the server adapter made for it.
struct ServerSide {
  ServerSide() {
    EXPECT_EQ(manager->InitJson("op-routes", Config(0)), 1);
    manager->SetFrameOutput(&seen, &Seen::OnFrame, 0);
    manager->registry().SubscribeStream(kGateway, {0}, {1}, false, 2, 0);
    auto adapter = std::dynamic_pointer_cast<KeloRemoteImplServer>(manager->registry().adapter(0));
    quvix::IMediaEngine* engine = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lock(adapter->adapter_lock());
      engine = adapter->FindEngine(kGateway);
    }
    stream = std::make_shared<strova::RemoteStream>(kGateway, static_cast<strova::MediaEngine*>(engine));
    stream->setStreamConfig(strova::StreamConfig{});
    stream->addChannel(kChannel, kMediaChannelVideo);
    stream->OnTrack(rtc::TrackInfo{kChannel, kSsrc, 1, ""}, rtc::CodecInfo{});
  }
  ~ServerSide() {
    stream.reset();
    manager->Destroy();
  }
  Seen seen;
  std::shared_ptr<KeloManagerServer> manager = std::make_shared<KeloManagerServer>();
  std::shared_ptr<strova::RemoteStream> stream;
};

// Peer-to-peer mode: slot 1 bound to the gateway's stream 0 (the room server's address is a port
// nobody listens on, so nothing joins) and the slot engine's stream talking to that stream's peer.
struct PeerSide {
  PeerSide() {
    InitConfig config = Config(9);
    config.sdk_mode = "p2p";
    EXPECT_EQ(manager->InitJson("op-routes", config), 1);
    manager->SetFrameOutput(&seen, &Seen::OnFrame, 0);
    const int32_t stream_id = 0, slot = 1;
    EXPECT_EQ(manager->ConnectPeer(kGateway, "", 1, &stream_id, &slot, 0), 1);
    auto* engine = static_cast<strova::MediaEngine*>(manager->slot_engine(1));
    engine->Connect2Peer((std::string(kGateway) + "_0").c_str());
    stream = std::dynamic_pointer_cast<strova::P2PStream>(engine->getLocalStream());
    stream->OnTrack(rtc::TrackInfo{kChannel, kSsrc, 1, ""}, rtc::CodecInfo{});
    engine->getRunLoop()->invoke([] {});  // the invite and the track report run on the engine's loop
  }
  ~PeerSide() {
    stream.reset();
    manager->Destroy();
  }
  Seen seen;
  std::shared_ptr<KeloManager> manager = std::make_shared<KeloManager>();
  std::shared_ptr<strova::P2PStream> stream;
};

// Both managers share one frame tail; the one difference they keep is "disable_up_sample": with 1,
// server-mode frames reach the application at their own size, while peer-to-peer mode, which has
// no such setting, still brings every frame to the slot's first size.
TEST(FrameRoutes, WithUpSamplingOffServerFramesKeepTheirSizePeerToPeerFramesTakeTheFirstSize) {
  const std::string gw = kGateway;
  {
    SCOPED_TRACE("server mode");
    ServerSide side;
    Pictures pictures;
    pictures.Feed(*side.stream, 1280, 720);
    pictures.Feed(*side.stream, 640, 360);
    EXPECT_EQ(side.seen.Take(), (std::vector<std::string>{gw + " 0 1 1280x720", gw + " 0 1 640x360"}));
  }
  {
    SCOPED_TRACE("peer-to-peer mode");
    PeerSide side;
    ASSERT_NE(side.stream, nullptr);
    Pictures pictures;
    pictures.Feed(*side.stream, 1280, 720);
    pictures.Feed(*side.stream, 640, 360);
    EXPECT_EQ(side.seen.Take(), (std::vector<std::string>{gw + " 0 1 1280x720", gw + " 0 1 1280x720"}));
  }
}

// A frame from anyone but the stream bound to a slot is not taken for the slot's: it goes by its
// own id (here a stream no slot is bound to, so it is dropped), while the slot's own frames keep
// their route.
TEST(FrameRoutes, PeerToPeerFramesOfAnotherSenderGoByTheirOwnId) {
  PeerSide side;
  ASSERT_NE(side.stream, nullptr);
  uint8_t bytes[6] = {};
  VideoFrame frame{bytes, 2, 2, kVideoFrameI420, 0, 0, 6};
  side.manager->onRemoteVideoFrame((std::string(kGateway) + "_1").c_str(), frame, kChannel, nullptr);
  EXPECT_TRUE(side.seen.Take().empty());
  Pictures pictures;
  pictures.Feed(*side.stream, 64, 32);
  EXPECT_EQ(side.seen.Take(), (std::vector<std::string>{std::string(kGateway) + " 0 1 64x32"}));
}

}  // namespace
