// The receiving stream's media: encoded frames on a continuous per-ssrc timeline (the receive steps
// themselves are shared with the peer-to-peer stream: BaseStreamReceive.cpp) and the statistics of
// its received channels.
#include "stream/RemoteStream.h"

namespace strova {

void RemoteStream::OnReceivedFrame(uint32_t ssrc, rtc::EncodedFrame& frame) {
  receiveEncodedFrame(ssrc, frame, ReceiveTimes::kTimeline);
}

int RemoteStream::OnDecodedFrame(uint32_t ssrc, const rtc::DecodedFrame& frame) {
  return deliverDecodedFrame(ssrc, frame);
}

void RemoteStream::fillTrackStats(RTCTrackStats& entry, const rtc::TrackStatsRecord& report) {
  entry.isSend = 0;
  if (report.recvFps != 0) entry.fps = report.recvFps;
  if (const uint32_t average = takeRecvFrameInterval(report.trackId)) entry.recvFrameInterval = average;
}

}  // namespace strova
