/*
 * Registers a received channel and keeps its window, ssrc and render settings until they can be
 * pushed to the connection. startPreview, setSsrc and setRenderParam each store their value and
 * then call updateRender, which pushes everything only when a connection exists, the track is
 * added and the ssrc is not 0. The three calls may therefore come in any order: the first one made
 * with all conditions met also delivers what was stored earlier.
 */
#include "track/VideoTrack.h"

#include "base/random_helpers.h"
#include "log/engine_log.h"
#include "rtc/render_sink.h"
#include "stream/BaseStream.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {

constexpr MediaTrack::Registration VideoTrack::kRegistration;

VideoTrack::VideoTrack(int32_t mediaType, const std::string& userId, const std::string& channelId,
                       BaseStream* stream)
    : MediaTrack(userId, channelId, stream), m_trackId(createRandomUuidString()) {
  m_mediaType = mediaType;
}

VideoTrack::~VideoTrack() {
  LOG_INFO("begin!");
  // The class name turns off virtual dispatch, which in a destructor would not reach a derived
  // class anyway.
  VideoTrack::stopPreview();
  VideoTrack::enableTrack(false);
  LOG_INFO("end!");
}

void VideoTrack::addTrack() { addWith(kRegistration); }

void VideoTrack::removeTrack() { removeWith(kRegistration); }

void VideoTrack::enableTrack(bool enable) { enableWith(kRegistration, enable); }

int32_t VideoTrack::startTrack() {
  // Counts calls, so the number also rises when adding the track fails.
  ++m_subCount;
  addTrack();
  enableTrack(true);
  return 0;
}

int32_t VideoTrack::stopTrack() {
  ++m_unsubCount;
  enableTrack(false);
  return 0;
}

std::string VideoTrack::getTrackId() { return m_trackId; }

int32_t VideoTrack::getSubCount() { return m_subCount; }

int32_t VideoTrack::getUnsubCount() { return m_unsubCount; }

void VideoTrack::setSsrc(uint32_t ssrc) {
  // Unlike a sending track, a received one takes the ssrc it is given. It is stored before
  // updateRender because the render calls are addressed by it.
  m_ssrc = ssrc;
  updateRender();
}

void VideoTrack::startPreview(void* window) {
  LOG_INFO("userId=" << logtext::OutsideId(m_userId, 2)
                     << ", channelId=" << logtext::OutsideId(m_channelId, 2) << ", winId=" << window);
  m_hwnd = window;
  updateRender();
}

// Only logged: the window stays bound and rendering goes on until the track is disabled or
// removed; the next startPreview or setRenderParam binds the same window again.
void VideoTrack::stopPreview() { LOG_INFO("stop preview trackId:" << logtext::OutsideId(m_channelId)); }

void VideoTrack::setRenderParam(const RenderParam& r) {
  LOG_INFO("set render param, rotation:" << r.rotation << " fillmode:" << r.fillMode << " mirror:"
                                         << r.mirrorType << " super_resolution:" << r.super_resolution);
  static const int kDegrees[] = {0, 90, 180, 270};
  // The range check protects the table access; a code outside 0 to 3 keeps the earlier rotation,
  // while the other settings are still taken over.
  if (r.rotation >= 0 && r.rotation <= 3) m_renderParam.rotation = kDegrees[r.rotation];
  m_renderParam.fill_mode = r.fillMode;
  m_renderParam.mirror_type = r.mirrorType;
  m_renderParam.super_resolution = r.super_resolution;
  m_renderParam.light_level = r.light_level;
  updateRender();
}

void VideoTrack::updateRender() {
  rtc::PeerConnectionInterface* pc = getPeerConnection();
  if (pc == nullptr) {
    LOG_INFO("peer connect is nullptr, userId:" << logtext::OutsideId(m_userId, 2)
                                                << ", channelId=" << logtext::OutsideId(m_channelId, 2));
    return;
  }
  if (!m_isAdded) {
    LOG_INFO("track not add, userId:" << logtext::OutsideId(m_userId, 2)
                                      << ", channelId=" << logtext::OutsideId(m_channelId, 2));
    return;
  }
  // Zero stands for an ssrc not yet given. The window and settings stay stored, and setSsrc tries
  // again.
  if (m_ssrc == 0) {
    LOG_WARN("channel not add, userId=" << logtext::OutsideId(m_userId, 2)
                                        << ", channelId=" << logtext::OutsideId(m_channelId, 2));
    return;
  }
  // Size used when there is no window or its size cannot be read.
  int width = 640, height = 480;
  if (m_hwnd != nullptr) {
    // The window is bound before the settings are sent, and again on each update, so a changed
    // handle needs no separate step.
    pc->SetRemoteRenderWindow(m_ssrc, m_hwnd);
    int w = 0, h = 0;
    // A handle that is no X11 window and whose size was never declared is sized as if there were no window.
    if (rtc::render::GetWindowSize(m_hwnd, &w, &h)) {
      width = w;
      height = h;
    }
    LOG_INFO("window rect width:" << width << " height:" << height);
  }
  m_renderParam.width = width;
  m_renderParam.height = height;
  LOG_INFO("SetRemoteRenderParam, rotation:"
           << m_renderParam.rotation << " fillMode:" << m_renderParam.fill_mode
           << " mirrorType:" << m_renderParam.mirror_type << " width:" << width << " height:" << height
           << " super_resolution:" << m_renderParam.super_resolution
           << " light_level:" << m_renderParam.light_level);
  pc->SetRemoteRenderParam(m_ssrc, m_renderParam);
}

}  // namespace strova
