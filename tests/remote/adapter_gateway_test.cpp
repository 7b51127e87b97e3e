// Both adapters' engines in rooms with the gateway simulator as the gateway: what the gateway's
// join, channels and leave make the adapters report, the operator's audio published to it, custom
// data reaching it, the external-decoder choice on every live engine, and the adapters' lifetime
// rules while the engines work.
#include <future>
#include <set>

#include "common/clock_helpers.h"

#include "gateway_fixture.h"
#include "wait_until.h"

namespace remotetest {
namespace {

using namespace std::chrono_literals;

// What the room server, the gateway simulator and the engines do in answer: under ASan on a busy
// two-core machine an unsubscription has taken longer than 10 s to reach the room server.
constexpr auto kWait = 30s;
using testsupport::WaitUntil;

constexpr int32_t kSignalDataRefused = static_cast<int32_t>(0xfcfffffc);

// A custom-data message as the manager hands it on: JSON text with its terminating zero.
std::vector<uint8_t> GatewayMessage(int type, const std::string& sender) {
  const std::string text = "{\n\t\"type\":\t" + std::to_string(type) +
                           ",\n\t\"body\":\t\"aGVsbG8=\",\n\t\"src\":\t\"" + sender + "\"\n}";
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// Control data, as the manager sends it.
std::vector<uint8_t> ControlMessage(const std::string& sender) { return GatewayMessage(90, sender); }

// A message the simulator does not answer itself: its data channels echo it back whole.
std::vector<uint8_t> EchoedMessage(const std::string& sender) { return GatewayMessage(7, sender); }

// Sends `payload` on both data channels, unframed and framed: the gateway receives it byte for byte
// twice on each channel (`received` lists what it got), and each echo comes back on its channel.
void ExpectEveryDataChannelCarries(KeloRemoteInterface& adapter, const std::string& gwid,
                                   const std::function<std::vector<json>()>& received,
                                   const RecordingObserver& observer, const std::vector<uint8_t>& payload) {
  for (bool reliable : {true, false}) {
    for (bool framed : {false, true}) {
      EXPECT_EQ(adapter.rtcSendCustomDataViaDataChannel(
                    gwid, payload.data(), static_cast<int32_t>(payload.size()), reliable, framed),
                0);
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return received().size() == 4; }, kWait)) << json(received()).dump();
  Strings labels;
  for (const auto& d : received()) {
    EXPECT_EQ(d["hex"], Hex(payload));
    labels.push_back(d["label"]);
  }
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (Strings{"datachannel", "datachannel", "reliableDatachannel", "reliableDatachannel"}));
  const std::string echo = "channelData " + gwid + " " + std::string(payload.begin(), payload.end());
  EXPECT_TRUE(observer.WaitLine(echo + " 1", 10000, 2));
  EXPECT_TRUE(observer.WaitLine(echo + " 0", 10000, 2));
}

TEST_F(GatewayRooms, ServerAdapterMeetsTheGatewayInItsRoom) {
  ASSERT_EQ(server_.rtcCreateMediaEngine(gw_, {3}, false, 3), 0);
  ASSERT_EQ(server_.rtcCreateAudioChannel(gw_, true), 0);  // "track_audio0" on the gateway's engine
  ASSERT_EQ(server_.rtcStart(gw_, {3}), 0);
  ASSERT_TRUE(observer_->WaitLine("event 16 bSuccess:1"));
  observer_->Clear();

  // The gateway joins and publishes its channels: reported in gateway terms on the engine's thread.
  auto& sim = Sim(gw_, "track_video3,track_video12,track_audio0");
  ASSERT_TRUE(observer_->WaitLine("event 16 userId:" + gw_ + ",bSuccess:1"));
  ASSERT_TRUE(observer_->WaitLine("videoAdded " + gw_ + " 3"));
  ASSERT_TRUE(observer_->WaitLine("videoAdded " + gw_ + " 2"));
  ASSERT_TRUE(observer_->WaitLine("audioAdded " + gw_));
  const Strings room_lines = RoomLines();
  EXPECT_EQ(Strings(room_lines.begin(), room_lines.begin() + 2),
            (Strings{"signalJoin " + gw_, "event 16 userId:" + gw_ + ",bSuccess:1"}));
  EXPECT_EQ(observer_->Count("signalJoin " + gw_), 1u);
  for (const auto& l : observer_->Entries("")) EXPECT_NE(l.thread, std::this_thread::get_id()) << l.text;
  // Each video channel set the gateway's receive mode to the wrapper's connect mode first.
  EXPECT_TRUE(WaitEngineLine("userId=" + gw_ + ", mode=3, roomId=" + gw_, 5000, 2))
      << testing::PrintToString(EngineLines("SetReceiveMode"));

  // The gateway's media through the adapter: each subscription reaches the gateway, frames and
  // packets come back in gateway terms on the connection's threads, with the engine's media time.
  const int64_t subscribed_at = GetSteadyTimeMs();
  ASSERT_EQ(server_.rtcSubscribeVideo(gw_, 3), 0);
  ASSERT_EQ(server_.rtcSubscribeAudio(gw_), 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Subscribed(sim) == Strings{"track_audio0", "track_video3"};
      },
      kWait))
      << sim.control().Records()["requests"].dump();
  EXPECT_EQ(OperatorEvents("subscribe", gw_).size(), 2u);
  ASSERT_TRUE(observer_->WaitLine("videoFrame " + gw_ + " 3 1280x720", 20000));
  ASSERT_TRUE(observer_->WaitLine("encodedVideo " + gw_ + " 3"));
  ASSERT_TRUE(observer_->WaitLine("encodedAudio " + gw_));
  const std::thread::id room_thread = observer_->Entries("videoAdded")[0].thread;
  for (const char* media : {"videoFrame", "encodedVideo", "encodedAudio"}) {
    EXPECT_NE(observer_->Entries(media)[0].thread, room_thread) << media;
  }
  EXPECT_LT(observer_->VideoPacketTimes().front(), subscribed_at);  // a media timeline, not the local clock
  // Live statistics: the received video and audio, in gateway terms.
  EXPECT_TRUE(observer_->WaitLine("statistics " + gw_ + " 3 track_video3", 15000));
  EXPECT_TRUE(observer_->WaitLine("audioReport " + gw_ + " track_audio0", 15000));

  // The operator's audio: published on the gateway's engine, recorded by the room server and
  // received by the gateway.
  ASSERT_EQ(server_.rtcPublishAudio(gw_), 0);
  ASSERT_TRUE(WaitUntil([&] { return !OperatorEvents("publish", gw_).empty(); }, kWait));
  EXPECT_EQ(OperatorEvents("publish", gw_)[0]["args"][0]["tracks"][0]["trackId"], "track_audio0");
  ASSERT_TRUE(
      WaitUntil([&] { return Link(sim, "pub").is_object() && Link(sim, "pub")["state"] == 2; }, kWait))
      << sim.control().Records().dump();
  EXPECT_EQ(Requests(sim, "publish").size(), 1u);
  EXPECT_EQ(OperatorEvents("publish", gw_).size(), 1u) << testing::PrintToString(EngineLines("ublish"));
  int n = 0;
  SendTone(server_, gw_, 1000, &n);
  EXPECT_TRUE(WaitUntil([&] { return ReceivedFrames(sim, "track_audio0") >= 20; }, kWait))
      << Link(sim, "pub").dump();
  // The publishing stream's state comes under the operator's own id; its sent audio is never an
  // audio report of the gateway.
  EXPECT_TRUE(observer_->WaitLine("peerState " + op_ + " -1 2"));
  // Network statistics name each entry by its stream's user (the operator's publishing stream,
  // the gateway's subscribing one), without a stream.
  auto has_entry = [&](const std::string& user) {
    return WaitUntil(
        [&] {
          for (const auto& l : observer_->Lines("networkStat "))
            if (l.find(" " + user + "/-1/0") != std::string::npos) return true;
          return false;
        },
        10s);
  };
  EXPECT_TRUE(has_entry(op_)) << testing::PrintToString(observer_->Lines("networkStat"));
  EXPECT_TRUE(has_entry(gw_));
  ASSERT_TRUE(WaitEngineLine("onRTCStatistics end! userId:" + op_, 15000));
  EXPECT_TRUE(observer_->Lines("audioReport " + op_).empty());
  EXPECT_TRUE(observer_->Lines("statistics " + op_).empty());

  // Custom data over the room signalling reaches the gateway byte for byte; the engine's refusal
  // (an empty text) is 0xfcfffffc.
  const std::vector<uint8_t> message = ControlMessage(op_);
  EXPECT_EQ(server_.rtcSendCustomDataViaSignal(gw_, message.data(), static_cast<int32_t>(message.size())), 1);
  const std::vector<uint8_t> empty_text = {0, 'x', 0};
  EXPECT_EQ(server_.rtcSendCustomDataViaSignal(gw_, empty_text.data(), 3), kSignalDataRefused);
  ASSERT_TRUE(WaitUntil([&] { return !SignalData(sim).empty(); }, kWait));
  // On purpose: time for data that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto received = SignalData(sim);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["user"], op_);
  EXPECT_EQ(received[0]["hex"], Hex(message));

  // Muting the gateway's audio goes to its engine, and always answers 0.
  EXPECT_EQ(server_.rtcMuteRemoteAudio(gw_, true), 0);
  EXPECT_TRUE(WaitEngineLine("MuteRemoteMedia, channelId=track_audio0, mute=1, roomId=" + gw_));
  ASSERT_TRUE(WaitUntil([&] { return !OperatorEvents("mute", gw_).empty(); }, kWait)) << [&] {
    std::string text = "the room server saw no mute; the engines said:";
    for (const char* part : {"mute", "not joined", "disconnect", "reconnect"})
      for (const std::string& line : EngineLines(part)) text += "\n  " + line.substr(0, 300);
    return text;
  }();
  EXPECT_EQ(OperatorEvents("mute", gw_)[0]["args"][0]["trackId"], "track_audio0");
  EXPECT_EQ(OperatorEvents("mute", gw_)[0]["args"][0]["srcUserId"], gw_);

  // Data channels of the subscribing connection: each message reaches the gateway, and its echo
  // comes back to the adapter.
  ExpectEveryDataChannelCarries(
      server_, gw_, [&] { return ChannelData(sim); }, *observer_, EchoedMessage(gw_));
  EXPECT_NE(observer_->Entries("channelData")[0].thread, room_thread);

  // Unsubscribing both channels: the room server and the gateway see each, and the gateway's
  // connection to the operator closes with the last.
  ASSERT_EQ(server_.rtcUnsubscribeVideo(gw_, 3), 0);
  ASSERT_EQ(server_.rtcUnSubscribeAudio(gw_), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Subscribed(sim, "unsubscribe") == Strings{"track_audio0", "track_video3"};
      },
      kWait))
      << sim.control().Records()["requests"].dump();
  EXPECT_EQ(OperatorEvents("unsubscribe", gw_).size(), 2u);
  EXPECT_TRUE(WaitUntil([&] { return Link(sim, "sub").is_null(); }, kWait));

  // The engine's own events (here its subscriptions) carry their name from "desc" and the
  // engine's user as gateway id.
  const auto subscriptions = observer_->Events(200307);
  ASSERT_GE(subscriptions.size(), 2u);
  for (const EventInfo& e : subscriptions) {
    EXPECT_FALSE(e.EventName.empty()) << e.Attr;
    EXPECT_NE(e.Attr.find("\"desc\":\"" + e.EventName + "\""), std::string::npos) << e.Attr;
    EXPECT_EQ(e.Gwid, op_);
    EXPECT_EQ(e.streamId, -1);
  }

  // Unpublishing closes the gateway's link.
  ASSERT_EQ(server_.rtcUnpublishAudio(gw_), 0);
  EXPECT_TRUE(WaitUntil([&] { return OperatorEvents("unpublish", gw_).size() == 1; }, kWait));
  EXPECT_TRUE(WaitUntil([&] { return Link(sim, "pub").is_null(); }, kWait));

  // The gateway leaves: the event first, then the gateway's leave.
  observer_->Clear();
  Stop(sim);
  ASSERT_TRUE(observer_->WaitLine("userLeaved " + gw_ + " -1"));
  EXPECT_EQ(LeaveLines(), (Strings{"event 17 userId:" + gw_, "userLeaved " + gw_ + " -1"}));
}

TEST_F(GatewayRooms, LumoAdapterMeetsTheGatewayInEachOfItsRooms) {
  // The gateway listens in the operator's audio-up room before the operator joins it.
  auto& up_room = Sim(op_, "track_audio0");
  ASSERT_EQ(lumo_.rtcCreateMediaEngine(gw_, {3}, false, 3), 0);
  ASSERT_EQ(lumo_.rtcCreateAudioChannel("any gateway", true), 0);
  ASSERT_EQ(lumo_.rtcStart(gw_, {3}), 0);
  ASSERT_TRUE(observer_->WaitLine("event 16 bSuccess:1", 10000, 4));

  // The audio-up room's own join published the operator's audio to the gateway there, and any
  // gateway id's external audio goes to it.
  ASSERT_TRUE(WaitUntil([&] { return OperatorEvents("publish", op_).size() == 1; }, kWait));
  EXPECT_EQ(OperatorEvents("publish", op_)[0]["args"][0]["tracks"][0]["trackId"], "track_audio0");
  ASSERT_TRUE(WaitUntil(
      [&] { return Link(up_room, "pub").is_object() && Link(up_room, "pub")["state"] == 2; }, kWait));
  int n = 0;
  SendTone(lumo_, "another gateway", 1000, &n);
  EXPECT_TRUE(WaitUntil([&] { return ReceivedFrames(up_room, "track_audio0") >= 20; }, kWait));
  EXPECT_EQ(log_.Matching("internalPublishAudio, ctrl=" + op_ + ", ret=0").size(), 1u);
  // The audio-up engine's network statistics come under its key and stream number; its
  // connection state, an audio room's, is not reported.
  EXPECT_TRUE(observer_->WaitPrefix("networkStat 1 " + op_ + "/101/1"));
  EXPECT_TRUE(observer_->Lines("peerState").empty());

  // The gateway joins its stream, audio-down and data rooms.
  observer_->Clear();
  const int64_t gateway_started = GetSteadyTimeMs();
  auto& stream_room = Sim(gw_ + "-3", "track_video3");
  auto& down_room = Sim(gw_, "track_audio0");
  auto& data_room = Sim(gw_ + "-200", "dummy-audio");
  ASSERT_TRUE(observer_->WaitLine("event 16 userId:" + gw_ + ",bSuccess:1", 10000, 3));
  EXPECT_EQ(observer_->Count("signalJoin " + gw_), 3u);
  ASSERT_TRUE(observer_->WaitLine("videoAdded " + gw_ + " 3"));
  ASSERT_TRUE(observer_->WaitLine("audioAdded " + gw_));
  EXPECT_TRUE(WaitEngineLine("userId=" + gw_ + ", mode=3, roomId=" + gw_ + "-3"));
  // The data room's marker is subscribed on the data engine, never reported as audio.
  const std::string data_subscribed =
      "onDataChannelReadyToConnect, subscribe gwid=" + gw_ + ", channel=dummy-audio, ret=0";
  ASSERT_TRUE(WaitUntil([&] { return log_.Matching(data_subscribed).size() == 1; }, kWait));
  EXPECT_TRUE(WaitEngineLine("Subscribe, userId=" + gw_ + ", channelId=dummy-audio, roomId=" + gw_ + "-200"));
  // On purpose: time for a report that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(observer_->Count("audioAdded " + gw_), 1u);

  // The gateway's media through the stream and audio-down engines, the data room's marker
  // subscribed on the data engine; packets stamped with the local steady clock at reception.
  ASSERT_EQ(lumo_.rtcSubscribeVideo(gw_, 3), 0);
  ASSERT_EQ(lumo_.rtcSubscribeAudio(gw_), 0);
  EXPECT_EQ(lumo_.rtcSubscribeVideo(gw_, 4), -1);  // no stream engine for stream 4
  ASSERT_TRUE(WaitUntil([&] { return Subscribed(stream_room) == Strings{"track_video3"}; }, kWait))
      << json(Requests(stream_room, "subscribe")).dump();
  ASSERT_TRUE(WaitUntil([&] { return Subscribed(down_room) == Strings{"track_audio0"}; }, kWait))
      << json(Requests(down_room, "subscribe")).dump();
  ASSERT_TRUE(WaitUntil([&] { return Subscribed(data_room) == Strings{"dummy-audio"}; }, kWait))
      << json(Requests(data_room, "subscribe")).dump();
  ASSERT_TRUE(observer_->WaitLine("videoFrame " + gw_ + " 3 1280x720", 20000));
  ASSERT_TRUE(observer_->WaitLine("encodedVideo " + gw_ + " 3"));
  ASSERT_TRUE(observer_->WaitLine("encodedAudio " + gw_));
  const int64_t received_by = GetSteadyTimeMs();
  // Frames and packets come on the connections' threads, none of them a room engine's task-queue
  // thread (those that reported the joins and channels) nor the test's.
  std::set<std::thread::id> room_threads;
  for (const char* room_report : {"signalJoin", "event 16", "videoAdded", "audioAdded"})
    for (const auto& l : observer_->Entries(room_report)) room_threads.insert(l.thread);
  ASSERT_GE(room_threads.size(), 3u);  // the stream, audio-down and data engines each have their own
  room_threads.insert(std::this_thread::get_id());
  for (const char* media : {"videoFrame", "encodedVideo", "encodedAudio"}) {
    EXPECT_EQ(room_threads.count(observer_->Entries(media)[0].thread), 0u) << media;
  }
  for (const auto& times : {observer_->VideoPacketTimes(), observer_->AudioPacketTimes()}) {
    ASSERT_FALSE(times.empty());
    EXPECT_GE(times.front(), gateway_started);
    EXPECT_LE(times.back(), received_by);
  }
  // Live statistics in gateway terms; the data room's marker is never reported.
  EXPECT_TRUE(observer_->WaitLine("statistics " + gw_ + " 3 track_video3", 15000));
  EXPECT_TRUE(observer_->WaitLine("audioReport " + gw_ + " track_audio0", 15000));
  const size_t rounds = EngineLines("onRTCStatistics end! userId:" + gw_).size();
  EXPECT_TRUE(WaitEngineLine("onRTCStatistics end! userId:" + gw_, 15000, rounds + 3));
  for (const auto& l : observer_->Lines()) EXPECT_EQ(l.find("dummy-audio"), std::string::npos) << l;
  EXPECT_TRUE(observer_->Lines("audioReport " + op_).empty());

  // Both data channels of the data engine's connection, framed or not, reach the gateway's data
  // room byte for byte on the channel asked for, and each echo comes back on it.
  ExpectEveryDataChannelCarries(
      lumo_, gw_, [&] { return ChannelData(data_room); }, *observer_, EchoedMessage(gw_));
  for (const auto& l : observer_->Entries("channelData")) EXPECT_EQ(room_threads.count(l.thread), 0u);
  EXPECT_TRUE(ChannelData(stream_room).empty());

  // Unsubscribing goes to the engine of each channel's room.
  ASSERT_EQ(lumo_.rtcUnsubscribeVideo(gw_, 3), 0);
  ASSERT_EQ(lumo_.rtcUnSubscribeAudio(gw_), 0);
  EXPECT_TRUE(
      WaitUntil([&] { return Subscribed(stream_room, "unsubscribe") == Strings{"track_video3"}; }, kWait));
  EXPECT_TRUE(
      WaitUntil([&] { return Subscribed(down_room, "unsubscribe") == Strings{"track_audio0"}; }, kWait));
  EXPECT_TRUE(Subscribed(data_room, "unsubscribe").empty());

  // Custom data goes through the data room only; the engine's refusal (an empty text) is 0xfcfffffc
  // and sends nothing.
  const std::vector<uint8_t> message = ControlMessage(op_);
  EXPECT_EQ(lumo_.rtcSendCustomDataViaSignal(gw_, message.data(), static_cast<int32_t>(message.size())), 1);
  const std::vector<uint8_t> empty_text = {0, 'x', 0};
  EXPECT_EQ(lumo_.rtcSendCustomDataViaSignal(gw_, empty_text.data(), 3), kSignalDataRefused);
  ASSERT_TRUE(WaitUntil([&] { return !SignalData(data_room).empty(); }, kWait));
  // On purpose: time for data that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(SignalData(data_room).size(), 1u);
  EXPECT_EQ(SignalData(data_room)[0]["hex"], Hex(message));
  EXPECT_TRUE(SignalData(stream_room).empty());
  EXPECT_TRUE(SignalData(down_room).empty());

  // Mute goes to the audio-down engine.
  EXPECT_EQ(lumo_.rtcMuteRemoteAudio(gw_, true), 0);
  EXPECT_TRUE(WaitEngineLine("MuteRemoteMedia, channelId=track_audio0, mute=1, roomId=" + gw_));
  ASSERT_TRUE(WaitUntil([&] { return !OperatorEvents("mute", gw_).empty(); }, kWait)) << [&] {
    std::string text = "the room server saw no mute; the engines said:";
    for (const char* part : {"mute", "not joined", "disconnect", "reconnect"})
      for (const std::string& line : EngineLines(part)) text += "\n  " + line.substr(0, 300);
    return text;
  }();
  EXPECT_EQ(OperatorEvents("mute", gw_)[0]["args"][0]["trackId"], "track_audio0");

  // The publish rule on the live audio-up room: gateway A holds the publication, B's calls answer
  // 1 and change nothing, A's unpublish withdraws the audio, and B may publish it again.
  const std::string gw_b = gw_ + "b";
  EXPECT_EQ(lumo_.rtcPublishAudio(gw_), 0);
  EXPECT_EQ(lumo_.rtcPublishAudio(gw_b), 1);
  EXPECT_EQ(lumo_.rtcUnpublishAudio(gw_b), 1);
  // On purpose: time for an unpublish that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(OperatorEvents("unpublish", op_).empty());
  EXPECT_TRUE(Link(up_room, "pub").is_object());
  EXPECT_EQ(lumo_.rtcUnpublishAudio(gw_), 0);
  EXPECT_TRUE(WaitUntil([&] { return OperatorEvents("unpublish", op_).size() == 1; }, kWait));
  EXPECT_TRUE(WaitUntil([&] { return Link(up_room, "pub").is_null(); }, kWait));
  EXPECT_EQ(lumo_.rtcPublishAudio(gw_b), 0);
  EXPECT_TRUE(WaitUntil([&] { return OperatorEvents("publish", op_).size() == 2; }, kWait));
  EXPECT_EQ(lumo_.audio_publish_set(), (std::set<std::string>{gw_b}));

  // Leaves: the stream room's is reported with its stream; the audio-down room's only logged.
  observer_->Clear();
  Stop(stream_room);
  ASSERT_TRUE(observer_->WaitLine("userLeaved " + gw_ + " 3"));
  EXPECT_EQ(LeaveLines(), (Strings{"event 17 userId:" + gw_, "userLeaved " + gw_ + " 3"}));
  observer_->Clear();
  Stop(down_room);
  ASSERT_TRUE(observer_->WaitLine("event 17 userId:" + gw_));
  EXPECT_TRUE(
      WaitUntil([&] { return log_.Matching("audio down user leave, gwid=" + gw_).size() == 1; }, kWait))
      << [&] {
           std::string seen;
           for (const auto& l : log_.Matching("leave")) seen += l.text + "\n";
           return seen;
         }();
  EXPECT_TRUE(observer_->Lines("userLeaved").empty());
}

// The decoder choice reaches every live engine of both adapters, the shared audio-up engine once.
TEST_F(GatewayRooms, ExternalDecoderReachesEveryEngineOfBothAdapters) {
  const std::string gw_b = gw_ + "b";
  server_.rtcCreateMediaEngine(gw_, {0}, false, 2);
  lumo_.rtcCreateMediaEngine(gw_, {0, 1}, false, 2);
  lumo_.rtcCreateMediaEngine(gw_b, {2}, false, 2);
  server_.rtcStart(gw_, {0});
  lumo_.rtcStart(gw_, {0, 1});
  lumo_.rtcStart(gw_b, {2});
  // One server engine; Lumo: three stream engines, two audio-down and two data engines, one audio-up.
  ASSERT_EQ(Joins(op_, 9).size(), 9u);
  // The gateway in its room: the server engine and the Lumo audio-down engine each receive it.
  Sim(gw_, "track_video0");
  ASSERT_TRUE(observer_->WaitLine("videoAdded " + gw_ + " 0", 10000, 2));
  ASSERT_EQ(EngineLines("use external decode:1").size(), 0u);
  server_.rtcUseExternalDecoder(true);
  lumo_.rtcUseExternalDecoder(true);
  EXPECT_TRUE(WaitEngineLine("use external decode:1", 5000, 9));
  // On purpose: time for lines that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(EngineLines("use external decode:1").size(), 9u);
  // ... and each engine hands it to its receiving stream of the gateway.
  EXPECT_TRUE(WaitEngineLine("user external decode:1", 5000, 2));
  server_.rtcUseExternalDecoder(false);
  lumo_.rtcUseExternalDecoder(false);
  // Creation sets each engine's choice once (false) before these.
  EXPECT_TRUE(WaitEngineLine("use external decode:0", 5000, 18));
  // On purpose: time for lines that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(EngineLines("use external decode:0").size(), 18u);
}

// The manager's owner lets it go while the gateway keeps acting: no observer call happens, and the
// adapters' own work and log lines go on.
TEST_F(GatewayRooms, NothingReachesAReleasedManagerWhileTheEnginesWorkOn) {
  RecordingObserver kept;  // outlives its owner: calls after the release would still be counted
  auto owner = std::shared_ptr<RecordingObserver>(&kept, [](RecordingObserver*) {});
  server_.SetObserver(owner);
  lumo_.SetObserver(owner);
  kept.server_url = url_;
  server_.rtcCreateMediaEngine(gw_, {3}, false, 3);
  server_.rtcCreateAudioChannel(gw_, true);
  server_.rtcStart(gw_, {3});
  lumo_.SetAudioEnable(false, false);
  lumo_.rtcCreateMediaEngine(gw_, {3}, false, 3);
  lumo_.rtcStart(gw_, {3});
  ASSERT_TRUE(kept.WaitLine("event 16 bSuccess:1", 10000, 3));
  auto& sim = Sim(gw_, "track_video3");
  ASSERT_TRUE(kept.WaitLine("videoAdded " + gw_ + " 3"));
  server_.rtcPublishAudio(gw_);

  owner.reset();
  // On purpose: a report under way when the owner let go finishes (nothing outside shows when).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t reported = kept.Total();
  const size_t added_lines = log_.Matching("onRemoteMediaChannelAdded, gwid=" + gw_).size();
  // The gateway withdraws and publishes its channel again, joins its data room and leaves.
  ASSERT_TRUE(sim.control().Post("/announce", {{"channel", "track_video3"}, {"publish", false}})["ok"] ==
              true);
  ASSERT_TRUE(sim.control().Post("/announce", {{"channel", "track_video3"}, {"publish", true}})["ok"] ==
              true);
  auto& data_room = Sim(gw_ + "-200", "dummy-audio");
  // Its video flows to the operator's engine, which decodes it for nobody.
  ASSERT_EQ(server_.rtcSubscribeVideo(gw_, 3), 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const json link = Link(sim, "sub");
        return link.is_object() && link["channels"].contains("track_video3") &&
               link["channels"]["track_video3"]["frames"].get<int>() > 30;
      },
      20s));
  ASSERT_TRUE(WaitEngineLine("onRTCStatistics end! userId:" + gw_, 15000));
  int n = 0;
  SendTone(server_, gw_, 500, &n);
  ASSERT_TRUE(WaitUntil(
      [&] { return log_.Matching("onRemoteMediaChannelAdded, gwid=" + gw_).size() > added_lines; }, kWait));
  ASSERT_TRUE(WaitUntil(
      [&] { return log_.Matching("onDataChannelReadyToConnect, subscribe gwid=" + gw_).size() == 1; },
      kWait));
  Stop(data_room);
  ASSERT_TRUE(WaitUntil(
      [&] { return log_.Matching("onUserLeaved, remote user leaved, userId=" + gw_).size() == 1; }, kWait));
  EXPECT_EQ(kept.Total(), reported) << testing::PrintToString(kept.Lines());
  server_.rtcDestroyAll();
  lumo_.rtcDestroyAll();
  EXPECT_EQ(kept.Total(), reported);
}

// Engines torn down while media and reports flow: every report raised during the teardown could
// take the adapter lock (Leave and DestroyStrovaEngine run outside it), none needs a wrapper, and
// nothing arrives afterwards.
TEST_F(GatewayRooms, TeardownWhileMediaFlowsReportsNothingThatNeedsAWrapper) {
  // Set before any engine exists: the reports read it on their own threads.
  std::atomic<int> during{0}, locked_out{0};
  std::atomic<bool> tearing_down{false};
  // However the test ends, the engines go before what the hook reads (a failed step otherwise
  // left the teardown's reports reading this frame after it was gone).
  auto* self = this;
  struct EndReports {
    decltype(self) test;
    ~EndReports() {
      test->server_.rtcDestroyAll();
      test->lumo_.rtcDestroyAll();
      test->observer_->on_report = nullptr;
    }
  } end_reports{self};
  observer_->on_report = [&] {
    if (!tearing_down) return;
    ++during;
    // Another thread tries both adapter locks for a while: brief holds (lookups, the audio sends)
    // end at once, a teardown step holding one would keep it until the engine is gone.
    auto free = std::async(std::launch::async, [&] {
      return WaitUntil(
          [&] {
            std::unique_lock<std::recursive_mutex> server_lock(server_.adapter_lock(), std::try_to_lock);
            std::unique_lock<std::recursive_mutex> lumo_lock(lumo_.adapter_lock(), std::try_to_lock);
            return server_lock.owns_lock() && lumo_lock.owns_lock();
          },
          500ms, 1ms);
    });
    if (!free.get()) ++locked_out;
  };
  server_.rtcCreateMediaEngine(gw_, {3}, false, 3);
  server_.rtcCreateAudioChannel(gw_, true);
  server_.rtcStart(gw_, {3});
  lumo_.rtcCreateMediaEngine(gw_, {3}, false, 3);
  lumo_.rtcCreateAudioChannel(gw_, true);
  lumo_.rtcStart(gw_, {3});
  ASSERT_TRUE(observer_->WaitLine("event 16 bSuccess:1", 10000, 5));
  auto& sim = Sim(gw_, "track_video3,track_audio0");
  Sim(gw_ + "-3", "track_video3");
  ASSERT_TRUE(observer_->WaitLine("videoAdded " + gw_ + " 3", 10000, 2));
  ASSERT_EQ(server_.rtcPublishAudio(gw_), 0);
  ASSERT_TRUE(
      WaitUntil([&] { return Link(sim, "pub").is_object() && Link(sim, "pub")["state"] == 2; }, kWait));
  server_.rtcSubscribeVideo(gw_, 3);
  lumo_.rtcSubscribeVideo(gw_, 3);
  lumo_.rtcSubscribeAudio(gw_);
  ASSERT_TRUE(WaitUntil([&] { return observer_->MediaCount() > 100; }, 20s));
  // The Lumo engine's video peer is up too: the media above may all be the server adapter's, and a
  // peer still connecting would report it, rightly, while the server adapter's engines go.
  ASSERT_TRUE(observer_->WaitLine("peerState " + gw_ + " 3 2", 20000));

  std::atomic<bool> sending{true};
  std::thread audio([&] {
    Tone tone;
    for (int n = 0; sending; ++n) {
      server_.rtcSendExternalAudio(gw_, tone.Next(n));
      lumo_.rtcSendExternalAudio(gw_, tone.Next(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // on purpose: real-time pace
    }
  });
  // On purpose: the teardown meets flowing audio
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  tearing_down = true;
  observer_->Clear();
  server_.rtcDestroyAll();
  lumo_.rtcDestroyAll();
  tearing_down = false;
  const size_t total = observer_->Total();
  sending = false;
  audio.join();

  EXPECT_GT(during.load(), 0);  // the teardown did raise reports (its own leave events)
  EXPECT_EQ(locked_out.load(), 0);
  for (const auto& l : observer_->Lines()) {
    EXPECT_NE(l.rfind("engineState", 0), 0u) << l;
    EXPECT_NE(l.rfind("rejoin", 0), 0u) << l;
    EXPECT_NE(l.rfind("userLeaved " + gw_ + " 3", 0), 0u) << l;
    EXPECT_NE(l.rfind("peerState " + gw_ + " 3", 0), 0u) << l;
  }
  for (const auto& e : observer_->Events(200302))
    EXPECT_NE(e.Gwid, gw_) << "a Lumo engine's event found no wrapper";
  // On purpose: time for reports that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(observer_->Total(), total);
}

}  // namespace
}  // namespace remotetest
