// The four data channels of a stream's connection, the frame header of the two framed ones, the
// choice of channel when sending, and the receive path with its duplicate suppression.
//
// Framed message: byte 0 flags (bits 0-1 version, bit 2 must be 0), bytes 1-2 the sequence
// number (most significant byte first), and for version 1 bytes 3-10 the sender id (least
// significant byte first); the payload follows to the end of the message.
#include <chrono>
#include <cstring>

#include "IMediaObserver.h"
#include "base/log_preview.h"
#include "engine/MediaEngine.h"
#include "engine/RoomLimits.h"
#include "log/engine_log.h"
#include "stream/BaseStream.h"
#include "stream/DcFrame.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {
namespace {

constexpr const char* kPlainLabel = "datachannel";
constexpr const char* kReliableLabel = "reliableDatachannel";
constexpr const char* kFramedUnreliableLabel = "dcUnreliable";
constexpr const char* kFramedReliableLabel = "dcReliable";
constexpr uint32_t kHeaderV0 = 3;
constexpr uint32_t kHeaderV1 = 11;

int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void BaseStream::setDataChannelParam(const DataChannelParam& param) {
  {
    std::lock_guard<std::mutex> lock(m_dcParamMutex);
    m_dcParam = param;
  }
  LOG_INFO("userId:" << logtext::OutsideId(BaseStream::getUserId()) << " reliable:"
                     << (param.reliable ? 1 : 0) << " max_retrans_times:" << param.max_retrans_times
                     << " max_expired_ms:" << param.max_expired_ms);
}

DataChannelParam BaseStream::dataChannelParam() const {
  std::lock_guard<std::mutex> lock(m_dcParamMutex);
  return m_dcParam;
}

bool BaseStream::createDataChannel() {
  rtc::PeerConnectionInterface* connection = getPeerConnection();
  if (connection == nullptr) return false;
  if (m_dataChannel == 0) return true;
  const DataChannelParam limits = dataChannelParam();
  const rtc::DataChannelInit plain{0, 0, limits.max_retrans_times, limits.max_expired_ms};
  const rtc::DataChannelInit reliable{1, 1, limits.max_retrans_times, limits.max_expired_ms};
  m_dataChannel = connection->CreateDataChannel(kPlainLabel, plain);
  m_reliableDataChannel = connection->CreateDataChannel(kReliableLabel, reliable);
  m_unReliableDataChannel = connection->CreateDataChannel(kFramedUnreliableLabel, plain);
  m_reliableDc = connection->CreateDataChannel(kFramedReliableLabel, reliable);
  LOG_INFO("CreateDataChannel m_dataChannel:" << m_dataChannel
                                              << " m_reliableDataChannel:" << m_reliableDataChannel
                                              << " max_retrans_times:" << limits.max_retrans_times
                                              << " max_expired_ms:" << limits.max_expired_ms);
  return m_dataChannel == 0 && m_reliableDataChannel == 0 && m_unReliableDataChannel == 0 &&
         m_reliableDc == 0;
}

int BaseStream::sendMessageViaDataChannel(const std::string& data, int length,
                                          const DataChannelParam& param) {
  rtc::PeerConnectionInterface* connection = getPeerConnection();
  if (connection == nullptr) {
    LOG_ERROR("m_peerConnection is nullptr");
    return -1;
  }
  const int state = m_state.load();
  if (state != kPeerStateConnected) {
    LOG_ERROR("not connected m_state:" << state);
    return -1;
  }
  // Never more than the caller's bytes.
  const uint32_t size =
      length < 0 ? 0u : static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(length), data.size()));
  const rtc::SendDataOptions options{param.max_retrans_times, param.max_expired_ms};

  if (m_config.data_doule_trans != 0 && param.allow_double_trans) {
    std::string frame(kHeaderV1 + size, '\0');
    const uint16_t seq = m_dcSeq++;
    const uint64_t sender = m_engine != nullptr ? m_engine->getDcSenderId() : 0;
    frame[0] = 0x01;
    frame[1] = static_cast<char>(seq >> 8);
    frame[2] = static_cast<char>(seq & 0xFF);
    for (int i = 0; i < 8; ++i) frame[3 + i] = static_cast<char>((sender >> (8 * i)) & 0xFF);
    if (size > 0) std::memcpy(&frame[kHeaderV1], data.data(), size);
    const uint32_t frameSize = static_cast<uint32_t>(frame.size());
    if (param.reliable) {
      if (m_reliableDc != 0) {
        LOG_ERROR("m_reliableDc not use datachannel");
        return -1;
      }
      return connection->SendData(kFramedReliableLabel, frame.data(), frameSize, options);
    }
    if (m_unReliableDataChannel != 0) {
      LOG_ERROR("m_unReliableDataChannel not use datachannel");
      return -1;
    }
    // With a single path the message leaves twice; the receiver drops the second copy.
    if (m_engine == nullptr || m_engine->getTransAddrList().size() < 2) {
      connection->SendData(kFramedUnreliableLabel, frame.data(), frameSize, options);
    }
    return connection->SendData(kFramedUnreliableLabel, frame.data(), frameSize, options);
  }

  if (param.reliable) {
    if (m_reliableDataChannel != 0) {
      LOG_ERROR("m_reliableDataChannel not use datachannel");
      return -1;
    }
    return connection->SendData(kReliableLabel, data.data(), size, options);
  }
  if (m_dataChannel != 0) {
    LOG_ERROR("m_dataChannel not use datachannel");
    return -1;
  }
  return connection->SendData(kPlainLabel, data.data(), size, options);
}

// Drops the window used least recently, never the one of keep (m_dedupMutex held).
void BaseStream::dropLeastRecentWindow(uint64_t keep) {
  auto oldest = m_dedupWindows.end();
  for (auto it = m_dedupWindows.begin(); it != m_dedupWindows.end(); ++it) {
    if (it->first != keep &&
        (oldest == m_dedupWindows.end() || it->second.lastUse < oldest->second.lastUse)) {
      oldest = it;
    }
  }
  if (oldest != m_dedupWindows.end()) m_dedupWindows.erase(oldest);
}

bool BaseStream::acceptFramed(const uint8_t* data, uint32_t length, uint32_t* headerLength) {
  DcFrameHeader h;
  switch (readDcFrameHeader(data, length, &h)) {
    case DcFrameFault::kReservedBit:
      LOG_ERROR("dc not supprt << userId:" << logtext::OutsideId(BaseStream::getUserId())
                                           << " version:" << h.version);
      return false;
    case DcFrameFault::kVersion:
      LOG_ERROR("dc not supprt version:" << h.version
                                         << " userId:" << logtext::OutsideId(BaseStream::getUserId()));
      return false;
    case DcFrameFault::kShort:
      LOG_ERROR("dc message shorter than its header, len:" << length << " version:" << h.version << " userId:"
                                                           << logtext::OutsideId(BaseStream::getUserId()));
      return false;
    case DcFrameFault::kNone:
      break;
  }
  const int64_t now = monotonicMs();
  bool reset = false;
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(m_dedupMutex);
    auto [it, added] = m_dedupWindows.try_emplace(h.sender);
    DcDedupWindow& window = it->second;
    if (added) {
      window.lastUseMs = now;
      if (m_dedupWindows.size() > kMaxDcSenderWindows) {
        dropLeastRecentWindow(h.sender);
        dropped = ++m_droppedDcWindows;
      }
    }
    window.lastUse = ++m_dedupUses;
    if (!admitToDcWindow(window, h.sequence, now, &reset)) return false;  // a repeat: dropped without a word
  }
  if (dropped > 0 && refusalWorthALine(dropped)) {
    LOG_WARN("dc sender beyond the limit of "
             << kMaxDcSenderWindows << " windows, the least recent one forgotten"
             << " (" << dropped << " so far) userId:" << logtext::OutsideId(BaseStream::getUserId()));
  }
  if (reset)
    LOG_INFO("dc timeout, reset queue, uuid:" << h.sender
                                              << " userId:" << logtext::OutsideId(BaseStream::getUserId()));
  *headerLength = h.length;
  return true;
}

void BaseStream::ReceivedDataMessage(const std::string& label, const uint8_t* data, uint32_t length) {
  void* userData = nullptr;
  IMediaObserver* obs = observer(&userData);
  if (obs == nullptr) return;
  const std::string bytes = length > 0 && data != nullptr
                                ? std::string(reinterpret_cast<const char*>(data), length)
                                : std::string();
  const uint8_t* copy = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  const bool reliable = label == kReliableLabel;
  uint32_t header = 0;
  if (!reliable && size > kHeaderV0 && (label == kFramedUnreliableLabel || label == kFramedReliableLabel)) {
    if (!acceptFramed(copy, size, &header)) return;
  }
  const char* payload = bytes.data() + header;
  const uint32_t payloadLength = size - header;
  LOG_INFO("ReceivedDataMessage userId:" << logtext::OutsideId(BaseStream::getUserId(), 2) << " len:"
                                         << payloadLength << " msg:" << logPreview(payload, payloadLength)
                                         << " reliable:" << (reliable ? 1 : 0)
                                         << " label:" << logtext::OutsideShare(label, 2));
  const std::string user = getUserId();
  obs->onCustomDataFromDataChannel(user.c_str(), payload, static_cast<int>(payloadLength), reliable,
                                   userData);
}

void BaseStream::OnDataChannelSendThreshold(uint32_t threshold, uint32_t) {
  void* userData = nullptr;
  IMediaObserver* obs = observer(&userData);
  if (obs == nullptr) return;
  const std::string user = getUserId();
  obs->onDataChannelSendThreshold(user.c_str(), threshold, userData);
}

}  // namespace strova
