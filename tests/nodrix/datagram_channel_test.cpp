// Fragmenting, retransmission limits and single delivery of datagram messages.
#include <gtest/gtest.h>

#include "datagram_channel.h"
#include "wire.h"

namespace nodrix {
namespace {

// Header fields of one datagram, with the bytes left after them as the payload.
struct Parsed {
  std::string label;
  uint32_t id;
  uint16_t index, count;
  std::string bytes;
};

// Skips one leading byte and the key, then reads the header in wire order. Each read moves the
// reader on, so the payload is whatever remains after the count. The datagram must be at least as
// long as the skipped prefix, because the size subtraction is unsigned.
Parsed Parse(const std::string& dg) {
  ByteReader r(reinterpret_cast<const uint8_t*>(dg.data()) + 1 + kDatagramKeyBytes,
               dg.size() - 1 - kDatagramKeyBytes);
  Parsed p;
  r.ShortText(&p.label);
  p.id = r.U32();
  p.index = r.U16();
  p.count = r.U16();
  p.bytes.assign(reinterpret_cast<const char*>(r.position()), r.remaining());
  return p;
}

TEST(DatagramChannel, RetransmitsWithinTheLimitsUntilAcknowledged) {
  struct Case {
    DatagramLimits limits;
    int expected_copies;  // when never acknowledged, over 1 s with a 10 ms retransmission time
  };
  // A limit of -1 is unset, and with both unset nothing is repeated. {2, -1} gives the first copy
  // plus two more; {-1, 55} gives copies at 0, 10, 20, 30, 40 and 50 ms; in {100, 25} the time
  // runs out first, after 0, 10 and 20.
  const Case cases[] = {{{-1, -1}, 1}, {{0, -1}, 1}, {{2, -1}, 3}, {{-1, 0}, 1},
                        {{-1, 55}, 6}, {{100, 25}, 3}, {{1, 1000}, 2}};
  for (const auto& c : cases) {
    DatagramSender sender(std::string(8, 'k'), 1400);
    std::vector<std::string> out;
    // Ten bytes fit in one datagram, so the size of out counts copies, not fragments.
    const uint8_t data[10] = {1, 2, 3};
    sender.Queue("dc", data, sizeof data, c.limits, 0, &out);
    for (int64_t t = 1; t <= 1000; ++t) sender.Tick(t, 10, &out);
    EXPECT_EQ(static_cast<int>(out.size()), c.expected_copies)
        << c.limits.max_retrans_times << "/" << c.limits.max_expired_ms;
    // Once its limit is reached, a message must also leave the sender's queue.
    EXPECT_EQ(sender.pending(), 0u);
  }
  // An acknowledged fragment is not sent again.
  DatagramSender sender(std::string(8, 'k'), 1400);
  std::vector<std::string> out;
  // An empty message still produces one datagram. Five retransmissions are allowed, so only the
  // acknowledgement can keep the count at one.
  sender.Queue("dc", nullptr, 0, {5, -1}, 0, &out);
  Parsed p = Parse(out[0]);
  sender.OnAck("dc", p.id, p.index);
  for (int64_t t = 1; t <= 200; ++t) sender.Tick(t, 10, &out);
  EXPECT_EQ(out.size(), 1u);
}

TEST(DatagramChannel, LargeMessagesAreSplitAndPutTogetherOnceInAnyOrder) {
  DatagramSender sender(std::string(8, 'k'), 200);
  std::string msg(5000, '\0');
  // The pattern repeats every 256 bytes, more than a fragment holds, so swapped neighbours would
  // show in the comparison.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7);
  std::vector<std::string> out;
  sender.Queue("dcUnreliable", reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), {3, -1},
               0, &out);
  ASSERT_GT(out.size(), 20u);
  for (const auto& dg : out) EXPECT_LE(dg.size(), 200u);
  DatagramReassembler reassembler;
  std::vector<DatagramReassembler::Message> whole;
  // Backwards, with every fragment twice (as retransmissions would bring them).
  for (int round = 0; round < 2; ++round) {
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      Parsed p = Parse(*it);
      ASSERT_TRUE(reassembler.OnFragment(p.label, p.id, p.index, p.count,
                                         reinterpret_cast<const uint8_t*>(p.bytes.data()),
                                         p.bytes.size(), 0, &whole));
    }
  }
  // The second round replays a message already delivered, and it must be accepted without being
  // delivered again.
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].label, "dcUnreliable");
  EXPECT_EQ(whole[0].bytes, msg);
  // Malformed fragment numbers are refused.
  EXPECT_FALSE(reassembler.OnFragment("x", 1, 3, 3, nullptr, 0, 0, &whole));
  // Valid indexes run from 0 to count - 1, so a count of 0 admits none.
  EXPECT_FALSE(reassembler.OnFragment("x", 1, 0, 0, nullptr, 0, 0, &whole));
}

TEST(DatagramChannel, IncompleteMessagesExpire) {
  DatagramReassembler reassembler;
  std::vector<DatagramReassembler::Message> whole;
  const uint8_t b[4] = {};
  reassembler.OnFragment("dc", 9, 0, 2, b, 4, 0, &whole);
  // The fragment came at 0, so its age of 20000 is past the 10000 allowed.
  reassembler.Expire(20000, 10000);
  reassembler.OnFragment("dc", 9, 1, 2, b, 4, 20001, &whole);
  EXPECT_TRUE(whole.empty());  // the first half was dropped: the message never completes
}

}  // namespace
}  // namespace nodrix
