/*
 * Cuts messages into numbered fragments, resends those not acknowledged, and joins received
 * fragments back into messages. On the sending side Queue hands out the first copies and keeps in
 * pending_ those that may be resent; OnAck removes them, and Tick resends or gives up on the rest.
 * On the receiving side OnFragment gathers parts until a message is whole, and Expire frees those
 * that stay incomplete. Neither class sends or reads a clock: datagrams and messages go to the
 * caller's out vector, and all times passed to one object must come from the same clock.
 */
#include "datagram_channel.h"

#include <algorithm>

#include "wire.h"

namespace nodrix {

DatagramSender::DatagramSender(std::string key, size_t max_datagram)
    : key_(std::move(key)), max_datagram_(max_datagram) {}

void DatagramSender::Queue(const std::string& label, const uint8_t* data, size_t size,
                           DatagramLimits limits, int64_t now_ms, std::vector<std::string>* out) {
  // Must match the fields written in the loop: type, key, label length and label, message id,
  // index, count.
  const size_t header = 1 + kDatagramKeyBytes + 1 + label.size() + 4 + 2 + 2;
  // The floor of 16 keeps the subtraction from wrapping and the divisor below from being zero.
  const size_t chunk = max_datagram_ > header + 16 ? max_datagram_ - header : 16;
  // Rounds up: with chunks of 1160, 2500 bytes make 3 fragments, the last of 180. An empty message
  // still takes one fragment, so that it arrives at all.
  size_t count = size == 0 ? 1 : (size + chunk - 1) / chunk;
  if (count > 0xffff) return;  // the caller keeps messages below that size
  uint32_t id = ++next_id_[label];
  int32_t retrans = limits.max_retrans_times;
  int64_t deadline = limits.max_expired_ms >= 0 ? now_ms + limits.max_expired_ms : -1;
  // With only a time limit, retrans stays negative and the deadline alone ends the resending.
  if (retrans < 0 && deadline < 0) retrans = 0;  // no limit given: sent once
  for (size_t i = 0; i < count; ++i) {
    size_t off = i * chunk;
    size_t n = std::min(chunk, size - std::min(size, off));
    std::string dg;
    ByteWriter w(&dg);
    w.U8(static_cast<uint8_t>(DatagramType::kFragment));
    w.Bytes(key_.data(), kDatagramKeyBytes);
    w.ShortText(label);
    w.U32(id);
    w.U16(static_cast<uint16_t>(i));
    w.U16(static_cast<uint16_t>(count));
    w.Bytes(data + off, n);
    out->push_back(dg);
    if (retrans == 0 || limits.max_expired_ms == 0) continue;  // nothing to retransmit
    Pending p;
    p.datagram = std::move(dg);
    p.first_sent_ms = p.last_sent_ms = now_ms;
    p.retrans_left = retrans;
    p.deadline_ms = deadline;
    // Widened before the shift so that the id keeps its high bits; the index fits the low 16
    // because count is at most 0xffff. Id 5, index 2 gives 327682.
    pending_[Key(label, static_cast<uint64_t>(id) << 16 | i)] = std::move(p);
  }
}

// Erasing a missing key does nothing, so a repeated or late acknowledgement is harmless.
void DatagramSender::OnAck(const std::string& label, uint32_t message_id, uint16_t index) {
  pending_.erase(Key(label, static_cast<uint64_t>(message_id) << 16 | index));
}

void DatagramSender::Tick(int64_t now_ms, int64_t rto_ms, std::vector<std::string>* out) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    Pending& p = it->second;
    // Tested before the resend, so a fragment at its deadline is dropped, not sent once more.
    if (p.deadline_ms >= 0 && now_ms >= p.deadline_ms) {
      ++abandoned_;
      it = pending_.erase(it);
      continue;
    }
    if (now_ms - p.last_sent_ms >= rto_ms) {
      // The last copy also gets a full rto_ms to be acknowledged. With 2 retransmissions, an rto
      // of 100 and timely ticks, a fragment goes out at 0, 100 and 200 and is given up at 300.
      if (p.retrans_left == 0) {
        ++abandoned_;
        it = pending_.erase(it);
        continue;
      }
      out->push_back(p.datagram);
      ++retransmitted_;
      p.last_sent_ms = now_ms;
      if (p.retrans_left > 0) --p.retrans_left;
    }
    ++it;
  }
}

// Covers deadlines as well as resends, and may lie in the past when Tick is overdue; pass the same
// rto_ms to both.
int64_t DatagramSender::NextDue(int64_t rto_ms) const {
  int64_t due = -1;
  for (const auto& kv : pending_) {
    int64_t t = kv.second.last_sent_ms + rto_ms;
    if (kv.second.deadline_ms >= 0) t = std::min(t, kv.second.deadline_ms);
    if (due < 0 || t < due) due = t;
  }
  return due;
}

// True means only that the fragment was acceptable: duplicates and fragments over the budget
// return it too.
bool DatagramReassembler::OnFragment(const std::string& label, uint32_t message_id,
                                     uint16_t index, uint16_t count, const uint8_t* data,
                                     size_t size, int64_t now_ms, std::vector<Message>* out) {
  if (count == 0 || index >= count) return false;
  auto& done = delivered_[label];
  if (done.ids.count(message_id)) return true;  // a retransmission of what was delivered
  if (count == 1) {
    out->push_back(Message{label, std::string(reinterpret_cast<const char*>(data), size)});
  } else {
    auto key = std::make_pair(label, message_id);
    auto it = partial_.find(key);
    if (it == partial_.end()) {
      if (buffered_bytes_ + size > kMaxBufferedBytes) return true;  // over budget: dropped
      Partial p;
      p.count = count;
      p.parts.resize(count);
      p.have.assign(count, false);
      p.first_ms = now_ms;
      it = partial_.emplace(key, std::move(p)).first;
    }
    Partial& p = it->second;
    // The index was checked against this fragment's count only; a different count could put it
    // past the end of have and parts.
    if (p.count != count) return false;
    if (p.have[index]) return true;
    // Comes before have is set, so a later copy of a fragment dropped here can still fill its
    // place.
    if (buffered_bytes_ + size > kMaxBufferedBytes) return true;
    p.have[index] = true;
    p.parts[index].assign(reinterpret_cast<const char*>(data), size);
    buffered_bytes_ += size;
    if (++p.received < p.count) return true;
    Message m{label, {}};
    // Joins by index, whatever the order of arrival, and gives the bytes back to the budget.
    for (auto& part : p.parts) {
      m.bytes += part;
      buffered_bytes_ -= part.size();
    }
    partial_.erase(it);
    out->push_back(std::move(m));
  }
  // Reached only after delivery; an id recorded earlier would make the test at the top discard the
  // remaining fragments.
  done.ids.insert(message_id);
  done.order.push_back(message_id);
  // ids and order hold the same entries, so the oldest leaves both together.
  if (done.order.size() > kRememberDelivered) {
    done.ids.erase(done.order.front());
    done.order.pop_front();
  }
  return true;
}

// Age counts from the first fragment, and later ones do not extend it. The id is not recorded as
// delivered, so a fragment arriving afterwards starts the message anew.
void DatagramReassembler::Expire(int64_t now_ms, int64_t max_age_ms) {
  for (auto it = partial_.begin(); it != partial_.end();) {
    if (now_ms - it->second.first_ms > max_age_ms) {
      for (auto& part : it->second.parts) buffered_bytes_ -= part.size();
      it = partial_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace nodrix
