// How many of the far end's tracks a stream keeps when the far end describes new ones again and
// again: its ssrcs up to the limit, the least recently used going first (an ssrc that carries
// frames stays), and the peer-to-peer stream's channels up to the limit, the rest refused; each
// with a warning line.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "IMediaObserver.h"
#include "base/RunLoop.h"
#include "engine/MediaEngine.h"
#include "host_support.h"
#include "stream/P2PStream.h"
#include "stream/RemoteStream.h"
#include "strova_api.h"
#include "wait_until.h"

namespace {

constexpr uint32_t kLimit = 256;  // tracks of the far end one stream keeps
constexpr uint32_t kDescribed = kLimit + 44;

// Received frames are used only with an observer to take them.
class Quiet : public IMediaObserver {};

void feedAudio(strova::BaseStream& stream, uint32_t ssrc) {
  std::string bytes = "opus";
  rtc::EncodedFrame frame;
  frame.kind = 0;
  frame.data = reinterpret_cast<uint8_t*>(&bytes[0]);
  frame.size = static_cast<int32_t>(bytes.size());
  frame.timestamp = 5;
  stream.OnReceivedFrame(ssrc, frame);
}

uint32_t knownSsrcs(strova::BaseStream& stream, uint32_t first, uint32_t count) {
  uint32_t known = 0;
  strova::SsrcInfo info;
  for (uint32_t ssrc = first; ssrc < first + count; ++ssrc) known += stream.ssrcInfo(ssrc, &info) ? 1 : 0;
  return known;
}

TEST(FarEndLimits, NewSsrcsTakeThePlaceOfTheLeastRecentlyUsed) {
  hosttest::LogCollector lines;
  quvix::IMediaEngine* engine = CreateStrovaEngine(false, 0);
  ASSERT_NE(engine, nullptr);
  Quiet observer;
  engine->RegisterMediaObserver(&observer, nullptr);
  auto stream = std::make_shared<strova::RemoteStream>("gw", static_cast<strova::MediaEngine*>(engine));
  stream->setStreamConfig(strova::StreamConfig{});
  stream->addChannel("track_audio0", kMediaChannelAudio);
  stream->OnTrack(rtc::TrackInfo{"track_audio0", 1000, 0, ""}, rtc::CodecInfo{});
  // The far end renegotiates again and again, each time with a new ssrc; the first one keeps
  // carrying audio meanwhile.
  for (uint32_t i = 0; i < kDescribed; ++i) {
    stream->OnTrack(rtc::TrackInfo{"track_audio0", 3000 + i, 0, ""}, rtc::CodecInfo{});
    feedAudio(*stream, 1000);
  }
  strova::SsrcInfo info;
  EXPECT_TRUE(stream->ssrcInfo(1000, &info)) << "the ssrc that carries frames went";
  EXPECT_EQ(knownSsrcs(*stream, 3000, kDescribed), kLimit - 1);
  EXPECT_FALSE(stream->ssrcInfo(3000, &info)) << "the least recently used stayed";
  EXPECT_TRUE(stream->ssrcInfo(3000 + kDescribed - 1, &info));
  EXPECT_TRUE(
      lines.waitFor("far end ssrc beyond the limit, the least recently used one forgotten, 256 kept"));
  stream.reset();
  DestroyStrovaEngine(engine);
}

TEST(FarEndLimits, PeerToPeerChannelsBeyondTheLimitAreRefused) {
  hosttest::LogCollector lines;
  auto* engine = static_cast<strova::MediaEngine*>(CreateStrovaEngineP2P(0, 0));
  ASSERT_NE(engine, nullptr);
  auto stream = std::make_shared<strova::P2PStream>("op", engine);
  stream->setStreamConfig(strova::StreamConfig{});
  for (uint32_t i = 0; i < kDescribed; ++i)
    stream->OnTrack(rtc::TrackInfo{"t" + std::to_string(i), 1000 + i, 1, ""}, rtc::CodecInfo{});
  engine->getRunLoop()->invoke([] {});  // the track reports are handled on the engine's loop
  EXPECT_TRUE(stream->hasChannel("t" + std::to_string(kLimit - 1)));
  EXPECT_FALSE(stream->hasChannel("t" + std::to_string(kLimit)));
  EXPECT_FALSE(stream->hasChannel("t" + std::to_string(kDescribed - 1)));
  EXPECT_EQ(knownSsrcs(*stream, 1000, kDescribed), kLimit) << "a refused channel's ssrc was kept";
  EXPECT_TRUE(lines.waitFor("far end channel beyond the limit, refused, 256 kept"));
  // A known channel renegotiated with new ssrcs again and again keeps the ssrc table at the limit.
  for (uint32_t i = 0; i < kDescribed; ++i)
    stream->OnTrack(rtc::TrackInfo{"t0", 5000 + i, 1, ""}, rtc::CodecInfo{});
  engine->getRunLoop()->invoke([] {});
  EXPECT_EQ(knownSsrcs(*stream, 1000, kDescribed) + knownSsrcs(*stream, 5000, kDescribed), kLimit);
  strova::SsrcInfo info;
  EXPECT_TRUE(stream->ssrcInfo(5000 + kDescribed - 1, &info));
  stream.reset();
  DestroyStrovaEngine(engine);
}

}  // namespace
