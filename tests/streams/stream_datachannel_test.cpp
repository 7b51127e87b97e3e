// Data channels of a stream against the nodrix test peer in another process: the four channels
// and their limits, the channel chosen for each message and the frame header as the far end
// records it, the refusals, and the receive path with its duplicate suppression fed with bytes
// the far end sends.
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fnv1a.h"
#include "heap_usage.h"
#include "rtc/connection_settings.h"
#include "stream_observer.h"
#include "wait_until.h"

using namespace streamtest;
using nodrixtest::Hex;
using nodrixtest::Unhex;

namespace {

// Reaches the stream's protected send sequence through a member pointer formed in a subclass.
struct SequenceAccess : strova::BaseStream {
  static void set(strova::BaseStream& stream, uint16_t value) { stream.*(&SequenceAccess::m_dcSeq) = value; }
};

// Reads the stream's protected duplicate windows the same way.
struct DedupAccess : strova::BaseStream {
  static size_t windows(strova::BaseStream& stream) {
    std::lock_guard<std::mutex> lock(stream.*(&DedupAccess::m_dedupMutex));
    return (stream.*(&DedupAccess::m_dedupWindows)).size();
  }
};

struct FarMessage {
  std::string label;
  size_t length = 0;
  std::string head;  // first 64 bytes
};

// What the far end received since the last call.
std::vector<FarMessage> farMessages(FarEnd& far) {
  std::vector<FarMessage> out;
  for (const std::string& line : far.process().TakeAll("data ")) {
    std::istringstream in(line.substr(5));
    FarMessage m;
    std::string hex;
    in >> m.label >> m.length >> hex;
    m.head = Unhex(hex);
    out.push_back(m);
  }
  return out;
}

std::vector<FarMessage> waitFarMessages(FarEnd& far, size_t atLeast,
                                        std::chrono::milliseconds settle = 300ms) {
  std::vector<FarMessage> got;
  eventually(
      [&] {
        for (FarMessage& m : farMessages(far)) got.push_back(m);
        return got.size() >= atLeast;
      },
      5s);
  std::this_thread::sleep_for(settle);  // on purpose: a copy too many would come now
  for (FarMessage& m : farMessages(far)) got.push_back(m);
  return got;
}

std::string frame(int flags, uint16_t seq, uint64_t sender, const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>(flags));
  out.push_back(static_cast<char>(seq >> 8));
  out.push_back(static_cast<char>(seq & 0xFF));
  if ((flags & 3) == 1) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((sender >> (8 * i)) & 0xFF));
  }
  return out + payload;
}

void farSend(FarEnd& far, const std::string& label, const std::string& bytes) {
  far.process().Send("send " + label + " " + Hex(bytes));
}

}  // namespace

TEST(StreamDataChannel, FourChannelsWithTheirFlagsAndLimitsNewLimitsFromTheNextConnection) {
  DataSetup s(0);
  LogCapture log;
  auto channels = [&] {
    rtc::ConnectionSettings settings;
    s.fixture.onLoop(
        [&] { EXPECT_TRUE(rtc::GetConnectionSettings(s.stream->getPeerConnection(), &settings)); });
    return settings.data_channels;
  };
  s.fixture.onLoop([&] { s.stream->createPeerConnection(true); });
  using Init = rtc::DataChannelInit;
  auto expectChannels = [&](int retrans, int expired) {
    const auto got = channels();
    const std::vector<std::pair<std::string, Init>> want = {{"datachannel", {0, 0, retrans, expired}},
                                                            {"reliableDatachannel", {1, 1, retrans, expired}},
                                                            {"dcUnreliable", {0, 0, retrans, expired}},
                                                            {"dcReliable", {1, 1, retrans, expired}}};
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].first);
      EXPECT_EQ(got[i].first, want[i].first);
      EXPECT_EQ(got[i].second.ordered, want[i].second.ordered);
      EXPECT_EQ(got[i].second.reliable, want[i].second.reliable);
      EXPECT_EQ(got[i].second.max_retrans_times, want[i].second.max_retrans_times);
      EXPECT_EQ(got[i].second.max_expired_ms, want[i].second.max_expired_ms);
    }
  };
  expectChannels(-1, -1);
  EXPECT_EQ(
      log.waitCount(
          "CreateDataChannel m_dataChannel:0 m_reliableDataChannel:0 max_retrans_times:-1 max_expired_ms:-1"),
      1u);

  s.fixture.onLoop([&] { s.stream->setDataChannelParam(DataChannelParam{false, 3, 250, false}); });
  EXPECT_EQ(log.waitCount("userId:op-7 reliable:0 max_retrans_times:3 max_expired_ms:250"), 1u);
  expectChannels(-1, -1);  // the connection keeps its channels
  s.fixture.onLoop([&] { s.stream->reGenPeerConnection(true); });
  expectChannels(3, 250);
}

TEST(StreamDataChannel, ChannelChoiceAndFramingAsTheFarEndRecordsThem) {
  DataSetup s(1);
  // The engine's join gives the sender id: the FNV-1a hash of its user id.
  s.fixture.engine()->Join(1400, "room-dc", "op-7", "sig", 0, false, "http://127.0.0.1:1/");
  const uint64_t sender = strova::fnv1a64("op-7");
  ASSERT_EQ(s.fixture.engine()->getDcSenderId(), sender);
  ASSERT_TRUE(s.connect());

  struct Case {
    bool doubleTrans;
    bool allow;
    bool reliable;
    const char* label;
    bool framed;
    size_t copies;
  };
  const Case cases[] = {
      {false, true, true, "reliableDatachannel", false, 1},
      {false, true, false, "datachannel", false, 1},
      {true, false, true, "reliableDatachannel", false, 1},
      {true, false, false, "datachannel", false, 1},
      {true, true, true, "dcReliable", true, 1},
      {true, true, false, "dcUnreliable", true, 2},
  };
  uint16_t nextSeq = 0;
  int index = 0;
  for (const Case& c : cases) {
    const std::string payload = "case-" + std::to_string(index++) + std::string("\0z", 2);
    SCOPED_TRACE(payload);
    s.setDoubleTrans(c.doubleTrans);
    EXPECT_EQ(s.send(payload, DataChannelParam{c.reliable, -1, -1, c.allow}), 0);
    const auto got = waitFarMessages(*s.far, c.copies);
    ASSERT_EQ(got.size(), c.copies);
    for (const FarMessage& m : got) {
      EXPECT_EQ(m.label, c.label);
      EXPECT_EQ(m.head, c.framed ? frame(1, nextSeq, sender, payload) : payload);
      EXPECT_EQ(m.length, payload.size() + (c.framed ? 11 : 0));
    }
    if (c.framed) ++nextSeq;  // one counter for both framed channels; both copies share it
  }
  // The echoes of the far end come back; the doubled message is delivered once.
  const std::string doubled = "case-5" + std::string("\0z", 2);
  EXPECT_TRUE(eventually([&] { return s.observer.countOf(doubled) == 1; }));
  std::this_thread::sleep_for(200ms);  // on purpose: a second delivery would come now
  EXPECT_EQ(s.observer.countOf(doubled), 1u);

  // The counter wraps from 65535 to 0.
  s.fixture.onLoop([&] { SequenceAccess::set(*s.stream, 65535); });
  for (uint16_t seq : {uint16_t{65535}, uint16_t{0}}) {
    EXPECT_EQ(s.send("w", DataChannelParam{true, -1, -1, true}), 0);
    const auto got = waitFarMessages(*s.far, 1, 0ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].head, frame(1, seq, sender, "w"));
  }

  // With two transport addresses an unreliable framed message leaves once.
  s.fixture.engine()->AddTransAddr(2, 0, "127.0.0.1");
  EXPECT_EQ(s.send("once", DataChannelParam{false, -1, -1, true}), 0);
  const auto once = waitFarMessages(*s.far, 1);
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].head, frame(1, 1, sender, "once"));
}

TEST(StreamDataChannel, EachRefusalHasItsLineAndMinusOne) {
  DataSetup s(2);
  LogCapture log;
  const DataChannelParam framedReliable{true, -1, -1, true};
  EXPECT_EQ(s.send("x", framedReliable), -1);
  EXPECT_EQ(log.waitCount("m_peerConnection is nullptr"), 1u);

  // A connection made without the stream's creation steps has no data channels: the
  // configuration is read back from a probe stream's connection.
  rtc::ConnectionSettings settings;
  s.fixture.onLoop([&] {
    auto probe = s.fixture.makeStream("probe", rangeBase(2), rangeBase(2) + 4);
    probe->createPeerConnection(true);
    rtc::GetConnectionSettings(probe->getPeerConnection(), &settings);
    probe->deletePeerConnection();
  });
  s.fixture.onLoop([&] { s.stream->createPeerConnection(settings.configuration); });
  EXPECT_EQ(s.send("x", framedReliable), -1);
  EXPECT_EQ(log.waitCount("not connected m_state:0"), 1u);
  ASSERT_TRUE(s.far->ready());
  bool accepted = false;
  s.fixture.onLoop([&] { accepted = s.stream->negotiate(s.far.get()); });
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(eventually([&] { return s.stream->getState() == kPeerStateConnected; }));
  struct Case {
    bool doubleTrans, allow, reliable;
    const char* line;
  };
  const Case cases[] = {
      {true, true, true, "m_reliableDc not use datachannel"},
      {true, true, false, "m_unReliableDataChannel not use datachannel"},
      {true, false, true, "m_reliableDataChannel not use datachannel"},
      {false, true, false, "m_dataChannel not use datachannel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    s.setDoubleTrans(c.doubleTrans);
    EXPECT_EQ(s.send("x", DataChannelParam{c.reliable, -1, -1, c.allow}), -1);
    EXPECT_EQ(log.waitCount(c.line), 1u);
  }
  std::this_thread::sleep_for(200ms);  // on purpose: nothing may reach the far end
  EXPECT_TRUE(farMessages(*s.far).empty());
}

TEST(StreamDataChannel, ReceivedBytesFramesRepeatsAndBadHeaders) {
  DataSetup s(3, "op-9");
  LogCapture log;
  ASSERT_TRUE(s.connect());
  const uint64_t gw = strova::fnv1a64("gw-1");
  const uint64_t other = strova::fnv1a64("gw-2");
  auto delivered = [&](const std::string& bytes, size_t n) {
    return eventually([&] { return s.observer.countOf(bytes) >= n; }, 5s);
  };

  // Plain channels: whole, never deduplicated; reliable only on "reliableDatachannel".
  struct Plain {
    const char* label;
    std::string bytes;
    bool reliable;
  };
  const Plain plains[] = {
      {"datachannel", std::string("p\0q", 3), false},
      {"reliableDatachannel", "rel-msg", true},
      {"dcReliable", std::string("\x01\x00\x07", 3), false},  // 3 bytes or fewer: whole
      {"dcUnreliable", "ab", false},
      {"dcReliable", "z", false},
  };
  for (const Plain& p : plains) {
    SCOPED_TRACE(p.label);
    farSend(*s.far, p.label, p.bytes);
    farSend(*s.far, p.label, p.bytes);
    ASSERT_TRUE(delivered(p.bytes, 2));
    for (const auto& m : s.observer.messages()) {
      if (m.bytes != p.bytes) continue;
      EXPECT_EQ(m.reliable, p.reliable);
      EXPECT_EQ(m.user, "op-9");
      EXPECT_NE(m.thread, s.loopThread);
      EXPECT_NE(m.thread, std::this_thread::get_id());
    }
  }
  // Zero bytes arrive whole on nodrix's thread.
  farSend(*s.far, "datachannel", "");
  ASSERT_TRUE(delivered("", 1));

  // A framed message from the reliable channel arrives with reliable false; a repeat within 3 s
  // is dropped without a line.
  farSend(*s.far, "dcReliable", frame(1, 40, gw, "first"));
  ASSERT_TRUE(delivered("first", 1));
  for (const auto& m : s.observer.messages()) {
    if (m.bytes == "first") {
      EXPECT_FALSE(m.reliable);
    }
  }
  // The first delivery's own line may come a moment after the delivery: counted once it is there.
  testsupport::WaitUntil([&] { return log.count("first") >= 1; }, 2000ms);
  const size_t linesBefore = log.count("first");
  farSend(*s.far, "dcUnreliable", frame(1, 40, gw, "first"));
  // Two senders interleaved on one stream: each has its own window.
  farSend(*s.far, "dcUnreliable", frame(1, 40, other, "from-other"));
  farSend(*s.far, "dcUnreliable", frame(1, 40, other, "from-other"));
  farSend(*s.far, "dcUnreliable", frame(1, 41, gw, "second"));
  farSend(*s.far, "dcUnreliable", frame(1, 41, gw, "second"));
  ASSERT_TRUE(delivered("second", 1));
  ASSERT_TRUE(delivered("from-other", 1));
  std::this_thread::sleep_for(300ms);  // on purpose: a repeat delivered again would come now
  EXPECT_EQ(s.observer.countOf("first"), 1u);
  EXPECT_EQ(s.observer.countOf("second"), 1u);
  EXPECT_EQ(s.observer.countOf("from-other"), 1u);
  EXPECT_EQ(log.count("first"), linesBefore);

  // Version 0: three header bytes, sender 0.
  farSend(*s.far, "dcReliable", frame(0, 7, 0, "v0-payload"));
  ASSERT_TRUE(delivered("v0-payload", 1));

  // Sequence numbers wrapping from 65535 to 0 keep being delivered.
  for (uint16_t seq : {uint16_t{65534}, uint16_t{65535}, uint16_t{0}, uint16_t{1}}) {
    farSend(*s.far, "dcReliable", frame(1, seq, other, "wrap-" + std::to_string(seq)));
  }
  for (const char* w : {"wrap-65534", "wrap-65535", "wrap-0", "wrap-1"}) EXPECT_TRUE(delivered(w, 1)) << w;

  // Bad headers are dropped with their lines.
  struct Bad {
    std::string bytes;
    const char* line;
  };
  const Bad bads[] = {
      {frame(1 | 4, 50, gw, "bit2"), "dc not supprt << userId:op-9 version:1"},
      {frame(2, 51, gw, "v2"), "dc not supprt version:2 userId:op-9"},
      {frame(3, 52, gw, "v3"), "dc not supprt version:3 userId:op-9"},
      {frame(1, 53, gw, "").substr(0, 4), "dc message shorter than its header, len:4 version:1"},
      {frame(1, 54, gw, "").substr(0, 10), "dc message shorter than its header, len:10 version:1"},
  };
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.line);
    const size_t before = s.observer.messages().size();
    farSend(*s.far, "dcReliable", b.bytes);
    EXPECT_EQ(log.waitCount(b.line), 1u);
    EXPECT_EQ(s.observer.messages().size(), before);
  }

  // The sender who left loses its window: its next repeat is delivered again.
  s.fixture.onLoop([&] { s.stream->onUserleave("gw-1"); });
  farSend(*s.far, "dcReliable", frame(1, 41, gw, "second"));
  ASSERT_TRUE(delivered("second", 2));

  // After more than 3000 ms of silence the window is reset and a repeat is delivered again.
  std::this_thread::sleep_for(3200ms);  // on purpose: more than the 3000 ms of silence that reset the window
  farSend(*s.far, "dcReliable", frame(1, 41, gw, "second"));
  ASSERT_TRUE(delivered("second", 3));
  EXPECT_EQ(log.waitCount("dc timeout, reset queue, uuid:" + std::to_string(gw) + " userId:op-9"), 1u);
}

// The message shows in the log up to its first zero byte, at most 256 bytes, and its length.
TEST(StreamDataChannel, ReceivedMessageLineShowsAtMost256Bytes) {
  DataSetup s(4);
  LogCapture log;
  ASSERT_TRUE(s.connect());
  const std::string longText(400, 'k');
  farSend(*s.far, "datachannel", longText);
  farSend(*s.far, "datachannel", std::string("vis\0hidden", 10));
  ASSERT_TRUE(eventually([&] { return s.observer.countOf(longText) == 1; }));
  EXPECT_EQ(log.waitCount("len:400 msg:" + std::string(256, 'k') + " reliable:0 label:datachannel"), 1u);
  EXPECT_EQ(log.waitCount("len:10 msg:vis reliable:0 label:datachannel"), 1u);
  // The line is written as the message arrives, the delivery to the observer follows it.
  EXPECT_TRUE(eventually([&] { return s.observer.countOf(std::string("vis\0hidden", 10)) == 1; }));
}

// Sender ids are the peer's choice: a stream keeps the duplicate windows of its 64 most recent
// senders. At 64 senders every repeat is dropped; a 65th sender takes the place of the least recent
// one, whose repeat then comes through, while the 64 others stay suppressed. 5,000 ids cost no more.
TEST(StreamDataChannel, DuplicateWindowsOfAtMost64Senders) {
  LogCapture log;
  DataSetup s(5);
  ASSERT_TRUE(s.connect());
  auto receive = [&](uint64_t sender, uint16_t seq) {
    const std::string bytes = frame(1, seq, sender, "m" + std::to_string(sender) + "-" + std::to_string(seq));
    s.stream->ReceivedDataMessage("dcReliable", reinterpret_cast<const uint8_t*>(bytes.data()),
                                  static_cast<uint32_t>(bytes.size()));
  };
  auto count = [&](uint64_t sender, uint16_t seq) {
    return s.observer.countOf("m" + std::to_string(sender) + "-" + std::to_string(seq));
  };
  for (uint64_t sender = 1; sender <= 64; ++sender) receive(sender, 7);
  EXPECT_EQ(DedupAccess::windows(*s.stream), 64u);
  for (uint64_t sender = 1; sender <= 64; ++sender) receive(sender, 7);
  for (uint64_t sender = 1; sender <= 64; ++sender) EXPECT_EQ(count(sender, 7), 1u) << sender;

  receive(65, 7);  // sender 1 is the least recent now
  EXPECT_EQ(DedupAccess::windows(*s.stream), 64u);
  for (uint64_t sender = 2; sender <= 65; ++sender) receive(sender, 7);
  for (uint64_t sender = 2; sender <= 65; ++sender) EXPECT_EQ(count(sender, 7), 1u) << sender;
  receive(1, 7);
  EXPECT_EQ(count(1, 7), 2u);
  EXPECT_EQ(
      log.waitCount("dc sender beyond the limit of 64 windows, the least recent one forgotten (1 so far)"),
      1u);

  const size_t heapBefore = testsupport::HeapInUseBytes();
  for (uint64_t sender = 1000; sender < 6000; ++sender) receive(sender, 9);
  const size_t heapAfter = testsupport::HeapInUseBytes();
  std::cout << "heap after 5,000 sender ids: " << (static_cast<double>(heapAfter) - heapBefore) / 1e6
            << " MB more" << std::endl;
  EXPECT_EQ(DedupAccess::windows(*s.stream), 64u);
  // The most recent senders still have their windows.
  for (uint64_t sender = 5936; sender < 6000; ++sender) receive(sender, 9);
  for (uint64_t sender = 5936; sender < 6000; ++sender) EXPECT_EQ(count(sender, 9), 1u) << sender;
}
