// Built only against the public headers and linked with libstrova.so: the order of the virtual
// operations (the interface between the two libraries), the records' layout and the exported
// default bodies of the observer.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "IMediaEngine.h"
#include "IMediaObserver.h"
#include "IVideoRecoder.h"
#include "NvTransformInterface.h"
#include "strova_api.h"

namespace {

// Itanium C++ ABI: a pointer to a virtual member holds 1 + the byte offset of its vtable slot.
// Slots 0 and 1 belong to the virtual destructor (complete and deleting).
template <typename Member>
long slotOf(Member member) {
  // Mirrors the two words of a member pointer: ptr encodes the slot, adj is the adjustment of the
  // this pointer. The language offers no cast from a member pointer to an integer, hence the
  // memcpy into this struct.
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } raw;
  // The memcpy below copies sizeof(raw) bytes, so a platform with another member pointer size has
  // to stop at compile time.
  static_assert(sizeof(Member) == sizeof(raw), "unexpected member pointer size");
  std::memcpy(&raw, &member, sizeof(raw));
  // With 8-byte pointers, ptr 17 stands for byte offset 16 and gives slot 2, the first one after
  // the two destructor entries. The formula holds for virtual members only; for others ptr is a
  // code address.
  return static_cast<long>((raw.ptr - 1) / sizeof(void*));
}

using quvix::IMediaEngine;

// A host calls an operation by its slot number, compiled in from the header. Moving, inserting or
// removing an operation would make a host built earlier call a different function without any link
// error, so this order is part of the binary interface.
TEST(StrovaAbi, EngineOperationsInInterfaceOrder) {
  // The position in this array is the expectation itself, so the entries must follow the declared
  // order of the operations and not be sorted or grouped.
  const long slots[] = {
      slotOf(&IMediaEngine::UseExtBitrate),
      slotOf(&IMediaEngine::RegisterMediaObserver),
      slotOf(&IMediaEngine::SetSignalUrls),
      slotOf(&IMediaEngine::SetLumoData),
      slotOf(&IMediaEngine::Join),
      slotOf(&IMediaEngine::Leave),
      slotOf(&IMediaEngine::SignalLeave),
      slotOf(&IMediaEngine::IsJoined),
      slotOf(&IMediaEngine::Connect2Peer),
      slotOf(&IMediaEngine::DisconnectPeer),
      slotOf(&IMediaEngine::SetIceServers),
      slotOf(&IMediaEngine::SetPushParam),
      slotOf(&IMediaEngine::CreateLocalMediaChannel),
      slotOf(&IMediaEngine::DestroyLocalMediaChannel),
      slotOf(&IMediaEngine::Publish),
      slotOf(&IMediaEngine::Unpublish),
      slotOf(&IMediaEngine::SetLocalBitrate),
      slotOf(&IMediaEngine::Subscribe),
      slotOf(&IMediaEngine::Unsubscribe),
      slotOf(&IMediaEngine::SendExternalVideo),
      slotOf(&IMediaEngine::SendExternalAudio),
      slotOf(&IMediaEngine::SendExternalVideoPacket),
      slotOf(&IMediaEngine::SendExternalAudioPacket),
      slotOf(&IMediaEngine::StartLocalPreview),
      slotOf(&IMediaEngine::StopLocalPreview),
      slotOf(&IMediaEngine::StartRemotePreview),
      slotOf(&IMediaEngine::StopRemotePreview),
      slotOf(&IMediaEngine::StopAllRemotePreview),
      slotOf(&IMediaEngine::SetSendSideBitrateEstimateType),
      slotOf(&IMediaEngine::MuteLocalMedia),
      slotOf(&IMediaEngine::MuteRemoteMedia),
      slotOf(&IMediaEngine::MuteAllRemoteMedia),
      slotOf(&IMediaEngine::SendCustomDataViaDataChannel),
      slotOf(&IMediaEngine::SendCustomDataViaSignal),
      slotOf(&IMediaEngine::SetLocalRenderParam),
      slotOf(&IMediaEngine::SetRemoteRenderParam),
      slotOf(&IMediaEngine::SetReceiveMode),
      slotOf(&IMediaEngine::GetDeviceStreams),
      slotOf(&IMediaEngine::GetConstantCode),
      slotOf(&IMediaEngine::AddTransAddr),
      slotOf(&IMediaEngine::SetExternalCandidateAddr),
      slotOf(&IMediaEngine::SetDataChannelParam),
      slotOf(&IMediaEngine::UseExternalDecoder),
      slotOf(&IMediaEngine::GetVideoDeviceManager),
      slotOf(&IMediaEngine::GetDesktopManager),
      slotOf(&IMediaEngine::GetMicManager),
      slotOf(&IMediaEngine::GetPlayoutManager),
  };
  // Guards the table: dropping its last entry would leave the loop below passing with one
  // operation unchecked.
  ASSERT_EQ(std::size(slots), 47u);  // 48 with the destructor
  // Index 0, UseExtBitrate, must be slot 2 and index 46, GetPlayoutManager, slot 48. The next free
  // slot is therefore 49, which is where SetRemoteAudioPlayout is expected.
  for (size_t i = 0; i < std::size(slots); ++i)
    EXPECT_EQ(slots[i], static_cast<long>(i) + 2) << "operation " << i + 1;
  // An operation added later comes after all of them.
  EXPECT_EQ(slotOf(&IMediaEngine::SetRemoteAudioPlayout), 49);
}

// Here the calls go the other way: the library calls into a class that the host compiled, so a
// shifted slot would run the wrong callback of the host with arguments meant for another.
TEST(StrovaAbi, ObserverCallbacksInInterfaceOrder) {
  const long slots[] = {
      slotOf(&IMediaObserver::onPeerConnectionState),
      slotOf(&IMediaObserver::onMediaEngineState),
      slotOf(&IMediaObserver::onCaptureVideoFrame),
      slotOf(&IMediaObserver::onRemoteVideoFrame),
      slotOf(&IMediaObserver::onRemoteAudioFrame),
      slotOf(&IMediaObserver::onRemoteEncodedVideo),
      slotOf(&IMediaObserver::onRemoteEncodedAudio),
      slotOf(&IMediaObserver::onRemoteMediaChannelAdded),
      slotOf(&IMediaObserver::onRemoteMediaChannelRemoved),
      slotOf(&IMediaObserver::onRemoteMediaChannelFirstPacket),
      slotOf(&IMediaObserver::onCustomDataFromDataChannel),
      slotOf(&IMediaObserver::onDataChannelSendThreshold),
      slotOf(&IMediaObserver::onCustomDataFromSignal),
      slotOf(&IMediaObserver::onRemoteMediaChannelMute),
      slotOf(&IMediaObserver::onError),
      slotOf(&IMediaObserver::onJoined),
      slotOf(&IMediaObserver::onUserLeaved),
      slotOf(&IMediaObserver::onBitrateEstimateChanged),
      slotOf(&IMediaObserver::onRequestKeyFrame),
      slotOf(&IMediaObserver::onRTCStatistics),
      slotOf(&IMediaObserver::onDataChannelStat),
      slotOf(&IMediaObserver::onNetworkStat),
      slotOf(&IMediaObserver::onInitCamera),
      slotOf(&IMediaObserver::onInitMic),
      slotOf(&IMediaObserver::onInitPlayOut),
      slotOf(&IMediaObserver::onSchedueInfo),
      slotOf(&IMediaObserver::onP2PSessionEvent),
      slotOf(&IMediaObserver::onPublish),
      slotOf(&IMediaObserver::onSubscribe),
      slotOf(&IMediaObserver::onUnsubscribe),
      slotOf(&IMediaObserver::onUnpublish),
      slotOf(&IMediaObserver::onIceCandidate),
      slotOf(&IMediaObserver::onUserKicked),
      slotOf(&IMediaObserver::onUsedVideoCodec),
      slotOf(&IMediaObserver::onUsedAudioCodec),
      slotOf(&IMediaObserver::onInvite),
      slotOf(&IMediaObserver::onEvent),
  };
  // Slots 2 to 38 are covered; the count equals the number of observer bodies that the export test
  // expects.
  ASSERT_EQ(std::size(slots), 37u);
  for (size_t i = 0; i < std::size(slots); ++i)
    EXPECT_EQ(slots[i], static_cast<long>(i) + 2) << "callback " << i + 1;
}

// Checks selected slots instead of full tables. A later slot also pins the number of entries
// before it: GetDevice at 5 after GetDeviceCount at 2 leaves room for exactly two operations
// between them.
TEST(StrovaAbi, SmallInterfacesInOrder) {
  EXPECT_EQ(slotOf(&IMediaDeviceManager::GetDeviceCount), 2);
  EXPECT_EQ(slotOf(&IMediaDeviceManager::GetDevice), 5);
  EXPECT_EQ(slotOf(&IMediaDesktopManager::GetDeskTopCount), 2);
  EXPECT_EQ(slotOf(&IMediaDesktopManager::GetDevice), 5);
  // The reserved entry takes up a slot like any other virtual member, so removing it would shift
  // the ones that follow.
  EXPECT_EQ(slotOf(&IMediaMicManager::Reserved1), 2);
  EXPECT_EQ(slotOf(&IMediaMicManager::GetDevice), 8);
  EXPECT_EQ(slotOf(&IMediaPlayoutManager::SetCurDeviceName), 7);
  EXPECT_EQ(slotOf(&quvix::IVideoRecoder::Init), 2);
  EXPECT_EQ(slotOf(&quvix::IVideoRecoder::RequestKeyFrame), 5);
  EXPECT_EQ(slotOf(&quvix::IRecorderDataObserver::OnRecordData), 2);
  EXPECT_EQ(slotOf(&quvix::NvTransformInterface::Open), 2);
  EXPECT_EQ(slotOf(&quvix::NvTransformInterface::Process3), 6);
}

// Host and library each compile these records from the header and exchange them in memory. A
// reordered, widened or inserted field would make one side read another field's bytes, again
// without a link error.
TEST(StrovaAbi, RecordLayouts) {
  // Natural alignment on a 64-bit target, fields in interface order.
  EXPECT_EQ(offsetof(VideoFrame, width), 8u);
  EXPECT_EQ(offsetof(VideoFrame, timestamp), 24u);
  EXPECT_EQ(offsetof(VideoFrame, length), 40u);
  // With length at offset 40, the last 8 bytes hold that field and any padding after it.
  EXPECT_EQ(sizeof(VideoFrame), 48u);
  EXPECT_EQ(offsetof(AudioFrame, samplesPerSec), 16u);
  EXPECT_EQ(offsetof(MediaPacket, keyFrame), 16u);
  EXPECT_EQ(offsetof(MediaPacket, codec), 40u);
  EXPECT_EQ(offsetof(MediaPacket, rtpTime), 48u);
  EXPECT_EQ(sizeof(DataChannelParam), 16u);
  // A size of 20 is no multiple of 8, so the record can hold no pointer or other member with
  // 8-byte alignment.
  EXPECT_EQ(sizeof(RenderParam), 20u);
  EXPECT_EQ(offsetof(DataChannelStats, sendBytes), 16u);
  EXPECT_EQ(sizeof(DataChannelStats), 64u);
  EXPECT_EQ(offsetof(NetworkStats, localPort), 24u);
  EXPECT_EQ(offsetof(NetworkStats, send), 48u);
  // The part that begins with send at offset 48 takes up the last 24 bytes of the record.
  EXPECT_EQ(sizeof(NetworkStats), 72u);
  EXPECT_EQ(offsetof(RTCTrackStats, isSend), 24u);
  EXPECT_EQ(offsetof(RTCTrackStats, engineValue1), 48u);
  EXPECT_EQ(offsetof(RTCStatistics, count), 8u);
  EXPECT_EQ(sizeof(IceServerConfig), 24u);
  // The enumerations keep the width of an int; a different underlying type would change how they
  // are passed and the layout of records that hold them.
  EXPECT_EQ(sizeof(MediaChannelType), 4u);
  EXPECT_EQ(sizeof(P2PSessionEvent), 4u);
  // Enumerator values are compiled into the host, so a new one must not be placed where it
  // renumbers the existing ones.
  EXPECT_EQ(kP2PCandidate, 3);

  // A const object without an initializer compiles only if the class supplies its own initial
  // values. A host that sets nothing thus gets a reliable channel with -1 in both limits.
  const DataChannelParam defaults;
  EXPECT_TRUE(defaults.reliable);
  EXPECT_EQ(defaults.max_retrans_times, -1);
  EXPECT_EQ(defaults.max_expired_ms, -1);
  EXPECT_TRUE(defaults.allow_double_trans);
}

// An observer that overrides nothing: every exported default body can be called.
class DefaultObserver : public IMediaObserver {};

// The calls go through the base class, so with nothing overridden they end in the library's own
// bodies. Apart from onInvite, which must return true by default, the test only asks that they
// return.
TEST(StrovaAbi, DefaultObserverBodies) {
  DefaultObserver observer;
  IMediaObserver& base = observer;
  // The empty braces zero the records' plain members, so the default bodies meet null pointers and
  // zero lengths.
  VideoFrame frame{};
  MediaPacket packet{};
  AudioFrame audio{};
  DataChannelStats stats{};
  base.onPeerConnectionState("u", kPeerStateConnected, nullptr);
  base.onRemoteVideoFrame("u", frame, "c", nullptr);
  base.onRemoteAudioFrame("u", audio, "c", nullptr);
  base.onRemoteEncodedVideo("u", packet, "c", kMediaChannelVideo, nullptr);
  base.onDataChannelStat(stats);
  base.onEvent("u", 1, 200001, 0, "{}", nullptr);
  EXPECT_TRUE(base.onInvite("peer", nullptr));

  // The second onInvite shows that an object that was copied and then assigned to still dispatches
  // to the default body.
  DefaultObserver copy(observer);  // exported copy constructor and assignment
  copy = observer;
  EXPECT_TRUE(copy.onInvite("peer", nullptr));
}

TEST(StrovaAbi, VersionTexts) {
  // An exact comparison: a new version text has to be changed here and in the log format test of
  // the host engine, which expects the same string.
  EXPECT_STREQ(GetStrovaVersion(), "strova release2.4.0:db38728 2024/11/04-14:27:43");
  // Fatal on purpose, because strlen on the next line must not receive a null pointer.
  ASSERT_NE(GetNodrixVersion(), nullptr);
  EXPECT_GT(std::strlen(GetNodrixVersion()), 0u);
}

}  // namespace
