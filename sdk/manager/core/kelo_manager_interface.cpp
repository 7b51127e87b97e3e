// Construction, teardown and the small fixed bodies of the session manager base.
#include "manager/core/kelo_manager_interface.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "IMediaEngine.h"
#include "signal/kelo_signal_client_interface.h"
#include "strova_api.h"

// Runs the message loop on a thread of its own from construction until Destroy, or until the
// destructor when Destroy was skipped. Both paths keep one order: end the diagnosis, stop and
// clear the loop, then join the thread. The two task threads are the last declared members, so
// they go after the destructor body but before the state their tasks use. The other bodies are
// fallbacks for the mode classes to override, plus access to the signal client, which is held
// weakly behind a mutex.
KeloManagerInterface::KeloManagerInterface()
    : callback_thread_("callback_thread", "CALLBACK"), control_thread_("control_task") {
  try {
    // Started in the body, so the loop and both task threads are already constructed when Run
    // begins.
    message_thread_ = std::thread([this] { message_loop_.Run(); });
  } catch (const std::system_error&) {
    // Callers get this one code whatever the failed start reported.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
}

KeloManagerInterface::~KeloManagerInterface() {
  // An owner that skipped Destroy (a mode constructor that failed) still must not leave the
  // message thread running: a joinable std::thread would end the process.
  if (message_thread_.joinable() && message_thread_.get_id() != std::this_thread::get_id()) {
    EndDiagnosis();
    message_loop_.Stop();
    message_loop_.Clear();
    message_thread_.join();
  }
  // Buffers must come from the malloc family; a null entry is harmless to free.
  for (uint8_t* buffer : convert_buffers_) std::free(buffer);
}

int32_t KeloManagerInterface::Destroy() {
  // A running diagnosis would hold the message thread for up to 25 s: it ends now and reports so.
  EndDiagnosis();
  message_loop_.Stop();
  message_loop_.Clear();
  if (message_thread_.joinable()) {
    if (message_thread_.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, so Destroy has to be called from another thread; the steps
      // below are not reached.
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    message_thread_.join();
  }
  if (event_flush_task_id_ >= 0) {
    control_thread_.RemoveRepeatTask(event_flush_task_id_);
    // Back to -1, so a second Destroy does not remove the task twice.
    event_flush_task_id_ = -1;
  }
  KELO_LOG_OWN(kLogInfo, "KeloManagerInterface::~KeloManagerInterface, begin!");
  control_thread_.DropQueuedTasks();
  KELO_LOG_OWN(kLogInfo, "KeloManagerInterface::~KeloManagerInterface, MediaRegisterLogFunc nullptr");
  MediaRegisterLogFunc(nullptr, nullptr);
  return 1;
}

void KeloManagerInterface::SetGatewayVersionFlag(bool flag) { gateway_version_flag_.store(flag); }

int32_t KeloManagerInterface::DisconnectPeer(const int32_t* window_fds, int32_t num) {
  // No peer is closed here: this interrupts RTC configuration requests, later ones too, until
  // SetRtcConfigDefault.
  return SetRtcConfigInterrupted(window_fds, num);
}

// The fallback results differ: an error here, -1 for adding or modifying content, yet 0 for
// external audio and 1 for the double resize, which do nothing.
int32_t KeloManagerInterface::AudioMute(const std::string&, int32_t) { return KELO_ERR_NOT_INIT; }
int32_t KeloManagerInterface::AddExtensionRenderContent(int32_t, int32_t, void*, int32_t, int32_t, int32_t,
                                                        int32_t, int32_t, int32_t, int32_t, int32_t,
                                                        int32_t) {
  return -1;
}
int32_t KeloManagerInterface::ModifyExtensionRenderContent(int32_t, int32_t, int32_t, void*, int32_t, int32_t,
                                                           int32_t, int32_t, int32_t, int32_t, int32_t,
                                                           int32_t, int32_t) {
  return -1;
}
void KeloManagerInterface::DeleteExtensionRenderContent(int32_t, int32_t) {}
int32_t KeloManagerInterface::ExternAudioData(const std::string&, const void*, int32_t, int32_t, int32_t) {
  return 0;
}
int32_t KeloManagerInterface::SendDigitalResizeDouble(const std::string&, int32_t, int32_t, int32_t, int32_t,
                                                      int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                                      int32_t) {
  return 1;
}
void KeloManagerInterface::UpdateFieldVersion(const std::string&, const std::string&) {}

int32_t KeloManagerInterface::JoinEngineRoom(quvix::IMediaEngine* engine, int32_t app_id, const char* room_id,
                                             const char* user_id, const char* user_sig, int32_t value1,
                                             int32_t value2, const char* schedule_address) {
  // The engine must not be null. Any nonzero value2 becomes true: 0 gives false, 2 and -1 give
  // true.
  return engine->Join(app_id, room_id, user_id, user_sig, value1, value2 != 0, schedule_address);
}

void KeloManagerInterface::SetSignalClient(std::weak_ptr<KeloSignalClientInterface> client) {
  std::lock_guard<std::mutex> lock(signal_client_mutex_);
  signal_client_ = std::move(client);
}

std::shared_ptr<KeloSignalClientInterface> KeloManagerInterface::LockSignalClient() const {
  std::lock_guard<std::mutex> lock(signal_client_mutex_);
  // The returned pointer keeps the client alive during use and is empty once it is gone; the mutex
  // is released on return.
  return signal_client_.lock();
}

void KeloManagerInterface::SetRtcSignal(const std::string& signal) {
  rtc_signal_ = signal;
  // Set for an empty signal as well.
  has_rtc_signal_ = true;
}
