#pragma once
// Messages of data channels that are not reliable, carried in datagrams: split into fragments
// that fit one datagram, acknowledged one by one, retransmitted within the message's limits,
// put together again at the far end and delivered once, in any order.
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nodrix {

struct DatagramLimits {
  int32_t max_retrans_times = -1;  // < 0: unset
  int32_t max_expired_ms = -1;     // < 0: unset
};

class DatagramSender {
 public:
  // key: the first bytes of the far end's token, put in every datagram.
  DatagramSender(std::string key, size_t max_datagram);

  // Splits the message into datagrams, queues them and appends the ones to send now to out.
  void Queue(const std::string& label, const uint8_t* data, size_t size, DatagramLimits limits,
             int64_t now_ms, std::vector<std::string>* out);
  void OnAck(const std::string& label, uint32_t message_id, uint16_t index);
  // Appends retransmissions that are due (rto_ms after the last send) and drops fragments whose
  // limits ran out.
  void Tick(int64_t now_ms, int64_t rto_ms, std::vector<std::string>* out);
  // When the next retransmission is due, or -1 with nothing pending.
  int64_t NextDue(int64_t rto_ms) const;

  uint64_t retransmitted() const { return retransmitted_; }
  uint64_t abandoned() const { return abandoned_; }
  size_t pending() const { return pending_.size(); }

 private:
  struct Pending {
    std::string datagram;
    int64_t first_sent_ms = 0;
    int64_t last_sent_ms = 0;
    int32_t retrans_left = 0;  // < 0: no count limit
    int64_t deadline_ms = -1;  // < 0: no time limit
  };
  using Key = std::pair<std::string, uint64_t>;  // label, message id << 16 | index

  std::string key_;
  size_t max_datagram_;
  std::map<std::string, uint32_t> next_id_;
  std::map<Key, Pending> pending_;
  uint64_t retransmitted_ = 0;
  uint64_t abandoned_ = 0;
};

class DatagramReassembler {
 public:
  struct Message {
    std::string label;
    std::string bytes;
  };
  // One received fragment; a message that becomes whole is appended to out. Returns false when
  // the fragment is malformed. A fragment of a message already delivered is not delivered again.
  bool OnFragment(const std::string& label, uint32_t message_id, uint16_t index, uint16_t count,
                  const uint8_t* data, size_t size, int64_t now_ms, std::vector<Message>* out);
  // Drops incomplete messages older than the age.
  void Expire(int64_t now_ms, int64_t max_age_ms);

 private:
  struct Partial {
    uint16_t count = 0;
    uint16_t received = 0;
    std::vector<std::string> parts;
    std::vector<bool> have;
    int64_t first_ms = 0;
  };
  struct Delivered {
    std::set<uint32_t> ids;
    std::deque<uint32_t> order;
  };
  static constexpr size_t kMaxBufferedBytes = 64u * 1024 * 1024;
  static constexpr size_t kRememberDelivered = 4096;

  std::map<std::pair<std::string, uint32_t>, Partial> partial_;
  std::map<std::string, Delivered> delivered_;
  size_t buffered_bytes_ = 0;
};

}  // namespace nodrix
