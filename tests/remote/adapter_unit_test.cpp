// The adapters without a room: channel-id rules, answers without engines, the Lumo engines and
// their publish rule, and every callback driven as an engine would call it, on real (unjoined)
// strova engines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock_helpers.h"
#include "engine_log.h"
#include "log_capture.h"
#include "log_site_clock.h"
#include "manager/server/remote_impl_registry.h"
#include "recording_observer.h"
#include "remote/kelo_remote_impl_lumo.h"
#include "remote/kelo_remote_impl_server.h"

namespace {

using remotetest::RecordingObserver;
using Strings = std::vector<std::string>;
// The literal lies above the int32_t range, so the cast turns it into the negative number
// -67108863. The table below expects it from the Lumo adapter for both kinds of custom data, where
// other calls without an engine give -1 or 0.
constexpr int32_t kNoEngine = static_cast<int32_t>(0xfc000001);

// A single character is read, so ids survive the trip through a channel name from 0 to 9:
// VideoChannelId(12) gives "track_video12", which reads back as stream 2. Tests further down count
// on this when they feed "track_video12".
TEST(AdapterRules, StreamIdIsTheLastCharacterOfTheChannelId) {
  struct Case {
    const char* channel;
    int32_t stream;
  };
  // A last character that is no digit gives 0, so "track_audio0" and "dummy-audio" look like
  // stream 0 and the id alone cannot tell audio from video. -1 is kept for an empty or null
  // channel, which has no last character.
  const std::vector<Case> cases = {{"track_video3", 3},
                                   {"track_video12", 2},
                                   {"track_video0", 0},
                                   {"track_audio0", 0},
                                   {"track_videoX", 0},
                                   {"dummy-audio", 0},
                                   {"", -1},
                                   {nullptr, -1}};
  for (const Case& c : cases)
    EXPECT_EQ(StreamIdOfChannel(c.channel), c.stream) << (c.channel ? c.channel : "null");
  EXPECT_EQ(VideoChannelId(12), "track_video12");
  EXPECT_EQ(VideoChannelId(0), "track_video0");
}

// Both adapters under the same operator "op1" and one shared observer, so reports of the two land
// in a single list in the order of the calls. No config is set here and no engine exists until a
// test creates one.
struct Adapters {
  Adapters() {
    for (KeloRemoteInterface* a :
         {static_cast<KeloRemoteInterface*>(&server), static_cast<KeloRemoteInterface*>(&lumo)}) {
      a->SetUserId("op1");
      a->SetObserver(observer);
      a->SetAudioEnable(true, true);
    }
  }
  // The engines have to be released by hand: an adapter that is merely destroyed leaves its
  // engines alive, and they would still be there for the tests that follow.
  ~Adapters() {
    server.rtcDestroyAll();
    lumo.rtcDestroyAll();
  }
  // Declared before the adapters, so it exists before they do and outlives them. This pointer is
  // the sole owner: resetting it destroys the observer even while the adapters live on, which
  // NoObserverCallOnceTheManagerIsGoneWhileTheAdaptersWorkOn needs.
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  KeloRemoteImplServer server;
  KeloRemoteImplLumo lumo;
};

TEST(AdapterRules, WithoutEnginesEveryOperationGivesItsFixedAnswer) {
  Adapters a;
  std::vector<uint8_t> data = {'h', 'i', 0};
  struct Case {
    const char* name;
    std::function<int32_t(KeloRemoteInterface&)> call;
    int32_t server;
    int32_t lumo;
  };
  // The two numbers are the server adapter's answer, then the Lumo adapter's. They differ for
  // custom data alone: via signal 0 against kNoEngine, via data channel -1 against kNoEngine.
  // Muting and destroying a gateway that is not there count as done and give 0.
  const std::vector<Case> cases = {
      {"mute", [](KeloRemoteInterface& r) { return r.rtcMuteRemoteAudio("gw", true); }, 0, 0},
      {"signal data",
       [&](KeloRemoteInterface& r) { return r.rtcSendCustomDataViaSignal("gw", data.data(), 3); }, 0,
       kNoEngine},
      {"channel data",
       [&](KeloRemoteInterface& r) {
         return r.rtcSendCustomDataViaDataChannel("gw", data.data(), 3, true, true);
       },
       -1, kNoEngine},
      {"subscribe video", [](KeloRemoteInterface& r) { return r.rtcSubscribeVideo("gw", 3); }, -1, -1},
      {"unsubscribe video", [](KeloRemoteInterface& r) { return r.rtcUnsubscribeVideo("gw", 3); }, -1, -1},
      {"subscribe audio", [](KeloRemoteInterface& r) { return r.rtcSubscribeAudio("gw"); }, -1, -1},
      {"unsubscribe audio", [](KeloRemoteInterface& r) { return r.rtcUnSubscribeAudio("gw"); }, -1, -1},
      {"publish audio", [](KeloRemoteInterface& r) { return r.rtcPublishAudio("gw"); }, -1, -1},
      {"unpublish audio", [](KeloRemoteInterface& r) { return r.rtcUnpublishAudio("gw"); }, -1, -1},
      {"create audio channel", [](KeloRemoteInterface& r) { return r.rtcCreateAudioChannel("gw", false); },
       -1, -1},
      {"destroy audio channel", [](KeloRemoteInterface& r) { return r.rtcDestroyAudioChannel("gw"); }, -1,
       -1},
      {"destroy engine", [](KeloRemoteInterface& r) { return r.rtcDestroyMediaEngine("gw"); }, 0, 0},
  };
  // Opened after the adapters were built, so their constructor lines stay out, and kept open to
  // the end, so the checks below cover the calls of the table as well as the operations without
  // result.
  ScopedProcessLogCapture log;
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(a.server), c.server) << "server " << c.name;
    EXPECT_EQ(c.call(a.lumo), c.lumo) << "lumo " << c.name;
  }
  // Operations without result call nothing and write nothing.
  RenderParam param{};
  AudioFrame frame{};
  for (KeloRemoteInterface* r :
       {static_cast<KeloRemoteInterface*>(&a.server), static_cast<KeloRemoteInterface*>(&a.lumo)}) {
    r->rtcStartRemotePreview("gw", 1, nullptr);
    r->rtcSetRemoteRenderParam("gw", 1, &param);
    r->rtcSendExternalAudio("gw", frame);
    r->rtcUseExternalDecoder(true);
  }
  EXPECT_TRUE(log.Matching("rtc").empty());
  EXPECT_TRUE(log.Matching("internalPublishAudio").empty());
  // This has to come before the two rtcStart calls, because a start reports resetConfig even when
  // the gateway has no engine.
  EXPECT_TRUE(a.observer->Lines().empty());

  // Lookups of what is not there.
  {
    std::lock_guard<std::recursive_mutex> lock(a.server.adapter_lock());
    // 2 is what a gateway without an engine gives, so a test that must prove a mode was stored has
    // to create its engine with another value, such as the 3 in ServerEngines.
    EXPECT_EQ(a.server.GetReceiveMode("gw"), 2);
    EXPECT_EQ(a.server.GetEngineUserId("gw"), "");
    EXPECT_EQ(a.server.FindEngine("gw"), nullptr);
  }
  // Its address plays an engine pointer that the adapter did not hand out. Behind it lies an int,
  // so a lookup may compare the pointer but must not read an engine through it.
  int unknown = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(a.lumo.adapter_lock());
    const auto info = a.lumo.GetEngineInfo(&unknown);
    EXPECT_EQ(info.stream, -1);
    EXPECT_EQ(info.key, "");
    EXPECT_FALSE(info.audio);
    EXPECT_FALSE(a.lumo.IsKnownEngine(&unknown));
    EXPECT_FALSE(a.lumo.IsKnownEngine(nullptr));
  }
  EXPECT_EQ(a.lumo.engine_info_count(), 0u);

  // Starting a gateway without engines: one refused join per room tried.
  EXPECT_EQ(a.server.rtcStart("gw", {0, 1}), 0);
  // A start answers 0 although its joins are refused; the failure shows in the log lines alone.
  // The server adapter tries one room however many streams are named, while the Lumo adapter tries
  // five here.
  EXPECT_EQ(a.lumo.rtcStart("gw", {0, 1}), 0);
  EXPECT_EQ(log.Matching("KeloRemoteImplServer::internalJoin, gwid=gw engine not exist").size(), 1u);
  // Four under the gateway's name: streams 0 and 1, audio-down (100) and data (200). The fifth,
  // audio-up (101), is kept under the operator's id, so its line names op1 instead of gw.
  EXPECT_EQ(log.Matching("KeloRemoteImplLumo::internalJoin, gwid=gw engine not exist").size(), 4u);
  EXPECT_EQ(log.Matching("KeloRemoteImplLumo::internalJoin, gwid=op1 engine not exist").size(), 1u);
  EXPECT_EQ(a.observer->Lines("resetConfig"), (Strings{"resetConfig gw", "resetConfig gw"}));
}

TEST(AdapterRules, ConstructorsWriteTheirUpdateModeLines) {
  // The capture must be open before the constructors run. The two blocks fix the order of the
  // lines, which the indexes 0 and 1 below rely on.
  ScopedProcessLogCapture log;
  { KeloRemoteImplServer server; }
  { KeloRemoteImplLumo lumo; }
  ASSERT_EQ(log.Matching("set pc update mode").size(), 2u);
  EXPECT_EQ(log.Matching("set pc update mode")[0].text,
            "Module[kelo] : KeloRemoteImplServer set pc update mode 0");
  EXPECT_EQ(log.Matching("set pc update mode")[1].text,
            "Module[kelo] : KeloRemoteImplLumo set pc update mode 1");
}

TEST(LumoEngines, StreamAudioAndDataEnginesWithTheSharedAudioUpEngine) {
  Adapters a;
  ScopedProcessLogCapture log;
  ASSERT_EQ(a.lumo.rtcCreateMediaEngine("gwA", {0}, false, 3), 0);
  ASSERT_EQ(a.lumo.rtcCreateMediaEngine("gwA", {0, 1}, false, 3), 0);  // only stream 1 is new
  ASSERT_EQ(a.lumo.rtcCreateMediaEngine("gwB", {2}, false, 2), 0);
  Strings created;
  for (const auto& line : log.Matching("create engine, ")) created.push_back(line.text);
  // The order is that of creation: a new stream's engine first, then audio-up, audio-down and data
  // if they are missing. Stream and data rooms add their number to the gateway id, audio-down uses
  // the bare gateway id and audio-up the operator's id. The second create adds one line and gwB
  // adds three, since audio-up exists by then.
  EXPECT_EQ(created, (Strings{
                         "Module[kelo] : create engine, gwid=gwA, stream_id=0, roomId=gwA-0, userId=op1",
                         "Module[kelo] : create engine, gwid=op1, stream_id=101, roomId=op1, userId=op1",
                         "Module[kelo] : create engine, gwid=gwA, stream_id=100, roomId=gwA, userId=op1",
                         "Module[kelo] : create engine, gwid=gwA, stream_id=200, roomId=gwA-200, userId=op1",
                         "Module[kelo] : create engine, gwid=gwA, stream_id=1, roomId=gwA-1, userId=op1",
                         "Module[kelo] : create engine, gwid=gwB, stream_id=2, roomId=gwB-2, userId=op1",
                         "Module[kelo] : create engine, gwid=gwB, stream_id=100, roomId=gwB, userId=op1",
                         "Module[kelo] : create engine, gwid=gwB, stream_id=200, roomId=gwB-200, userId=op1",
                     }));
  // Five engines for gwA (0, 1, 100, 200 and the shared 101) and three for gwB (2, 100, 200).
  EXPECT_EQ(a.lumo.engine_info_count(), 8u);
  {
    std::lock_guard<std::recursive_mutex> lock(a.lumo.adapter_lock());
    auto up = a.lumo.AudioUpEngine();
    ASSERT_TRUE(up);
    // Callbacks bring just an engine pointer, and this lookup turns it back into key and stream.
    // For audio-up the key is the operator's id, so code that takes the key for a gateway id must
    // treat stream 101 apart.
    const auto info = a.lumo.GetEngineInfo(up.get());
    EXPECT_EQ(info.stream, 101);
    EXPECT_EQ(info.key, "op1");
    EXPECT_TRUE(info.audio);
    // The 3 is the fourth argument of the create call that made this engine.
    EXPECT_EQ(a.lumo.FindEngine("gwA", 1)->connect_mode, 3);
    EXPECT_FALSE(a.lumo.GetEngineInfo(a.lumo.FindEngine("gwA", 200).get()).audio);
  }
  // The local audio channel lives on the audio-up engine, whatever gateway names it: the engine
  // answers (it has no local stream before its room), where no engine would give -1.
  EXPECT_NE(a.lumo.rtcCreateAudioChannel("anything", false), -1);
  EXPECT_EQ(a.lumo.rtcPublishAudio("gwA"), -2);  // the engine is not in its room
  EXPECT_EQ(a.lumo.rtcDestroyMediaEngine("gwA"), 0);
  // gwA's 0, 1, 100 and 200 are gone. Audio-up stays along with gwB's three engines, because gwB
  // still sends the operator's audio through it.
  EXPECT_EQ(a.lumo.engine_info_count(), 4u);
  {
    std::lock_guard<std::recursive_mutex> lock(a.lumo.adapter_lock());
    EXPECT_TRUE(a.lumo.AudioUpEngine());
    EXPECT_FALSE(a.lumo.HasEngine("gwA", 0));
  }
  // The set records which gateway asked for the operator's audio, not whether the engine managed
  // to publish it. gwA was entered although Publish gave -2, and it stays through the gateway's
  // destruction and, further down, through rtcDestroyAll.
  EXPECT_EQ(a.lumo.audio_publish_set(), (std::set<std::string>{"gwA"}));
  a.lumo.rtcDestroyAll();
  EXPECT_EQ(a.lumo.engine_info_count(), 0u);
  {
    std::lock_guard<std::recursive_mutex> lock(a.lumo.adapter_lock());
    EXPECT_FALSE(a.lumo.AudioUpEngine());
  }
  EXPECT_EQ(a.lumo.audio_publish_set(), (std::set<std::string>{"gwA"}));
  // A single rtcDestroyAll writes two lines with this text. The second call, in the destructor of
  // Adapters, comes after the capture has closed, because the capture was declared later and goes
  // first.
  EXPECT_EQ(log.Matching("rtcDestroyAll, release all engine").size(), 2u);
}

TEST(LumoEngines, PublishRuleSharesTheOperatorsAudioBetweenGateways) {
  Adapters a;
  ScopedProcessLogCapture log;
  a.lumo.rtcCreateMediaEngine("gwA", {0}, false, 2);
  a.lumo.rtcCreateMediaEngine("gwB", {0}, false, 2);
  // Unjoined, the engine answers Publish with -2 and Unpublish with 0: the rule shows which call
  // reached it.
  EXPECT_EQ(a.lumo.rtcPublishAudio("gwA"), -2);
  // gwA already holds the operator's audio, so gwB's request is answered 1 without reaching the
  // engine, and gwB is not entered in the set. It would have to ask again once gwA has let go, as
  // it does at the end.
  EXPECT_EQ(a.lumo.rtcPublishAudio("gwB"), 1);
  EXPECT_EQ(a.lumo.audio_publish_set(), (std::set<std::string>{"gwA"}));
  // Unpublishing by a gateway that is not in the set is answered 1 and changes nothing; otherwise
  // gwB could silence the audio gwA is using.
  EXPECT_EQ(a.lumo.rtcUnpublishAudio("gwB"), 1);
  EXPECT_EQ(a.lumo.audio_publish_set(), (std::set<std::string>{"gwA"}));
  EXPECT_EQ(log.Matching("internalPublishAudio, ctrl=op1, ret=-2").size(), 1u);
  EXPECT_TRUE(log.Matching("rtcUnpublishAudio").empty());
  // gwA is in the set, so this call gets through: the engine answers 0, the set becomes empty and
  // the audio is free for another gateway. Repeating it finds no entry and gives 1.
  EXPECT_EQ(a.lumo.rtcUnpublishAudio("gwA"), 0);
  EXPECT_TRUE(a.lumo.audio_publish_set().empty());
  EXPECT_EQ(log.Matching("rtcUnpublishAudio, gwid=gwA, ret=0").size(), 1u);
  EXPECT_EQ(a.lumo.rtcUnpublishAudio("gwA"), 1);
  EXPECT_EQ(a.lumo.rtcPublishAudio("gwB"), -2);
  EXPECT_EQ(a.lumo.audio_publish_set(), (std::set<std::string>{"gwB"}));
  // Two lines for three publish calls: gwA's first and gwB's last reached the engine, while gwB's
  // early one was turned away before it.
  EXPECT_EQ(log.Matching("internalPublishAudio, ctrl=op1, ret=-2").size(), 2u);
}

TEST(ServerEngines, OneEnginePerGatewayKeptAcrossASecondCreate) {
  Adapters a;
  a.server.SetConfig(InitConfig());
  ASSERT_EQ(a.server.rtcCreateMediaEngine("gw", {0, 1}, false, 3), 0);
  quvix::IMediaEngine* first = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(a.server.adapter_lock());
    first = a.server.FindEngine("gw");
    EXPECT_EQ(a.server.GetReceiveMode("gw"), 3);
    EXPECT_EQ(a.server.GetEngineUserId("gw"), "op1");
  }
  // Streams, the flag and the mode all differ from the first create, yet the call gives 0 and the
  // engine keeps its mode 3. To change the mode this way, the gateway's engine would have to be
  // destroyed first.
  ASSERT_EQ(a.server.rtcCreateMediaEngine("gw", {2}, true, 1), 0);
  // Held to the end of the test. It is declared after the adapters, so it is released before their
  // destructor destroys the engines.
  std::lock_guard<std::recursive_mutex> lock(a.server.adapter_lock());
  EXPECT_EQ(a.server.FindEngine("gw"), first);
  EXPECT_EQ(a.server.GetReceiveMode("gw"), 3);
}

// ---- Callbacks, as the engine raises them. ----

RTCTrackStats Entry(const char* user, const char* track, bool send) {
  // The braces clear the fields that are not set below. The strings given must outlive the entry
  // wherever it keeps just their pointers; the callers pass literals, and null for a missing
  // track.
  RTCTrackStats e{};
  e.streamUserId = user;
  e.userId = user;
  e.trackId = track;
  e.isSend = send;
  return e;
}

// A decoded frame or an encoded packet of a stream with a window goes on along that window's
// route, which the registry fixed when the window subscribed and keeps current with the windows;
// anything else goes on by ids as before: another sender on the gateway's engine, a channel that
// names a stream without a window (stream 12's channel names 2), a call without the engine's user
// data. Both adapters, each with its own engines.
TEST(FrameRoutes, AdaptersHandFramesOfWindowsOnAlongTheirRoutes) {
  uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  // A 2x2 picture in I420 takes 4 bytes of luma and 1 for each of the two chroma planes, which
  // makes the 6 bytes of the buffer.
  const VideoFrame frame{bytes, 2, 2, kVideoFrameI420, 5, 0, 6};
  const MediaPacket packet{bytes, 6, true, 777, 0, kCodecH264, 777};
  for (int32_t index : {0, 1}) {
    SCOPED_TRACE(index == 0 ? "server adapter" : "Lumo adapter");
    auto observer = std::make_shared<RecordingObserver>();
    // Built anew for each adapter, so windows and routes of the first pass cannot show up in the
    // second.
    RemoteImplRegistry registry;
    registry.Init("op1", observer, InitConfig());
    // Streams and windows pair up by position: 0 goes to window 2, 1 to window 3 and 12 to window
    // 4. The last argument picks the adapter.
    ASSERT_EQ(registry.SubscribeStream("gw", {0, 1, 12}, {2, 3, 4}, false, 2, index), 0);
    // The registry hands out the adapter by its control interface, and the callbacks sit in
    // another base, so this is a cast across the class that gives null if the adapter is no media
    // observer. The raw pointer is good while the registry keeps the adapter.
    auto* engine_observer = dynamic_cast<IMediaObserver*>(registry.adapter(index).get());
    ASSERT_NE(engine_observer, nullptr);
    // The user data each engine of the gateway reports with: its wrap.
    auto user_data = [&](int32_t stream) -> void* {
      // The server adapter has one wrap per gateway, so the stream does not matter there; the Lumo
      // adapter has one per stream. The const_cast is needed because FindWrap returns a pointer to
      // const while the callbacks take a plain void*.
      if (index == 0) {
        auto server = std::dynamic_pointer_cast<KeloRemoteImplServer>(registry.adapter(0));
        std::lock_guard<std::recursive_mutex> lock(server->adapter_lock());
        return const_cast<KeloRemoteImplServer::EngineWrap*>(server->FindWrap("gw"));
      }
      auto lumo = std::dynamic_pointer_cast<KeloRemoteImplLumo>(registry.adapter(1));
      std::lock_guard<std::recursive_mutex> lock(lumo->adapter_lock());
      return lumo->FindEngine("gw", stream).get();
    };
    // Raises one decoded frame and one encoded packet after clearing the observer, so the result
    // is exactly what these two calls made the adapter report. Both reports come before the
    // callbacks return, so nothing has to be waited for.
    auto feed = [&](const char* user, const char* channel, void* ud) {
      observer->Clear();
      engine_observer->onRemoteVideoFrame(user, frame, channel, ud);
      engine_observer->onRemoteEncodedVideo(user, packet, channel, kMediaChannelVideo, ud);
      return observer->Lines();
    };
    ASSERT_NE(user_data(0), nullptr);
    // In a routed line the numbers are the stream and then the window: stream 0 to window 2. Lines
    // without "routed" carry no window.
    EXPECT_EQ(feed("gw", "track_video0", user_data(0)),
              (Strings{"routedFrame gw 0 2 2x2", "routedPacket gw 0 2"}));
    EXPECT_EQ(feed("gw", "track_video1", user_data(1)),
              (Strings{"routedFrame gw 1 3 2x2", "routedPacket gw 1 3"}));
    // Window 4 belongs to stream 12, but the channel reads as stream 2, which has no window. The
    // engine's own user data does not help: the stream taken from the channel name decides.
    EXPECT_EQ(feed("gw", "track_video2", user_data(12)),
              (Strings{"videoFrame gw 2 2x2", "encodedVideo gw 2"}));
    EXPECT_EQ(feed("other", "track_video0", user_data(0)),
              (Strings{"videoFrame other 0 2x2", "encodedVideo other 0"}));
    EXPECT_EQ(feed("gw", "track_video0", nullptr), (Strings{"videoFrame gw 0 2x2", "encodedVideo gw 0"}));
    // The window of stream 1 moves to window 5; window 2 goes: the routes follow.
    ASSERT_EQ(registry.SubscribeStream("gw", {1}, {5}, false, 2, index), 0);
    EXPECT_EQ(feed("gw", "track_video1", user_data(1)),
              (Strings{"routedFrame gw 1 5 2x2", "routedPacket gw 1 5"}));
    // Losing the window does not stop the stream: with the same user data its frames still reach
    // the observer, now by ids.
    registry.RemoveWindow(2);
    EXPECT_EQ(feed("gw", "track_video0", user_data(0)),
              (Strings{"videoFrame gw 0 2x2", "encodedVideo gw 0"}));
    // Releases the engines while the observer of this pass still exists; dropping the registry's
    // adapters alone would leave them running.
    registry.DestroyAll();
  }
}

// Calls the adapters' callbacks directly on the test's thread, with engines that are in no room.
// The server adapter gets one engine and the Lumo adapter four (stream 3, audio-up, audio-down,
// data). Their pointers are kept as the user data that tells a callback which engine is speaking.
class Callbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.server.rtcCreateMediaEngine("gw", {0}, false, 3);
    a_.lumo.rtcCreateMediaEngine("gw", {3}, false, 3);
    std::lock_guard<std::recursive_mutex> lock(a_.lumo.adapter_lock());
    server_wrap_ = const_cast<KeloRemoteImplServer::EngineWrap*>(a_.server.FindWrap("gw"));
    stream3_ = a_.lumo.FindEngine("gw", 3).get();
    up_ = a_.lumo.FindEngine("op1", 101).get();
    down_ = a_.lumo.FindEngine("gw", 100).get();
    data_ = a_.lumo.FindEngine("gw", 200).get();
  }
  Strings Lines() { return a_.observer->Lines(); }

  Adapters a_;
  // Borrowed pointers, valid until a test or the destructor of Adapters destroys the engines
  // behind them.
  void* server_wrap_ = nullptr;
  void* stream3_ = nullptr;
  void* up_ = nullptr;
  void* down_ = nullptr;
  void* data_ = nullptr;
  // Its address serves as user data of an engine that neither adapter knows.
  int stranger_ = 0;
};

TEST_F(Callbacks, ChannelsArriveAndLeaveInGatewayTerms) {
  ScopedProcessLogCapture log;
  for (IMediaObserver* o :
       {static_cast<IMediaObserver*>(&a_.server), static_cast<IMediaObserver*>(&a_.lumo)}) {
    o->onRemoteMediaChannelAdded("gw", "track_video3", kMediaChannelVideo, nullptr);
    o->onRemoteMediaChannelAdded("gw", "track_video12", kMediaChannelScreen, nullptr);
    // The gateway id is taken from the callback as it comes: no engine is looked up before the
    // report, so a gateway without engines and null user data are reported too.
    o->onRemoteMediaChannelAdded("unknown-gw", "track_video1", kMediaChannelVideo, nullptr);
    // An empty channel gives stream -1 and is not reported, which is why seven calls leave six
    // lines.
    o->onRemoteMediaChannelAdded("gw", "", kMediaChannelVideo, nullptr);
    o->onRemoteMediaChannelAdded("gw", "track_audio0", kMediaChannelAudio, nullptr);
    o->onRemoteMediaChannelRemoved("gw", "track_video3", kMediaChannelVideo, nullptr);
    o->onRemoteMediaChannelRemoved("gw", "track_audio0", kMediaChannelAudio, nullptr);
  }
  const Strings each = {"videoAdded gw 3", "videoAdded gw 2",   "videoAdded unknown-gw 1",
                        "audioAdded gw",   "videoRemoved gw 3", "audioRemoved gw"};
  // The loop runs through all calls of the server adapter before the Lumo adapter starts, so the
  // six lines come twice in a row rather than interleaved.
  Strings both = each;
  both.insert(both.end(), each.begin(), each.end());
  EXPECT_EQ(Lines(), both);
  EXPECT_EQ(
      log.Matching("onRemoteMediaChannelAdded, gwid=gw, type=2, userId=gw, channelId=track_video3").size(),
      2u);

  // The data marker: the server adapter hears audio; the Lumo adapter subscribes its data engine.
  a_.observer->Clear();
  a_.server.onRemoteMediaChannelAdded("gw", "dummy-audio", kMediaChannelAudio, nullptr);
  a_.lumo.onRemoteMediaChannelAdded("gw", "dummy-audio", kMediaChannelAudio, nullptr);
  EXPECT_EQ(Lines(), (Strings{"audioAdded gw"}));
  EXPECT_EQ(log.Matching("onDataChannelReadyToConnect, gwid=gw").size(), 1u);
  // Unjoined, the data engine refuses the subscription with -2.
  EXPECT_EQ(
      log.Matching("onDataChannelReadyToConnect, subscribe gwid=gw, channel=dummy-audio, ret=-2").size(), 1u);

  // First packets only log; the Lumo audio line runs its channel on without "=".
  a_.server.onRemoteMediaChannelFirstPacket("gw", "track_video3", kMediaChannelVideo, nullptr);
  a_.lumo.onRemoteMediaChannelFirstPacket("gw", "track_audio0", kMediaChannelAudio, nullptr);
  EXPECT_EQ(log.Matching("first video packet, gwid=gw, stream_id=3").size(), 1u);
  EXPECT_EQ(log.Matching("first audio packet, gwid=gw, channeltrack_audio0").size(), 1u);
  // The observer was not cleared since the marker, so this unchanged single line proves that first
  // packets are not reported.
  EXPECT_EQ(Lines(), (Strings{"audioAdded gw"}));
}

// A video channel asks its engine for the wrapper's receive mode before the observer hears of the
// channel: while the report is held, the engine carries out the request made before it.
TEST_F(Callbacks, VideoChannelSetsTheReceiveModeBeforeItIsReported) {
  remotetest::EngineLog engine_log;
  // The engine is in no room and so has no such stream. Its complaint is used as proof that the
  // request arrived, and the 3 in it is the mode the fixture created the engines with.
  const std::string mode_set = "SetReceiveMode failed, can't find stream, userId=gw, mode=3";
  std::vector<bool> mode_set_at_report;
  // Runs inside the report and holds it up until the engine has written its line. The first report
  // waits for one line and the second for two, one per adapter. Were the channel reported before
  // the mode is requested, the wait would run out and false would be stored.
  a_.observer->on_report = [&] {
    mode_set_at_report.push_back(engine_log.Wait(mode_set, mode_set_at_report.size() + 1));
  };
  for (IMediaObserver* o :
       {static_cast<IMediaObserver*>(&a_.server), static_cast<IMediaObserver*>(&a_.lumo)}) {
    o->onRemoteMediaChannelAdded("gw", "track_video3", kMediaChannelVideo, nullptr);
  }
  // The hook refers to locals of this test, while the observer lives on in the fixture and may be
  // called during teardown.
  a_.observer->on_report = nullptr;
  EXPECT_EQ(Lines(), (Strings{"videoAdded gw 3", "videoAdded gw 3"}));
  EXPECT_EQ(mode_set_at_report, (std::vector<bool>{true, true}));
  EXPECT_EQ(engine_log.Lines(mode_set).size(), 2u);
}

TEST_F(Callbacks, JoinsLeavesAndRetries) {
  ScopedProcessLogCapture log;
  testsupport::ScopedUnlimitedLogSites unlimited;  // every join's line, not how often a room sends them
  // Own joins that fail ask for a retry in 3000 ms.
  a_.server.onJoined("op1", false, server_wrap_);
  a_.lumo.onJoined("op1", false, stream3_);
  a_.lumo.onJoined("op1", false, data_);
  a_.server.onJoined("op1", false, &stranger_);
  a_.lumo.onJoined("op1", false, &stranger_);
  // Three retries for five failures: a retry names a gateway and a stream, which an unknown engine
  // cannot give. The server adapter puts 0 for the stream, the Lumo adapter its engine's number,
  // so data appears as 200.
  EXPECT_EQ(a_.observer->Lines("rejoin"),
            (Strings{"rejoin gw 0 3000", "rejoin gw 3 3000", "rejoin gw 200 3000"}));
  // The event needs no known engine, so the two failures with the stranger's pointer count as
  // well.
  EXPECT_EQ(a_.observer->Lines("event 16"), Strings(5, "event 16 bSuccess:0"));

  // A successful own join publishes the operator's audio only in the audio-up room.
  a_.lumo.onJoined("op1", true, stream3_);
  a_.lumo.onJoined("op1", true, down_);
  EXPECT_TRUE(log.Matching("internalPublishAudio").empty());
  a_.lumo.onJoined("op1", true, up_);
  // No gateway has called rtcPublishAudio in this test; the join of the audio-up room triggers the
  // publish by itself.
  EXPECT_EQ(log.Matching("internalPublishAudio, ctrl=op1, ret=").size(), 1u);

  // The gateway's joins, in any room.
  a_.observer->Clear();
  // A user id other than the operator's makes it the gateway's join. No engine is needed to report
  // it, and signalJoin comes even with bSuccess 0, so a receiver has to look at the event to learn
  // the outcome.
  a_.server.onJoined("gw", true, server_wrap_);
  a_.lumo.onJoined("gw", true, down_);
  a_.lumo.onJoined("gw", false, &stranger_);
  EXPECT_EQ(Lines(),
            (Strings{"signalJoin gw", "event 16 userId:gw,bSuccess:1", "signalJoin gw",
                     "event 16 userId:gw,bSuccess:1", "signalJoin gw", "event 16 userId:gw,bSuccess:0"}));
  const auto joins = a_.observer->Events(16);
  // The join event leaves its gateway and stream fields unset and names the user in its text
  // alone.
  EXPECT_EQ(joins[0].Gwid, "");
  EXPECT_EQ(joins[0].streamId, -1);
  EXPECT_EQ(joins[0].EventLevel, 1);
  EXPECT_NEAR(static_cast<double>(joins[0].Time),
              static_cast<double>(KeloManagerInterface::GetSystemTimeMs()), 2000);
  EXPECT_EQ(log.Matching("Module[Connect] : onJoined, userId= gw, bSuccess=1").size(), 2u);

  // Leaves: the event first; audio rooms only log.
  a_.observer->Clear();
  a_.server.onUserLeaved("gw", server_wrap_);
  // The operator's own leave gives an event without a user and no userLeaved, so it is not
  // mistaken for the gateway going away.
  a_.server.onUserLeaved("op1", server_wrap_);
  a_.lumo.onUserLeaved("gw", stream3_);
  a_.lumo.onUserLeaved("gw", down_);
  a_.lumo.onUserLeaved("gw", up_);
  a_.lumo.onUserLeaved("gw", &stranger_);
  // Eight lines from six leaves: each gives event 17, but userLeaved follows just for the server
  // engine, with -1 for the whole gateway, and for the Lumo stream engine, with its stream 3.
  EXPECT_EQ(Lines(),
            (Strings{"event 17 userId:gw", "userLeaved gw -1", "event 17 ", "event 17 userId:gw",
                     "userLeaved gw 3", "event 17 userId:gw", "event 17 userId:gw", "event 17 userId:gw"}));
  EXPECT_EQ(log.Matching("Module[Status] : onUserLeaved, local user leaved, userId=op1").size(), 1u);
  EXPECT_EQ(log.Matching("Module[kelo] : audio down user leave, gwid=gw").size(), 1u);
  EXPECT_EQ(log.Matching("Module[kelo] : local audio up user leave, gwid=op1").size(), 1u);
}

TEST_F(Callbacks, StatesStatisticsNetworkAndEvents) {
  // Peer and engine states.
  a_.server.onPeerConnectionState("op1", kPeerStateConnected, server_wrap_);
  a_.server.onMediaEngineState(kMediaEngineOpen, server_wrap_);
  a_.server.onMediaEngineState(kMediaEngineOpen, &stranger_);
  a_.server.onMediaEngineState(kMediaEngineOpen, nullptr);
  a_.lumo.onPeerConnectionState("op1", kPeerStateConnected, up_);
  a_.lumo.onPeerConnectionState("gw", kPeerStateFailed, stream3_);
  a_.lumo.onMediaEngineState(kMediaEngineLost, data_);
  a_.lumo.onMediaEngineState(kMediaEngineLost, down_);
  a_.lumo.onMediaEngineState(kMediaEngineLost, nullptr);
  // Four of nine calls are passed on. Unknown and null user data are dropped, and so are the
  // states of both Lumo audio engines. In each line the last number is the state and the one
  // before it the stream, -1 for the server adapter.
  EXPECT_EQ(Lines(), (Strings{"peerState op1 -1 2", "engineState gw -1 2", "peerState gw 3 5",
                              "engineState gw 200 3"}));

  // Statistics: the data marker and the sent audio are skipped.
  a_.observer->Clear();
  std::vector<RTCTrackStats> entries = {
      Entry("gw", "dummy-audio", false),  Entry("gw", "track_audio0", true),
      Entry("gw", "track_audio0", false), Entry("gw", "track_video0", false),
      Entry("gw", nullptr, false),        Entry("gw", "track_video12", true)};
  // Points into the vector, so entries must not grow or go away while stats is in use.
  RTCStatistics stats{entries.data(), static_cast<uint32_t>(entries.size())};
  a_.server.onRTCStatistics(&stats);
  a_.lumo.onRTCStatistics(&stats);
  a_.lumo.onRTCStatistics(nullptr);
  RTCStatistics empty{nullptr, 0};
  a_.server.onRTCStatistics(&empty);
  // Three of six entries remain; the one without a track is dropped too. Being sent rules out
  // audio alone: the sent "track_video12" is still forwarded, as stream 2.
  const Strings forwarded = {"audioReport gw track_audio0", "statistics gw 0 track_video0",
                             "statistics gw 2 track_video12"};
  Strings twice = forwarded;
  twice.insert(twice.end(), forwarded.begin(), forwarded.end());
  EXPECT_EQ(Lines(), twice);

  // Network statistics: the server adapter names the entry's user, the Lumo adapter its engine.
  a_.observer->Clear();
  NetworkStats net{"gw", false, "127.0.0.1", 5000, "127.0.0.2", 6000, 11, 22, 1.5f, 0.25f};
  NetworkStatsArray one{&net, 1};
  NetworkStatsArray none{nullptr, 0};
  a_.server.onNetworkStat(&none, nullptr);
  a_.server.onNetworkStat(&one, nullptr);
  a_.lumo.onNetworkStat(&none, stream3_);
  a_.lumo.onNetworkStat(&one, down_);
  a_.lumo.onNetworkStat(&one, &stranger_);
  a_.lumo.onNetworkStat(&one, nullptr);
  // An empty array is passed on as well, as long as the Lumo adapter knows the engine; with the
  // stranger or null it reports nothing. In "gw/100/1" the stream is that of audio-down and the 1
  // marks an audio engine.
  EXPECT_EQ(Lines(),
            (Strings{"networkStat 0", "networkStat 1 gw/-1/0", "networkStat 0", "networkStat 1 gw/100/1"}));
  const auto recorded = a_.observer->Network();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].local_ip, "127.0.0.1");
  EXPECT_EQ(recorded[0].local_port, 5000);
  EXPECT_EQ(recorded[0].remote_port, 6000);
  EXPECT_EQ(recorded[0].sent, 11);
  EXPECT_EQ(recorded[0].received, 22);
  EXPECT_FLOAT_EQ(recorded[0].loss, 0.25f);

  // Engine events: the name from "desc".
  a_.observer->Clear();
  a_.server.onEvent("op1", 2, 200301, 1234, R"({"desc":"EV_SIGNAL_LOCAL_JOIN","roomId":"gw"})", server_wrap_);
  // Text that is not JSON, or a "desc" that is not a string, costs the event its name but not its
  // delivery: the code still arrives, with EventName empty.
  a_.server.onEvent("op1", 1, 200302, 1235, "not json", server_wrap_);
  a_.lumo.onEvent("op1", 1, 200303, 1236, R"({"desc":5})", stream3_);
  a_.lumo.onEvent("op1", 1, 200304, 1237, R"({"desc":"X"})", &stranger_);
  const auto e1 = a_.observer->Events(200301);
  ASSERT_EQ(e1.size(), 1u);
  EXPECT_EQ(e1[0].EventName, "EV_SIGNAL_LOCAL_JOIN");
  EXPECT_EQ(e1[0].Attr, R"({"desc":"EV_SIGNAL_LOCAL_JOIN","roomId":"gw"})");
  EXPECT_EQ(e1[0].Gwid, "op1");
  EXPECT_EQ(e1[0].streamId, -1);
  EXPECT_EQ(e1[0].EventLevel, 2);
  EXPECT_EQ(e1[0].Time, 1234);
  EXPECT_EQ(e1[0].source, "strova");
  EXPECT_EQ(e1[0].Msg, "");
  EXPECT_EQ(a_.observer->Events(200302).at(0).EventName, "");
  const auto e3 = a_.observer->Events(200303);
  ASSERT_EQ(e3.size(), 1u);
  EXPECT_EQ(e3[0].EventName, "");
  // The Lumo adapter replaces the user it was given, op1, by the gateway and stream of the engine,
  // gw and 3. The server adapter keeps op1 and -1. That is also why the Lumo adapter drops an
  // event whose engine it does not know.
  EXPECT_EQ(e3[0].Gwid, "gw");
  EXPECT_EQ(e3[0].streamId, 3);
  EXPECT_TRUE(a_.observer->Events(200304).empty());
}

TEST_F(Callbacks, MediaPassesThroughWithLumoPacketsStampedOnTheSteadyClock) {
  uint8_t bytes[4] = {1, 2, 3, 4};
  MediaPacket packet{bytes, 4, true, 777, 0, kCodecH264, 777};
  VideoFrame frame{bytes, 2, 2, kVideoFrameI420, 5, 0, 4};
  AudioFrame audio{bytes, 4, 1, 48000, 5};
  // Read before and after the callbacks, so that a stamp made in between must lie within the two
  // values, however slow the run.
  const int64_t before = GetSteadyTimeMs();
  for (IMediaObserver* o :
       {static_cast<IMediaObserver*>(&a_.server), static_cast<IMediaObserver*>(&a_.lumo)}) {
    o->onRemoteEncodedVideo("gw", packet, "track_video3", kMediaChannelVideo, nullptr);
    o->onRemoteEncodedAudio("gw", packet, "track_audio0", kMediaChannelAudio, nullptr);
    o->onRemoteEncodedVideo("gw", packet, "", kMediaChannelVideo, nullptr);
    o->onRemoteVideoFrame("gw", frame, "track_video12", nullptr);
    o->onRemoteVideoFrame("gw", frame, "", nullptr);
    o->onRemoteAudioFrame("gw", audio, "track_audio0", nullptr);
    o->onCustomDataFromDataChannel("gw", "abc", 3, false, nullptr);
    o->onCustomDataFromSignal("gw", "xyz", 3, nullptr);
    o->onDataChannelSendThreshold("gw", 4096, nullptr);
    // Captured local frames are not forwarded, just like the video calls with an empty channel
    // above; neither leaves a line below.
    o->onCaptureVideoFrame("op1", frame, "track_video0", nullptr);
  }
  const int64_t after = GetSteadyTimeMs();
  EXPECT_EQ(Lines(), (Strings{"encodedVideo gw 3", "encodedAudio gw", "videoFrame gw 2 2x2", "audioFrame gw",
                              "channelData gw abc 0", "signalData gw xyz", "threshold gw 4096",
                              "channelData gw abc 0", "signalData gw xyz", "threshold gw 4096"}));
  // Four media calls of each adapter get through. The list above shows those lines once, so this
  // count is what proves that the Lumo adapter forwarded its own four.
  EXPECT_EQ(a_.observer->MediaCount(), 8u);
  const auto video = a_.observer->VideoPacketTimes();
  const auto sound = a_.observer->AudioPacketTimes();
  ASSERT_EQ(video.size(), 2u);
  ASSERT_EQ(sound.size(), 2u);
  // Index 0 is the server adapter, which passes the engine's 777 on. Index 1 is the Lumo adapter,
  // whose stamp is checked against the clock.
  EXPECT_EQ(video[0], 777);
  EXPECT_EQ(sound[0], 777);
  for (int64_t t : {video[1], sound[1]}) {
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
  EXPECT_EQ(packet.timestamp, 777);  // the engine's packet itself is not changed
}

TEST_F(Callbacks, NoObserverCallOnceTheManagerIsGoneWhileTheAdaptersWorkOn) {
  ScopedProcessLogCapture log;
  std::weak_ptr<RecordingObserver> weak = a_.observer;
  const size_t before = a_.observer->Total();
  a_.observer.reset();
  // Proves that the adapters keep no owning reference. If they did, the observer would live on and
  // the calls below would not test its absence.
  ASSERT_TRUE(weak.expired());
  a_.server.onJoined("op1", false, server_wrap_);
  a_.server.onJoined("gw", true, server_wrap_);
  a_.server.onRemoteMediaChannelAdded("gw", "track_video0", kMediaChannelVideo, nullptr);
  a_.lumo.onRemoteMediaChannelAdded("gw", "dummy-audio", kMediaChannelAudio, nullptr);
  a_.lumo.onJoined("op1", true, up_);
  a_.lumo.onUserLeaved("gw", stream3_);
  a_.server.onEvent("op1", 1, 200301, 1, "{}", server_wrap_);
  a_.server.rtcStart("gw", {0});
  a_.lumo.rtcStart("gw", {3});
  // Nothing was reported while the fixture set up its engines. After the reset there is no
  // observer left to count with, so the log lines below show that the adapters still did their
  // work.
  EXPECT_EQ(before, 0u);
  EXPECT_EQ(log.Matching("Module[Connect] : onJoined, userId= op1, bSuccess=0").size(), 1u);
  EXPECT_EQ(log.Matching("onDataChannelReadyToConnect, subscribe gwid=gw").size(), 1u);
  EXPECT_EQ(log.Matching("internalPublishAudio, ctrl=op1").size(), 1u);
  // Without the manager the join has no signature: the engine refuses it.
  EXPECT_EQ(
      log.Matching("KeloRemoteImplServer::internalJoin, roomId=gw,userId=op1, sig=******, signal_url=,ret=-1")
          .size(),
      1u);
}

}  // namespace
