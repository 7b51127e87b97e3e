// The adapter registry with both real adapters; the engines they create are real but never join.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "counting_adapter.h"
#include "line_recorder.h"
#include "manager/server/remote_impl_registry.h"

namespace {

using Ints = std::vector<int32_t>;
using Pairs = std::vector<std::pair<int32_t, int32_t>>;

// Takes its argument by value, so the caller's list keeps its order; used where a test leaves the
// order of the registry's answer open.
Pairs Sorted(Pairs p) {
  std::sort(p.begin(), p.end());
  return p;
}
Ints Sorted(Ints v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Each test gets a registry of its own, so no record carries over from one test to the next.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitConfig config;
    // The observer is an empty weak_ptr: locking it yields null, so these tests judge the registry
    // by its answers, its log lines and the calls an adapter counts.
    registry_.Init("op1", std::weak_ptr<KeloRemoteObserver>(), config);
    registry_.SetAudioEnable(true, true);
  }
  // Runs after a failed assertion too, so engines made by a test are given up before the registry
  // member is destroyed.
  void TearDown() override { registry_.DestroyAll(); }

  RemoteImplRegistry registry_;
};

TEST_F(RegistryTest, AdapterIndexOtherThanZeroOrOneMakesNoRecord) {
  // The rounds share one gateway id, so a record left behind by one refused index would show in
  // that round's queries. For -1 the result alone would not do, since GetGatewayMode also answers
  // -1 where there is no record.
  for (int32_t index : {2, -2, -1, 7}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(registry_.SubscribeStream("gw1", {1, 2}, {0, 1}, false, 2, index), -1);
    EXPECT_EQ(registry_.GetGatewayMode("gw1"), -1);
    EXPECT_EQ(registry_.GetModeName("gw1"), "unknown");
    EXPECT_TRUE(registry_.GetGatewayIds().empty());
  }
  // The third row goes back to 0, so the move is checked in both directions on the same record.
  struct Case {
    int32_t index;
    const char* mode;
  } cases[] = {{0, "server"}, {1, "server2"}, {0, "server"}};
  for (const auto& c : cases) {
    // A later connect with another index moves the gateway to that adapter.
    registry_.SubscribeStream("gw1", {1}, {0}, false, 2, c.index);
    EXPECT_EQ(registry_.GetGatewayMode("gw1"), c.index);
    EXPECT_EQ(registry_.GetModeName("gw1"), c.mode);
  }
  // The first call finds the record and may answer anything but -16, the code for a gateway
  // without one. The second shows that the first took the record away.
  EXPECT_NE(registry_.DestroyMediaEngine("gw1"), -16);
  EXPECT_EQ(registry_.DestroyMediaEngine("gw1"), -16);
  EXPECT_EQ(registry_.GetModeName("gw1"), "unknown");
  EXPECT_EQ(registry_.GetGatewayMode("gw1"), -1);
}

TEST_F(RegistryTest, OperationsWithoutARecord) {
  const uint8_t data[] = {1, 2, 3};
  RenderParam param{};
  // The calls run while this array is filled, in the order of the rows, and the loop below only
  // compares. The code for a missing record differs by method: -16 for most engine operations, -2
  // or -1 for the setters and queries, and 0 for RemoveWindow.
  struct Case {
    const char* name;
    int32_t result, expected;
  } cases[] = {
      {"RtcStart", registry_.RtcStart("gwX", {1}), -16},
      {"InternalJoin", registry_.InternalJoin("gwX", 0), -1},
      {"RtcSendMsgViaDataChannel", registry_.RtcSendMsgViaDataChannel("gwX", data, 3, true, false), -16},
      {"RtcSendMsgViaSignal", registry_.RtcSendMsgViaSignal("gwX", data, 3), -16},
      {"RtcUnSubscribeAudio", registry_.RtcUnSubscribeAudio("gwX"), -16},
      {"RtcUnsubscribeVideo", registry_.RtcUnsubscribeVideo("gwX", 1), -16},
      {"DestroyMediaEngine", registry_.DestroyMediaEngine("gwX"), -16},
      {"RtcCreateAudioChannel", registry_.RtcCreateAudioChannel("gwX", false), -16},
      {"DestroyLocalMediaChannel", registry_.DestroyLocalMediaChannel("gwX"), -16},
      {"RtcPublishAudio", registry_.RtcPublishAudio("gwX"), -16},
      {"RtcUnpublishAudio", registry_.RtcUnpublishAudio("gwX"), -16},
      {"MuteRemoteMedia", registry_.MuteRemoteMedia("gwX", true), -16},
      {"RtcSubscribeAudio", registry_.RtcSubscribeAudio("gwX"), -16},
      {"RtcSubscribeVideo", registry_.RtcSubscribeVideo("gwX", 1), -16},
      {"SetStreamPublished", registry_.SetStreamPublished("gwX", 1, 1), -2},
      {"SetFieldVersion", registry_.SetFieldVersion("gwX", 2, 3, 0, 171), -2},
      {"GetConnFd", registry_.GetConnFd("gwX", 1), -2},
      {"SetRemoteAudio", registry_.SetRemoteAudio("gwX", 1), -1},
      {"CheckFieldVersion", registry_.CheckFieldVersion("gwX"), -1},
      {"GetGatewayMode", registry_.GetGatewayMode("gwX"), -1},
      {"RtcSetRemoteRenderParam (both adapters called)", registry_.RtcSetRemoteRenderParam("gwX", 1, &param),
       2},
      {"RemoveWindow", registry_.RemoveWindow(3), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
  EXPECT_TRUE(registry_.GetStreamIds("gwX").empty());
  EXPECT_TRUE(registry_.GetWindowFds("gwX").empty());
  EXPECT_TRUE(registry_.GetGatewayStreams("gwX").empty());
  EXPECT_TRUE(registry_.GetPublishedStreamIds("gwX").empty());
  // Asked last, so it covers the setters in the table as well as the queries above.
  EXPECT_TRUE(registry_.GetGatewayIds().empty()) << "no query makes a record";
}

TEST_F(RegistryTest, StreamsAndWindowsThroughUpdatesAddsAndRemovals) {
  // The steps build on each other, and streams[i] goes to windows[i]. A window remembers one
  // stream, while several streams may name the same window. After step two window 0 holds stream
  // 2; stream 3 then names window 0 without replacing that entry. Removing window 0 therefore
  // drops stream 2 alone, and streams 1 and 3 stay, still paired with 0, while the list of windows
  // is empty.
  struct Step {
    const char* name;
    Ints streams, windows;  // a SubscribeStream when not empty, else RemoveWindow(remove)
    int32_t remove;
    Ints stream_ids;
    Pairs streams_windows;
    Ints window_fds;
  } steps[] = {
      {"streams 1,2 to windows 0,1", {1, 2}, {0, 1}, -1, {1, 2}, {{1, 0}, {2, 1}}, {0, 1}},
      {"stream 2 moves to window 0", {2}, {0}, -1, {1, 2}, {{1, 0}, {2, 0}}, {0}},
      {"new stream 3 on window 0 keeps the window's entry",
       {3},
       {0},
       -1,
       {1, 2, 3},
       {{1, 0}, {2, 0}, {3, 0}},
       {0}},
      {"unused window removed: nothing changes", {}, {}, 6, {1, 2, 3}, {{1, 0}, {2, 0}, {3, 0}}, {0}},
      {"window 0 removed", {}, {}, 0, {1, 3}, {{1, 0}, {3, 0}}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (!s.streams.empty()) {
      registry_.SubscribeStream("gw1", s.streams, s.windows, false, 2, 0);
    } else {
      EXPECT_EQ(registry_.RemoveWindow(s.remove), 0);
    }
    // Compared unsorted: the stream ids are expected in ascending order, unlike the two lists
    // below.
    EXPECT_EQ(registry_.GetStreamIds("gw1"), s.stream_ids);
    EXPECT_EQ(Sorted(registry_.GetGatewayStreams("gw1")), Sorted(s.streams_windows));
    EXPECT_EQ(Sorted(registry_.GetWindowFds("gw1")), Sorted(s.window_fds));
  }
  // The record stays, empty or not.
  EXPECT_EQ(registry_.GetGatewayMode("gw1"), 0);
  // Stream 1 still names the removed window. Stream 2 is gone from an existing record, which gives
  // -1, where an unknown gateway gives -2.
  EXPECT_EQ(registry_.GetConnFd("gw1", 1), 0);
  EXPECT_EQ(registry_.GetConnFd("gw1", 2), -1);
}

TEST_F(RegistryTest, WindowFindStreamLogsEveryMapAndFindsTheWindow) {
  LineRecorder lines;
  registry_.SubscribeStream("gw1", {1, 2}, {0, 1}, false, 2, 0);
  registry_.SubscribeStream("gw2", {5}, {4}, false, 2, 1);
  // The answer is the gateway id and the stream: window 1 was given to stream 2 of gw1. A window
  // nobody uses gives an empty id and -2.
  EXPECT_EQ(registry_.WindowFindStream(1), std::make_pair(std::string("gw1"), 2));
  EXPECT_EQ(registry_.WindowFindStream(4), std::make_pair(std::string("gw2"), 5));
  EXPECT_EQ(registry_.WindowFindStream(7), std::make_pair(std::string(), -2));
  // Three lookups, three copies of each line: a lookup logs the entries of both gateways whether
  // or not it finds its window.
  EXPECT_EQ(lines.count("windows_streams gwid=gw1, stream_id=2, window_id=1"), 3u);
  EXPECT_EQ(lines.count("streams_windows, gwid=gw2, stream_id=5, window_id=4"), 3u);
  EXPECT_EQ(lines.count("GetStreamIds, gwid=gw1, stream_id=1"), 3u);
  EXPECT_EQ(lines.count("GetWindowFds, gwid=gw2, window_id=4"), 3u);
}

TEST_F(RegistryTest, VideoIsSubscribedOnlyWhenAskedForAndPublished) {
  LineRecorder lines;
  auto counting = std::make_shared<CountingAdapter>();
  // Swapped in before the first subscription, so the gateway's calls go to the counter from the
  // start. It answers 0 to everything, so the negative results below are the registry's own.
  registry_.ReplaceAdapter(0, counting);
  registry_.SubscribeStream("gw1", {1}, {0}, false, 2, 0);
  // Stream 2 is neither asked for nor published; the answer is -2 and not -3, so the missing
  // request is what counts first.
  EXPECT_EQ(registry_.RtcSubscribeVideo("gw1", 2), -2);
  EXPECT_EQ(lines.count("RtcSubscribeVideo, gwid=gw1, stream_id=2, not listen"), 1u);
  EXPECT_EQ(registry_.RtcSubscribeVideo("gw1", 1), -3);
  EXPECT_EQ(lines.count("RtcSubscribeVideo, gwid=gw1, stream_id=1, not pub"), 1u);
  // Published before it was asked for: subscribed once the connect adds it.
  EXPECT_EQ(registry_.SetStreamPublished("gw1", 2, 1), 0);
  // The publication is kept, but the list names only streams that were also asked for.
  EXPECT_EQ(registry_.GetPublishedStreamIds("gw1"), Ints{});
  registry_.SubscribeStream("gw1", {2}, {1}, false, 2, 0);
  EXPECT_EQ(registry_.GetPublishedStreamIds("gw1"), Ints{2});
  // Adding a published stream does not subscribe its video by itself; that takes the explicit call
  // below.
  EXPECT_EQ(counting->Calls("subscribe_video"), 0);
  EXPECT_EQ(registry_.RtcSubscribeVideo("gw1", 2), 0);
  EXPECT_EQ(counting->Calls("subscribe_video"), 1);
  EXPECT_EQ(registry_.SetStreamPublished("gw1", 2, 0), 0);
  EXPECT_EQ(registry_.RtcSubscribeVideo("gw1", 2), -3);
  EXPECT_EQ(counting->Calls("subscribe_video"), 1);
}

TEST_F(RegistryTest, AudioFlagsGateTheAdapterCalls) {
  LineRecorder lines;
  auto counting = std::make_shared<CountingAdapter>();
  registry_.ReplaceAdapter(0, counting);
  registry_.SubscribeStream("gw1", {1}, {0}, false, 2, 0);
  EXPECT_EQ(registry_.RtcPublishAudio("gw1"), -2) << "no audio channel yet";
  EXPECT_EQ(registry_.RtcUnpublishAudio("gw1"), -2);
  // Without a channel, destroying answers 0 and calls nothing, whereas publishing and unpublishing
  // answer -2.
  EXPECT_EQ(registry_.DestroyLocalMediaChannel("gw1"), 0);
  EXPECT_EQ(counting->Calls("destroy_audio"), 0);
  EXPECT_EQ(registry_.RtcCreateAudioChannel("gw1", true), 0);
  EXPECT_EQ(registry_.RtcCreateAudioChannel("gw1", true), 0);
  EXPECT_EQ(counting->Calls("create_audio"), 1) << "already made: nothing called";
  EXPECT_EQ(registry_.RtcPublishAudio("gw1"), 0);
  // The line shows the flags as they were before the call: audio_pub is 0 for the publish that
  // succeeds and 1 for the repeated one that is refused.
  EXPECT_EQ(lines.count("RtcPublishAudio, gwid=gw1, audio_init=1, audio_pub=0"), 1u);
  EXPECT_EQ(registry_.RtcPublishAudio("gw1"), -2);
  EXPECT_EQ(lines.count("RtcPublishAudio, gwid=gw1, audio_init=1, audio_pub=1"), 1u);
  EXPECT_EQ(counting->Calls("publish"), 1);
  EXPECT_EQ(registry_.RtcUnpublishAudio("gw1"), 0);
  EXPECT_EQ(registry_.RtcUnpublishAudio("gw1"), -2);
  EXPECT_EQ(counting->Calls("unpublish"), 1);
  EXPECT_EQ(registry_.DestroyLocalMediaChannel("gw1"), 0);
  EXPECT_EQ(registry_.DestroyLocalMediaChannel("gw1"), 0);
  EXPECT_EQ(counting->Calls("destroy_audio"), 1);
  // The operator's mute is kept and applied again at the next audio subscription.
  registry_.MuteRemoteMedia("gw1", true);
  registry_.RtcSubscribeAudio("gw1");
  EXPECT_EQ(lines.count("RtcSubscribeAudio, gwid=gw1, audio_mute=1"), 1u);
  // One call came from MuteRemoteMedia itself, the second from the subscription.
  EXPECT_EQ(counting->Calls("mute"), 2) << "the stored mute applied again";
  registry_.MuteRemoteMedia("gw1", false);
  EXPECT_EQ(registry_.RtcSubscribeAudio("gw1"), 0);
  EXPECT_EQ(lines.count("RtcSubscribeAudio, gwid=gw1, audio_mute=0"), 1u);
  // Still 2: the adapter counts an unmute under another name, and a subscription with the mute off
  // sends no mute.
  EXPECT_EQ(counting->Calls("mute"), 2);
  EXPECT_EQ(counting->Calls("subscribe_audio"), 2);
  EXPECT_EQ(registry_.SetRemoteAudio("gw1", 1), 0);
}

TEST_F(RegistryTest, FieldVersionRanges) {
  // SetFieldVersion answers -2 without a record, so the gateway is subscribed first.
  registry_.SubscribeStream("gw1", {1}, {0}, false, 2, 0);
  // The lowest accepted build belongs to a minor and patch pair, and the rows sit on both sides of
  // it: 3.0 needs 171, 3.1 needs 13, 4.0 needs 37 and 4.1 needs 4. A newer version or a high build
  // is not enough, as 2.5.2 r999 gives 0.
  struct Case {
    int32_t major, minor, patch, build, expected;
  } cases[] = {
      {2, 3, 0, 170, 0}, {2, 3, 0, 171, 1}, {2, 3, 1, 12, 0}, {2, 3, 1, 13, 1},  {2, 4, 0, 36, 0},
      {2, 4, 0, 37, 1},  {2, 4, 1, 4, 1},   {2, 4, 1, 3, 0},  {2, 5, 2, 999, 0}, {2, 2, 9, 999, 0},
      {1, 9, 9, 999, 0}, {3, 4, 0, 37, 1},  {0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Each round overwrites the stored version, so the rows do not depend on their order.
    EXPECT_EQ(registry_.SetFieldVersion("gw1", c.major, c.minor, c.patch, c.build), 0);
    EXPECT_EQ(registry_.CheckFieldVersion("gw1"), c.expected)
        << c.major << "." << c.minor << "." << c.patch << " r" << c.build;
  }
}

}  // namespace
