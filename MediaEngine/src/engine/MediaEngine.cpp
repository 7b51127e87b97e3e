/*
 * Runs an engine's life from construction to teardown and moves work from the calling threads onto
 * its run loop. Most setters here record a choice under a mutex, check canPost() and post a task
 * that does the stream work; events reach the observer the same way. One timer posts a monitoring
 * tick to the loop, the other deletes retired socket.io clients without going through it. Teardown
 * depends on its order: timers stop, connections and signalling are taken down on the loop, the
 * loop is destroyed, and then the streams and device managers are released.
 */
#include "engine/MediaEngine.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/RunLoop.h"
#include "log/engine_log.h"
#include "outside_ids.h"
#include "outside_text.h"
#include "signalling/SignalHttpClient.h"
#include "stream/SendStream.h"

namespace strova {

MediaEngine::MediaEngine(const EngineConfig& config)
    : m_config(config), m_httpCancel(std::make_shared<SignalHttpCancel>()) {
  createDeviceManagers();
  LOG_INFO("");
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  // The loop has to exist before the steps below, since the monitoring timer posts to it. Until
  // this assignment canPost() is false and posting calls return early.
  m_runLoop = RunLoop::create();
  initPeerConnection();
  createLocalStream();
}

MediaEngine::~MediaEngine() {
  LOG_INFO("begin! userId:" << logtext::OutsideId(userId()));
  // The timers stop first, so that no new tick starts while the members it uses are being taken
  // down.
  m_monitorTimer.stop();
  m_cleanupTimer.stop();
  // A monitorTick() still queued on the loop sees this flag and skips the liveness check.
  m_left = true;
  m_httpCancel->cancel();  // a scheduling request in flight on the loop ends now
  // The remote streams and the signalling client belong to the loop thread, so their connections
  // are closed there rather than on the thread that deletes the engine.
  if (canPost()) m_runLoop->invoke([this] { teardownTask(); });
  LOG_INFO("delete m_runLoop begin!");
  RunLoop::destroy(m_runLoop);
  // With the pointer null, canPost() turns away calls that arrive while the remaining members are
  // released.
  m_runLoop = nullptr;
  LOG_INFO("delete m_runLoop end!");
  m_remoteStreams.clear();
  LOG_INFO("delete localStream begin!");
  // The raw pointer does not own the stream, so it is cleared before the shared pointer that does.
  m_sendStream = nullptr;
  m_localStream.reset();
  m_videoDeviceManager.reset();
  m_desktopManager.reset();
  m_micManager.reset();
  m_playoutManager.reset();
  LOG_INFO("end!");
  // Retired socket.io clients still waiting are deleted with the engine.
  std::deque<RetiredSocketIo> retired;
  {
    std::lock_guard<std::mutex> lock(m_socketMutex);
    // The queue is taken out under the lock and the deleters run after it, so a deleter that
    // queues another client cannot deadlock on m_socketMutex.
    retired.swap(m_socketDeletionQueue);
  }
  for (const RetiredSocketIo& entry : retired) {
    if (entry.deleter != nullptr) entry.deleter(entry.client);
  }
}

// Its lines carry the destructor's name, as the task queued by it.
void MediaEngine::teardownTask() {
  static constexpr char kTask[] = "MediaEngine::~MediaEngine::task";
  // Only the connections go here; the stream objects stay in the map until the destructor clears
  // it after the loop is gone.
  for (auto& [user, stream] : m_remoteStreams) deletePeerConnections(stream);
  if (m_localStream) {
    STROVA_LOG_AS(kLogInfo, kTask, "delete local peerconnection begin!");
    deletePeerConnections(m_localStream);
    STROVA_LOG_AS(kLogInfo, kTask, "delete local peerconnection end!");
    detachChannels(m_localStream);
  }
  if (m_sigalling) {
    STROVA_LOG_AS(kLogInfo, kTask, "delete signalling begin!");
    deleteSignalling();
    STROVA_LOG_AS(kLogInfo, kTask, "delete signalling end!");
  }
  // From here on canPost() refuses new tasks, and with the observer cleared below, an event task
  // already queued finds nobody to call.
  m_destroyed = true;
  setObserverBinding(nullptr, nullptr);
}

void MediaEngine::initPeerConnection() {
  LOG_INFO("begin!");
  m_monitorTimer.start(2000, [this] {
    // The tick is posted because it reads the streams and m_sigalling, which are confined to the
    // loop thread.
    if (canPost()) m_runLoop->post([this] { monitorTick(); });
  });
  // This tick needs nothing but the queue and its mutex, so it runs straight from the timer and a
  // slow client deletion does not hold up the loop.
  m_cleanupTimer.start(2000, [this] { cleanupTick(); });
  LOG_INFO("end!");
}

bool MediaEngine::createLocalStream() {
  LOG_INFO("begin!");
  if (m_localStream) {
    m_sendStream = nullptr;
    m_localStream.reset();
    LOG_INFO("release old local stream!");
  }
  m_localStream = makeLocalStream();
  m_sendStream = dynamic_cast<SendStream*>(m_localStream.get());
  LOG_INFO("end!");
  return true;
}

// --- observer -------------------------------------------------------------------------------

MediaEngine::ObserverBinding MediaEngine::observerBinding() {
  std::lock_guard<std::mutex> lock(m_observerMutex);
  // Observer and user data are copied as a pair under one lock. Callers invoke the observer on the
  // copy, after the lock is released, so a callback may ask for the binding again without
  // deadlock.
  return m_observer;
}

void MediaEngine::setObserverBinding(IMediaObserver* observer, void* userData) {
  std::lock_guard<std::mutex> lock(m_observerMutex);
  m_observer.observer = observer;
  m_observer.userData = userData;
}

IMediaObserver* MediaEngine::getMediaObserver(void** userData) {
  const ObserverBinding binding = observerBinding();
  if (userData != nullptr) *userData = binding.userData;
  return binding.observer;
}

int MediaEngine::RegisterMediaObserver(IMediaObserver* observer, void* userData) {
  if (canPost()) {
    // Changing the observer in a loop task keeps it from falling in the middle of deliverEvent()
    // or monitorTick(), which run on the same loop. Once the engine can no longer post, the call
    // changes nothing and still returns 0.
    m_runLoop->invoke([this, observer, userData] {
      LOG_INFO("p2pObsverver: " << static_cast<const void*>(observer));
      setObserverBinding(observer, userData);
    });
  }
  return 0;
}

// --- events ---------------------------------------------------------------------------------

void MediaEngine::onEvent(const EngineEvent& event) {
  if (!canPost()) return;
  // The task holds its own copy, so the caller's event may go away at once. Its time was taken at
  // construction and is not the time of delivery.
  m_runLoop->post([this, event] { deliverEvent(event); });
}

void MediaEngine::deliverEvent(const EngineEvent& event) {
  ObserverBinding binding = observerBinding();
  if (binding.observer != nullptr) {
    // These locals keep the text alive for the callback; the observer gets bare pointers that end
    // with it and must copy what it wants to keep.
    const std::string attr = event.attributeJson();
    const std::string user = userId();
    binding.observer->onEvent(user.c_str(), event.level(), event.event(), event.ts(), attr.c_str(),
                              binding.userData);
  }
  STROVA_LOG_AS(kLogDebug, "MediaEngine::onEvent::task",
                "onEvent, ev:" << logtext::Outside(event.fullJson()));
}

// --- timers ---------------------------------------------------------------------------------

void MediaEngine::monitorTick() {
  STROVA_LOG_OWN_AS(kLogInfo, "MediaEngine::monitorTick",
                    "run loop task size:" << m_runLoop->queuedTaskCount()
                                          << " userId:" << logtext::OutsideId(userId(), 2)
                                          << " roomId:" << logtext::OutsideShare(roomId(), 2));
  collectStreamStatistics();
  DataChannelStats stats{};
  // Declared out here because stats.userId may point into it until onDataChannelStat() returns.
  std::string user;
  fillDataChannelStats(stats);
  ObserverBinding binding = observerBinding();
  if (binding.observer != nullptr) {
    if (stats.userId == nullptr) {
      user = userId();
      stats.userId = user.c_str();
    }
    binding.observer->onDataChannelStat(stats);
  }
  if (m_sigalling && !m_left) checkSignallingLiveness();
}

void MediaEngine::cleanupTick() {
  RetiredSocketIo entry;
  size_t remaining = 0;
  {
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (m_socketDeletionQueue.empty()) return;
    // One client goes per tick, so three waiting clients take three ticks. The logged size counts
    // those left afterwards: 2, 1, then 0.
    entry = m_socketDeletionQueue.front();
    m_socketDeletionQueue.pop_front();
    remaining = m_socketDeletionQueue.size();
  }
  LOG_INFO("delete socketio begin! size:" << remaining);
  // Runs outside m_socketMutex, so queueSocketIoForDeletion() need not wait for a slow deletion.
  if (entry.deleter != nullptr) entry.deleter(entry.client);
  LOG_INFO("delete socketio end!");
}

void MediaEngine::queueSocketIoForDeletion(void* client, void (*deleter)(void*)) {
  if (client == nullptr) return;
  LOG_INFO("in queue, userId:" << logtext::OutsideId(userId()));
  {
    std::lock_guard<std::mutex> lock(m_socketMutex);
    m_socketDeletionQueue.push_back(RetiredSocketIo{client, deleter});
  }
  LOG_INFO("in queue end, userId:" << logtext::OutsideId(userId()));
}

size_t MediaEngine::socketIoDeletionQueueSize() {
  std::lock_guard<std::mutex> lock(m_socketMutex);
  return m_socketDeletionQueue.size();
}

// --- accessors ------------------------------------------------------------------------------

std::string MediaEngine::userId() {
  // Returns a copy, so the caller holds no reference to text that a room operation may rewrite.
  // userId() and roomId() lock separately, so two calls in a row can straddle a change.
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_userId;
}

std::string MediaEngine::roomId() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_roomId;
}

DataChannelParam MediaEngine::dataChannelParam() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_dataChannelParam;
}

std::vector<TransAddr> MediaEngine::getTransAddrList() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_transAddrList;
}

std::vector<IceServerInfo> MediaEngine::iceServers() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_iceServers;
}

ExtCandidateAddr MediaEngine::extCandidateAddr() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_extCandidateAddr;
}

int MediaEngine::GetConstantCode() { return 1111; }

// The engine keeps ownership of the managers returned here and below; the pointers are valid no
// longer than the engine.
IMediaDeviceManager* MediaEngine::GetVideoDeviceManager() { return m_videoDeviceManager.get(); }

IMediaDesktopManager* MediaEngine::GetDesktopManager() { return m_desktopManager.get(); }

IMediaMicManager* MediaEngine::GetMicManager() { return m_micManager.get(); }

IMediaPlayoutManager* MediaEngine::GetPlayoutManager() { return m_playoutManager.get(); }

// --- device-manager hooks -------------------------------------------------------------------

void MediaEngine::setVideoCaptureIndex(const std::string& channelId, int index) {
  LOG_INFO("channelId:" << logtext::OutsideId(channelId) << " index:" << index);
  if (!canPost()) return;
  // Unlike the audio setters below, this one stores nothing in the engine: the index travels only
  // in the task, with its own copy of the channel id.
  m_runLoop->post([this, channelId, index] { streamSetVideoCaptureIndex(channelId, index); });
}

void MediaEngine::setAudioRecoderIndex(int index) {
  LOG_INFO("device index:" << index);
  {
    // Stored before the canPost() check, so the choice can be read through audioRecoderChoice() by
    // tracks made later, even if no task is posted.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_recoderIndex = index;
  }
  if (!canPost()) return;
  m_runLoop->post([this, index] { streamSetAudioRecoderIndex(index); });
}

void MediaEngine::setAudioRecoderName(const std::string& name) {
  LOG_INFO("device name:" << name);
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_recoderName = name;
  }
  if (!canPost()) return;
  m_runLoop->post([this, name] { streamSetAudioRecoderName(name); });
}

void MediaEngine::setAudioPlayOutIndex(int index) {
  LOG_INFO("device index:" << index);
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_playoutIndex = index;
  }
  if (!canPost()) return;
  m_runLoop->post([this, index] {
    // The map may be walked only on the loop thread. Streams added later are not reached by this
    // task and depend on the stored choice.
    for (auto& [user, stream] : m_remoteStreams) streamSetAudioPlayOutIndex(stream, index);
  });
}

void MediaEngine::setAudioPlayOutName(const std::string& name) {
  LOG_INFO("device name:" << name);
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_playoutName = name;
  }
  if (!canPost()) return;
  m_runLoop->post([this, name] {
    for (auto& [user, stream] : m_remoteStreams) streamSetAudioPlayOutName(stream, name);
  });
}

std::string MediaEngine::audioPlayOutName() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_playoutName;
}

MediaEngine::DeviceChoice MediaEngine::audioPlayOutChoice() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  // Name and index are read under one lock but set independently: index 2 followed by name "USB"
  // gives {"USB", 2}, since choosing by name does not reset the index.
  return {m_playoutName, m_playoutIndex};
}

MediaEngine::DeviceChoice MediaEngine::audioRecoderChoice() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return {m_recoderName, m_recoderIndex};
}

void MediaEngine::setDesktopIndex(const std::string& channelId, int64_t screenId) {
  LOG_INFO("channelId:" << logtext::OutsideId(channelId) << " screenId:" << screenId << ", not applied");
}

}  // namespace strova
