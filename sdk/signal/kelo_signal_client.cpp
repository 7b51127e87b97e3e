// KeloSignalClient: construction, start with the first connection and the registration wait,
// connection supervision (events, the 15-second reconnection task), the wrapper's log lines and stop.
#include "signal/kelo_signal_client.h"

#include <chrono>
#include <string>
#include <utility>

#include "common/clock_helpers.h"
#include "common/sdk_logger.h"
#include "outside_text.h"
#include "signal/kmqtt_log.h"

namespace {

// Connects to the MQTT servers through the KMQTT wrapper, registers the device and keeps the
// connection up. StartSync gives the wrapper its static callbacks with this object as user
// pointer, runs InitClient on the task thread and waits for registered_. A lost connection adds a
// repeat task that runs CheckConnection until a subscribe event or a successful InitClient removes
// it. registration_mutex_ guards registered_, and repeat_mutex_ guards the task id. Stop has to
// run before the object goes: it blocks new tasks, wakes a waiting start, drains the task thread
// and then takes the wrapper down.
constexpr int kDefaultMqttTimeoutMs = 5000;
constexpr int64_t kRepeatTaskPeriodMs = 15000;
constexpr auto kRegistrationWait = std::chrono::seconds(3);
constexpr char kRegistrationType[] = "controller";
constexpr char kRegistrationStatus[] = "ready";
constexpr char kRegistrationVersion[] = "g1.0.3_sp";

}  // namespace

// A null device id or name becomes an empty string. An mqtt_timeout_ms of 0 becomes 5000; another
// value stays as given.
KeloSignalClient::KeloSignalClient(std::shared_ptr<KeloThread> thread,
                                   const std::vector<std::string>& servers, int max_streams,
                                   const char* device_id, const char* device_name, int mqtt_timeout_ms,
                                   const char* user_name, const char* password, const char* ca_path,
                                   int force_login)
    : device_id_(device_id ? device_id : ""),
      device_name_(device_name ? device_name : ""),
      servers_(servers),
      mqtt_timeout_ms_(mqtt_timeout_ms == 0 ? kDefaultMqttTimeoutMs : mqtt_timeout_ms),
      force_login_(force_login),
      start_time_ms_(WallClockMs()),
      thread_(std::move(thread)) {
  // The credentials count only as a full set: if one of the three is null, none is stored.
  if (user_name && password && ca_path) {
    user_name_ = user_name;
    password_ = password;
    ca_path_ = ca_path;
    // These pointers refer to the member strings, so the strings must not be changed afterwards.
    user_name_ptr_ = user_name_.c_str();
    password_ptr_ = password_.c_str();
    ca_path_ptr_ = ca_path_.c_str();
  }
  // The item borrows the characters of device_id_ and device_name_ and is read again at each
  // registration, so both must stay unchanged for the client's whole life.
  registration_item_.deviceID = device_id_.c_str();
  registration_item_.name = device_name_.c_str();
  registration_item_.type = kRegistrationType;
  registration_item_.status = kRegistrationStatus;
  registration_item_.streams = max_streams;
  registration_item_.version = kRegistrationVersion;
  if (!thread_) thread_ = std::make_shared<KeloThread>("kelo_mqtt");
}

KeloSignalClient::~KeloSignalClient() {
  if (!stopped_.load()) {
    // The wrapper still holds this object as the user pointer of its callbacks.
    KELO_LOG(kLogWarning, "KeloSignalClient destroyed without Stop, stopping it now");
    Stop();
  }
}

void KeloSignalClient::SetCallback(std::weak_ptr<KeloSignalClientCallback>&& callback) {
  // Declared outside the locked block so that the old reference is let go after callback_mutex_ is
  // released.
  std::weak_ptr<KeloSignalClientCallback> previous;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    previous = std::exchange(callback_, std::move(callback));
  }
}

void KeloSignalClient::SetStateCallback(void* user, SignalStateCallback callback) {
  std::lock_guard<std::mutex> lock(state_callback_mutex_);
  state_user_ = user;
  state_callback_ = callback;
}

void KeloSignalClient::RaiseState(int state, int length, const char* text) {
  // The pair is copied under the lock and called after it, so a callback may itself call
  // SetStateCallback without a deadlock.
  SignalStateCallback callback;
  void* user;
  {
    std::lock_guard<std::mutex> lock(state_callback_mutex_);
    callback = state_callback_;
    user = state_user_;
  }
  if (callback) callback(user, state, length, text);
}

int KeloSignalClient::StartSync() {
  if (stopped_.load()) {
    // A stopped client must not hand itself to the wrapper again: nothing would withdraw it.
    KELO_LOG(kLogError, "[KELOManager::init] Failed to init mqtt, client exit.");
    return -100;
  }
  // A failure at this or a later step leaves the earlier registrations in place; Stop withdraws
  // them.
  int rc = KMQTT_registerLog(this, &KeloSignalClient::OnMqttLog);
  if (rc != 0) {
    KELO_LOG(kLogError, "[KELOManager::init] Failed to register log function, return code: " << rc);
    return rc;
  }
  rc = KMQTT_registerEvent(this, &KeloSignalClient::OnMqttEvent);
  if (rc != 0) {
    KELO_LOG(kLogError, "[KELOManager::init] Failed to register event function, return code: " << rc);
    return rc;
  }
  rc = KMQTT_registerMessageCallback(this, &KeloSignalClient::OnMqttMessage);
  if (rc != 0) {
    KELO_LOG(kLogError, "[KELOManager::init] Failed to register message callback, return code: " << rc);
    return rc;
  }
  // InitClient runs on the task thread here, as it does for the reconnection task.
  rc = thread_->Sync(
      [this] {
        KELO_LOG(kLogInfo, "Start of KeloSignalClient KeloThread");
        return InitClient(force_login_);
      },
      "KeloSignalClient::StartSync:291", -1);
  if (rc < 0) return rc;

  // Every wake-up starts a new 3-second wait; only a wait that ends without one fails the start.
  std::unique_lock<std::mutex> lock(registration_mutex_);
  for (;;) {
    // Tested before the first wait, so a reply that arrived during the Sync returns at once. It
    // also comes before the stop test, so a reply wins when both are set.
    if (registered_) {
      // Released before the state callback runs, since a callback that calls Stop would need this
      // mutex.
      lock.unlock();
      RaiseState(kSignalRegistered);
      return 0;
    }
    if (stopped_.load()) return -100;
    // For example, a wake-up after 2 seconds that sets neither flag starts the 3 seconds again, so
    // the start fails after 5 seconds at the earliest.
    if (registration_cond_.wait_for(lock, kRegistrationWait) == std::cv_status::timeout) {
      if (registered_ || stopped_.load()) continue;  // the reply (or a stop) came with the time-out
      lock.unlock();
      KELO_LOG_TAG(kLogInfo, LogTag::kSignal, "error : Regist out of time");
      RaiseState(kSignalLost);
      return -1;
    }
  }
}

int KeloSignalClient::SendRegistration() {
  int rc = KMQTT_sendRegistration(device_id_.c_str(), &registration_item_);
  if (rc != 0)
    KELO_LOG(kLogError, "[KELOManager::init] Failed to send registeration request, return code: " << rc);
  return rc;
}

// Removes the reconnection task, if any, and returns the id it had (-1 for none).
int32_t KeloSignalClient::TakeRepeatTask() {
  // The id is cleared and the task removed under one lock, so no new task can be added in between.
  // CheckConnection can get here from inside the task being removed, so RemoveRepeatTask must not
  // wait for that task to end.
  std::lock_guard<std::mutex> lock(repeat_mutex_);
  int32_t id = std::exchange(repeat_task_id_, -1);
  if (id != -1) thread_->RemoveRepeatTask(id);
  return id;
}

int KeloSignalClient::InitClient(int force_login) {
  if (stopped_.load()) {
    KELO_LOG(kLogError, "[KELOManager::init] Failed to init mqtt, client exit.");
    return -100;
  }
  std::vector<const char*> servers;
  servers.reserve(servers_.size());
  // The array borrows the strings of servers_ and lives only for this call.
  for (const std::string& s : servers_) servers.push_back(s.c_str());
  int rc = KMQTT_initClient(device_id_.c_str(), servers.data(), static_cast<int>(servers.size()),
                            ca_path_ptr_, user_name_ptr_, password_ptr_, force_login);
  if (rc != 0) {
    for (const std::string& s : servers_) {
      KELO_LOG(kLogError,
               "[KELOManager::init] Failed to init kelo client, return code: {}, retry 10 seconds later"
                   << rc << " " << s);
    }
    // Every failure code is returned as -1; code 4 alone is also announced through the state
    // callback.
    if (rc == 4) RaiseState(kSignalRefused);
    // The repeat task is left in place, so a failed attempt by CheckConnection is made again at
    // the next 15-second period.
    return -1;
  }
  connected_.store(true);
  int32_t removed = TakeRepeatTask();
  KELO_LOG_TAG(kLogInfo, LogTag::kSignal, "mqtt connection complete and remove repeat task " << removed);
  return SendRegistration();
}

int KeloSignalClient::OnMqttEvent(void* user, const char* text, int length, int state) {
  auto* self = static_cast<KeloSignalClient*>(user);
  if (!self) return -1;
  // A client that was kicked out ignores further events, so a lost connection no longer adds a
  // reconnection task.
  if (self->kicked_out_.load()) {
    KELO_LOG_TAG(kLogInfo, LogTag::kSignal, "other mqtt device are logged in. stop regist");
    return 0;
  }
  if (state == KMQTT_EVENT_SUBSCRIBED) {
    self->RaiseState(kSignalConnected);
  } else if (state == KMQTT_EVENT_CONNECTION_LOST) {
    self->RaiseState(kSignalLost);
  }
  // The text is copied by its length and needs no terminating zero; null or a length of 0 or less
  // gives an empty string.
  std::string event_text = (text && length > 0) ? std::string(text, static_cast<std::size_t>(length)) : "";
  KELO_LOG(kLogWarning, "MQTT EVENT: " << logtext::Outside(event_text));

  if (state == KMQTT_EVENT_SUBSCRIBED) {
    self->SendRegistration();
    self->connected_.store(true);
    int32_t removed = self->TakeRepeatTask();
    KELO_LOG_TAG(kLogInfo, LogTag::kSignal, "mqtt connection complete and remove repeat task " << removed);
  } else if (state == KMQTT_EVENT_CONNECTION_LOST) {
    self->connected_.store(false);
    int32_t id;
    {
      // Test and add in one step, so that at most one reconnection task exists; none after Stop.
      std::lock_guard<std::mutex> lock(self->repeat_mutex_);
      if (self->repeat_task_id_ == -1 && !self->stopped_.load()) {
        // Called with repeat_mutex_ held. The task may reach TakeRepeatTask, which locks the same
        // mutex, so AddRepeatTask must not run it inline.
        self->repeat_task_id_ =
            self->thread_->AddRepeatTask(kRepeatTaskPeriodMs, [self] { self->CheckConnection(); });
      }
      id = self->repeat_task_id_;
    }
    KELO_LOG_TAG(kLogInfo, LogTag::kSignal, "mqtt connection lost create repeat task " << id);
  }
  return 0;
}

void KeloSignalClient::CheckConnection() {
  KELO_LOG_TAG(kLogInfo, LogTag::kSignal, "Check mqtt connection :" << (connected_.load() ? 1 : 0));
  // The connection may have come back since the task was set up; a new InitClient is then not
  // wanted.
  if (connected_.load()) return;
  KELO_LOG_TAG(kLogInfo, LogTag::kSignal, "Check mqtt connection reset");
  {
    // Cleared before InitClient sends the new registration; done afterwards, it could wipe out a
    // quick reply.
    std::lock_guard<std::mutex> lock(registration_mutex_);
    registered_ = false;
  }
  // A reconnection passes 0; force_login_ is used only by StartSync.
  InitClient(0);
}

void KeloSignalClient::OnMqttLog(void* /*user*/, const char* text, int level) {
  if (level != KMQTT_LOG_ERROR || !text) return;
  SdkLogger& logger = SdkLogger::Instance();
  if (!logger.Active()) return;
  // A broker's or peer's message makes the wrapper's sites fire (a payload that does not parse):
  // each is limited by the wrapper's own site, errors too.
  const char* file = nullptr;
  int line = 0;
  KMQTT_logSite(&file, &line);
  std::string written = std::string(kLogPrefix) + text;
  // When the wrapper names no file, this call's own place stands in, so such lines share one
  // limit.
  if (AdmitLogSite(file ? file : __FILE__, file ? line : __LINE__, kLogError, false, written))
    logger.Write(written, kLogError);
}

int KeloSignalClient::Stop() {
  int32_t id;
  {
    std::lock_guard<std::mutex> lock(repeat_mutex_);
    // Read for the log line only; TakeRepeatTask below does the removal.
    id = repeat_task_id_;
  }
  KELO_LOG_TAG(kLogInfo, LogTag::kSignal, "KeloSignalClient delet, repeat task " << id);
  {
    // Under this lock, a lost-connection event has either added its task already, and
    // TakeRepeatTask removes it, or it sees stopped_ and adds none.
    std::lock_guard<std::mutex> lock(repeat_mutex_);
    stopped_.store(1);
  }
  TakeRepeatTask();
  {
    // The lock is needed though nothing is written: StartSync holds it from its test of stopped_
    // until its wait begins, so the wake-up cannot fall between the two and be missed.
    std::lock_guard<std::mutex> lock(registration_mutex_);
    registration_cond_.notify_all();
  }
  // Everything queued on the task thread before this point has run when the drain returns.
  thread_->Sync(
      [] {
        KELO_LOG(kLogInfo, "End of KeloSignalClient KeloThread");
        return 1;
      },
      "KeloSignalClient::Stop:516", -1);
  // Comes after the drain, so an InitClient on the task thread has finished with the wrapper; a
  // later one returns at its test of stopped_.
  KMQTT_registerLog(nullptr, nullptr);
  // Also withdraws the event and message callbacks, waiting for one that is running.
  return KMQTT_deInit();
}
