// What a stream's connection measures, in the three forms the engine hands on: per-track
// statistics (the observer's RTCStatistics and the statistics object of the room's signalling
// server), transport statistics (NetworkStatsArray) and data-channel counters; and the list of
// published or subscribed channels for the signalling server.
#include <deque>

#include "IMediaObserver.h"
#include "engine/MediaEngine.h"
#include "log/engine_log.h"
#include "stream/BaseStream.h"
#include "track/MediaTrack.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {
namespace {

// Limits on the entries handed to the observer in one call; records beyond them are left out.
constexpr uint32_t kMaxTrackEntries = 999;
constexpr size_t kMaxNetworkEntries = 10;

sio::message_ptr integer(int64_t value) { return sio::message::create_int(value); }
// A null pointer becomes an empty string, since a std::string must not be built from null.
sio::message_ptr text(const char* value) {
  return sio::message::create_string(value != nullptr ? value : "");
}

// Takes values from both sources: bitrate comes from the entry, already multiplied by 1000, while
// sample rate, level and energy come from the record. The entry must therefore be filled before
// this is called. Encoder details are added only for a sent track.
sio::message_ptr audioObject(const RTCTrackStats& entry, const rtc::TrackStatsRecord& record) {
  auto object = sio::message::create_object();
  object->set("trackId", text(entry.trackId));
  object->set("sampleRate", integer(record.sampleRate));
  object->set("bitrate", integer(entry.bitrate));
  object->set("totalSendPkts", integer(entry.totalSendPkts));
  object->set("audioLevel", integer(record.audioLevel));
  object->set("audioEnergy", integer(record.audioEnergy));
  object->set("lostRate", integer(entry.lostRate));
  object->set("jitter", integer(entry.jitter));
  if (entry.isSend == 1) {
    object->set("audioEncoderName", text(entry.audioEncoderName));
    object->set("audioEncoderPlatform", text(entry.audioEncoderPlatform));
    object->set("audioEncoderState", integer(entry.audioEncoderState));
  }
  return object;
}

// Describes one video or screen track; any kind other than screen is labelled "video". A sent
// track carries its encoder's details, a received one those of its decoder and renderer, so a
// reader must not expect both sets of keys.
sio::message_ptr videoObject(const RTCTrackStats& entry, const rtc::TrackStatsRecord& record, int kind) {
  auto object = sio::message::create_object();
  object->set("trackId", text(entry.trackId));
  object->set("mediaType", text(kind == kMediaChannelScreen ? "screen" : "video"));
  object->set("captureFps", integer(record.captureFps));
  object->set("sendFps", integer(record.sendFps));
  object->set("totalSendPkts", integer(entry.totalSendPkts));
  object->set("width", integer(entry.width));
  object->set("height", integer(entry.height));
  object->set("bitrate", integer(entry.bitrate));
  object->set("lostRate", integer(entry.lostRate));
  object->set("jitter", integer(entry.jitter));
  if (entry.isSend == 1) {
    object->set("videoEncoderName", text(entry.videoEncoderName));
    object->set("videoEncoderPlatform", text(entry.videoEncoderPlatform));
    object->set("videoEncoderState", integer(entry.videoEncoderState));
    object->set("hardwareVideoEncoder", integer(entry.hardwareVideoEncoder != 0 ? 1 : 0));
  } else {
    object->set("videoDecoderName", text(entry.videoDecoderName));
    object->set("videoDecoderPlatform", text(entry.videoDecoderPlatform));
    object->set("videoDecoderState", integer(entry.videoDecoderState));
    object->set("hardwareVideoDecoder", integer(entry.hardwareVideoDecoder != 0 ? 1 : 0));
    object->set("videoRenderName", text(entry.videoRenderName));
    object->set("videoRenderPlatform", text(entry.videoRenderPlatform));
    object->set("videoRenderState", integer(entry.videoRenderState));
  }
  return object;
}

// The record's own values, as the entry carries them.
void copyRecord(RTCTrackStats& entry, const rtc::TrackStatsRecord& record) {
  entry.width = record.width;
  entry.height = record.height;
  // The product is formed in unsigned arithmetic because signed overflow would be undefined. A
  // record value of 2500 becomes 2500000.
  entry.bitrate = static_cast<int32_t>(static_cast<uint32_t>(record.bitrate) * 1000u);  // wraps in 32 bits
  entry.rtt = record.rtt;
  entry.engineValue1 = record.engineValue1;
  entry.engineValue2 = record.engineValue2;
  entry.jitter = record.jitter;
  entry.frameCount = record.frameCount;
  entry.lostRate = static_cast<int64_t>(record.lostRate);
  entry.totalSendPkts = record.totalSendPkts;
  entry.engineValue3 = record.engineValue3;
  entry.engineValue4 = record.engineValue4;
  entry.keyFrameCount = record.keyFrameCount;
  entry.iceTimeoutCount = record.iceTimeoutCount;
  entry.decodeCost = record.decodeCost;
  entry.totalDelay = static_cast<int64_t>(record.totalDelay);
  entry.renderCost = record.renderCost;
  entry.reserved1 = 0;
  entry.engineValue5 = record.engineValue5;
  entry.nackCount = record.nackCount;
  entry.reserved2 = 0;
  entry.reserved3 = 0;
  entry.stun = 0;
  entry.engineValue6 = record.engineValue6;
  // The text pointers from here on borrow the record's strings. The entry may be used only while
  // the record exists unchanged, which statsTask ensures by passing the entries on before it
  // returns.
  entry.videoEncoderName = record.videoEncoderName.c_str();
  entry.videoEncoderPlatform = record.videoEncoderPlatform.c_str();
  entry.videoEncoderState = record.videoEncoderState;
  entry.hardwareVideoEncoder = static_cast<int8_t>(record.hardwareVideoEncoder);
  entry.videoDecoderName = record.videoDecoderName.c_str();
  entry.videoDecoderPlatform = record.videoDecoderPlatform.c_str();
  entry.videoDecoderState = record.videoDecoderState;
  entry.hardwareVideoDecoder = static_cast<int8_t>(record.hardwareVideoDecoder);
  entry.videoRenderName = record.videoRenderName.c_str();
  entry.videoRenderPlatform = record.videoRenderPlatform.c_str();
  entry.videoRenderState = record.videoRenderState;
  entry.audioEncoderName = record.audioEncoderName.c_str();
  entry.audioEncoderPlatform = record.audioEncoderPlatform.c_str();
  entry.audioEncoderState = record.audioEncoderState;
}

}  // namespace

// Only starts the measurement: the connection's completion calls onStates, which posts statsTask
// to the engine, and message is filled there. The return value is 0 in every case, so it does not
// tell the caller whether results will follow.
int BaseStream::getStats(const sio::message_ptr& message, std::shared_ptr<void> hold) {
  const int state = m_state.load();
  const std::string user = BaseStream::getUserId();
  // Relies on the order of the state values: disconnected and every state numbered above it are
  // refused.
  if (state >= kPeerStateDisconnected) {
    LOG_WARN("getStats m_state:" << state << " userId:" << logtext::OutsideId(user));
    return 0;
  }
  rtc::PeerConnectionInterface* connection = getPeerConnection();
  if (connection == nullptr) return 0;
  LOG_INFO("getStats userId:" << logtext::OutsideId(user));
  // The completion holds the stream only weakly: once the stream is gone it does nothing.
  std::weak_ptr<BaseStream> weak = weak_from_this();
  connection->GetStats([weak, message, hold](const std::vector<rtc::TrackStatsRecord>& records) {
    if (std::shared_ptr<BaseStream> self = weak.lock()) self->onStates(message, records, hold);
  });
  LOG_INFO("end, getStats userId:" << logtext::OutsideId(user));
  return 0;
}

// Passes the results on to the engine's task queue. The records are copied into the task because
// the reference belongs to the completion. The task never reads hold; capturing it keeps whatever
// it owns alive until the task itself is destroyed.
void BaseStream::onStates(const sio::message_ptr& message, const std::vector<rtc::TrackStatsRecord>& records,
                          std::shared_ptr<void> hold) {
  postToEngine([this, message, records, hold] { statsTask(message, records); });
}

// Fills two outputs in one pass over the records: the entries for the observer and the objects set
// in message. The entries hold bare pointers to local strings and to the records, so everything
// they refer to has to outlive the observer call at the end.
void BaseStream::statsTask(const sio::message_ptr& message,
                           const std::vector<rtc::TrackStatsRecord>& records) {
  const std::string streamUser = BaseStream::getUserId();
  const std::string user = getUserId();
  // Allocated at full size at once, since statistics keeps the address of the first entry and a
  // growing vector would move it.
  std::vector<RTCTrackStats> entries(kMaxTrackEntries + 1);
  std::deque<std::string> trackIds;  // stable addresses for the entries' texts
  RTCStatistics statistics{entries.data(), 0};
  auto videoStats = sio::message::create_array();
  int64_t totalBitrate = 0;
  int32_t lastRtt = 0;
  const int joinSucc = m_engine != nullptr ? m_engine->getJoinSuccCount() : 0;
  const int joinFail = m_engine != nullptr ? m_engine->getJoinFailCount() : 0;
  const int leaves = m_engine != nullptr ? m_engine->getLeaveCount() : 0;

  for (const rtc::TrackStatsRecord& record : records) {
    if (statistics.count >= kMaxTrackEntries) break;
    RTCTrackStats& entry = entries[statistics.count++];
    entry = RTCTrackStats{};
    entry.streamUserId = streamUser.c_str();
    entry.userId = user.c_str();
    std::string trackId = record.trackId;
    int kind = kMediaChannelVideo;
    // A record is matched first to a track of this stream by id, and otherwise to a received ssrc,
    // which supplies the announced channel name and kind. If neither is found, it keeps its own
    // track id and counts as video.
    if (std::shared_ptr<MediaTrack> track = findTrack(record.trackId)) {
      entry.keyFrameRequestCount = track->getCounter();
      entry.pubCount = track->getPubCount();
      entry.unpubCount = track->getUnpubCount();
      entry.subCount = track->getSubCount();
      entry.unsubCount = track->getUnsubCount();
      kind = track->getMediaChannelType();
    } else {
      std::lock_guard<std::mutex> lock(m_ssrcMutex);
      auto it = m_ssrcInfos.find(record.ssrc);
      if (it != m_ssrcInfos.end()) {
        kind = it->second.kind;
        trackId = it->second.channelId;
      }
    }
    // The entry has to point into the deque, as the local trackId ends with this pass of the loop.
    trackIds.push_back(trackId);
    entry.trackId = trackIds.back().c_str();
    // copyRecord comes second, so its values stand in the fields it sets. Both must precede
    // audioObject and videoObject, which read the finished entry.
    fillTrackStats(entry, record);
    copyRecord(entry, record);
    entry.joinSuccCount = joinSucc;
    entry.joinFailCount = joinFail;
    entry.leaveCount = leaves;
    if (kind == kMediaChannelAudio) {
      // There is one audio object, and a later audio record replaces an earlier one; video and
      // screen records collect in an array.
      message->set("audioStats", audioObject(entry, record));
    } else {
      videoStats->push(videoObject(entry, record, kind));
    }
    // Adds bitrates already multiplied by 1000, in 64 bits so that the sum of many tracks does not
    // overflow. The round-trip time is not combined: the last record's value is the one reported.
    totalBitrate += entry.bitrate;
    lastRtt = record.rtt;
  }
  message->set("videoStats", videoStats);
  auto network = sio::message::create_object();
  network->set("totalBitrate", integer(totalBitrate));
  network->set("rtt", integer(lastRtt));
  message->set("networkStats", network);

  // With no records the message still receives an empty videoStats array and zero network totals;
  // only the observer call is left out.
  if (statistics.count == 0) return;
  IMediaObserver* obs = observer(nullptr);
  if (obs == nullptr) return;
  LOG_INFO("onRTCStatistics begin! userId:" << logtext::Outside(streamUser));
  // The observer may use the entries and their texts only during this call, because they are
  // destroyed when the task ends.
  obs->onRTCStatistics(&statistics);
  LOG_INFO("onRTCStatistics end! userId:" << logtext::Outside(streamUser));
}

// Returns -2 without a connection; 0 means only that the request was made. Unlike getStats, the
// completion calls the observer directly and does not post to the engine, so the callback runs
// wherever the connection runs its completions.
int BaseStream::getNetworkStats() {
  rtc::PeerConnectionInterface* connection = getPeerConnection();
  if (connection == nullptr) return -2;
  std::weak_ptr<BaseStream> weak = weak_from_this();
  connection->GetTransportStats([weak](const std::vector<rtc::TransportStatsRecord>& records) {
    // Holding self for the whole completion keeps the stream alive during the observer call.
    std::shared_ptr<BaseStream> self = weak.lock();
    if (!self) return;
    void* userData = nullptr;
    IMediaObserver* obs = self->observer(&userData);
    if (obs == nullptr) return;
    const std::string user = self->BaseStream::getUserId();
    const bool publish = self->isPublishStream();
    // The array is on the stack, and its texts belong to user and to the records, so the observer
    // must copy whatever it wants to keep after onNetworkStat returns.
    NetworkStats entries[kMaxNetworkEntries] = {};
    NetworkStatsArray array{entries, 0};
    for (const rtc::TransportStatsRecord& record : records) {
      // An eleventh record and those after it are dropped.
      if (array.count >= kMaxNetworkEntries) break;
      NetworkStats& entry = entries[array.count++];
      entry.userId = user.c_str();
      entry.isPublish = publish;
      entry.localIp = record.localIp.c_str();
      entry.localPort = record.localPort;
      entry.remoteIp = record.remoteIp.c_str();
      entry.remotePort = record.remotePort;
      entry.send = record.send;
      entry.recv = record.recv;
      entry.rtt = record.rtt;
      entry.loss = record.loss;
    }
    // Called even when there are no records, with a count of 0.
    obs->onNetworkStat(&array, userData);
  });
  return 0;
}

// Returns -1 for a null out and -2 without a connection, leaving out untouched in both cases. The
// counters are read directly after the request, without a completion as in the other two forms.
int BaseStream::getDataChannelStats(DataChannelStats* out) {
  if (out == nullptr) return -1;
  rtc::PeerConnectionInterface* connection = getPeerConnection();
  if (connection == nullptr) return -2;
  rtc::DataChannelStatsRecord record;
  connection->GetDataChannelStats(&record);
  // The text lives as long as the stream's user id is not replaced (the caller's period).
  m_dcStatsUserId = BaseStream::getUserId();
  out->userId = m_dcStatsUserId.c_str();
  out->sendPacketNum = record.sendPacketNum;
  out->sendBytes = record.sendBytes;
  out->sendKbps = record.sendKbps;
  out->sendFreq = record.sendFreq;
  out->recvPacketNum = record.recvPacketNum;
  out->recvBytes = record.recvBytes;
  out->recvKbps = record.recvKbps;
  out->recvFreq = record.recvFreq;
  out->sendBlock = record.sendBlock;
  out->sendFreqLimit = record.sendFreqLimit;
  return 0;
}

// Appends an entry to the caller's array for each channel that is published or subscribed.
void BaseStream::getTrackInfo(const sio::message_ptr& tracks) {
  const std::string user = BaseStream::getUserId();
  std::map<std::string, std::shared_ptr<MediaTrack>> channels;
  {
    // The map is copied so that m_mutex is not held while the entries are built and logged; the
    // copied shared_ptrs keep the tracks alive even if a channel is removed meanwhile.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    channels = m_channels;
  }
  for (const auto& [id, track] : channels) {
    const bool published = track->m_hasPubOrSub;
    LOG_INFO("userId:" << logtext::OutsideId(user) << " trackId:" << id
                       << " has pub or sub:" << (published ? "true" : "false"));
    if (!published) continue;
    auto entry = sio::message::create_object();
    entry->set("trackId", sio::message::create_string(id));
    entry->set("mediaType", sio::message::create_string(mediaKindText(track->getMediaChannelType())));
    tracks->push(entry);
  }
}

}  // namespace strova
