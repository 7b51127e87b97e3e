#pragma once
// Common helpers of the signal client tests: a stand-in for the session manager that keeps what the
// client forwards, a recorder of signal states, the SDK log lines with their arrival times, and a
// fixture that builds clients against the testbed's broker and simulator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/kelo_thread.h"
#include "common/sdk_logger.h"
#include "log_site_clock.h"
#include "registered_client.h"
#include "signal/kelo_signal_client.h"
#include "signal/kelo_signal_client_callback.h"
#include "sim_control.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace sctest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ordered_json = nlohmann::ordered_json;

struct Forwarded {
  std::string msg;
  int msg_length = 0;
  std::string source;
  int source_length = 0;
  int type = 0;
};

// Plays the session manager: keeps every message the client hands over.
class ManagerStandIn : public KeloSignalClientCallback {
 public:
  void OnMqttMessageCallBack(const char* msg, int msg_length, const char* source, int source_length,
                             int type) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({msg ? msg : "", msg_length, source ? source : "", source_length, type});
    cond_.notify_all();
  }
  bool SetSignalFlag(int32_t flag) override { return flag != 0; }

  std::vector<Forwarded> Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Waits for a forwarded message of this type and body.
  bool WaitFor(int type, const std::string& msg, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, testsupport::Scaled(timeout), [&] {
      for (const Forwarded& f : messages_)
        if (f.type == type && f.msg == msg) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  std::vector<Forwarded> messages_;
};

struct StateEntry {
  int state = -1;
  int length = 0;
  std::string text;
};

// Receives the signal-state callback; an optional hook runs on the calling thread.
class StateRecorder {
 public:
  static void Callback(void* user, int state, int length, const char* text) {
    auto* self = static_cast<StateRecorder*>(user);
    std::function<void(int)> hook;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->entries_.push_back({state, length, (text && length > 0) ? std::string(text, length) : ""});
      self->cond_.notify_all();
      hook = self->hook_;
    }
    if (hook) hook(state);
  }
  void SetHook(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<StateEntry> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  std::vector<int> States() const {
    std::vector<int> out;
    for (const StateEntry& e : Entries()) out.push_back(e.state);
    return out;
  }
  // Waits for `state` among the entries from index `from` on.
  bool WaitFor(int state, std::chrono::milliseconds timeout, std::size_t from = 0) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, testsupport::Scaled(timeout), [&] {
      for (std::size_t i = from; i < entries_.size(); ++i)
        if (entries_[i].state == state) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  std::vector<StateEntry> entries_;
  std::function<void(int)> hook_;
};

struct LogEntry {
  Clock::time_point at;
  int level = 0;
  std::string text;
};

// The lines the application's log callback receives, with their arrival times.
class TimedLog {
 public:
  TimedLog() { SdkLogger::Instance().SetLogCallback(this, &TimedLog::Callback); }
  ~TimedLog() { SdkLogger::Instance().SetLogCallback(nullptr, nullptr); }
  TimedLog(const TimedLog&) = delete;
  TimedLog& operator=(const TimedLog&) = delete;

  static void Callback(void* user, const char* text, int level) {
    auto* self = static_cast<TimedLog*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({Clock::now(), level, text ? text : ""});
    self->cond_.notify_all();
  }
  std::vector<LogEntry> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines that start with prefix.
  std::vector<LogEntry> Starting(const std::string& prefix) const {
    std::vector<LogEntry> out;
    for (const LogEntry& e : Lines())
      if (e.text.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
    return out;
  }
  std::size_t Count(const std::string& prefix) const { return Starting(prefix).size(); }
  bool Has(const std::string& line) const {
    for (const LogEntry& e : Lines())
      if (e.text == line) return true;
    return false;
  }
  // Waits until at least `count` lines start with prefix.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds timeout, std::size_t count = 1) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, testsupport::Scaled(timeout), [&] {
      std::size_t n = 0;
      for (const LogEntry& e : lines_)
        if (e.text.compare(0, prefix.size(), prefix) == 0) ++n;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  std::vector<LogEntry> lines_;
};

// A device id of this process that no other test shares.
inline std::string UniqueDeviceId(const std::string& tag) {
  static std::atomic<int> next{0};
  return "op-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(next++);
}

// Wall clock milliseconds since the Unix epoch: the simulator's records carry their arrival so.
inline int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string LocalServer(int port) { return "127.0.0.1:" + std::to_string(port); }

// Starts `client` as a manager's registered client on the testbed's broker (made anew while
// registration runs out of time, see registered_client.h); returns StartSync's last result.
template <typename Manager>
int StartManagedClient(std::shared_ptr<KeloSignalClient>& client, const std::shared_ptr<KeloThread>& thread,
                       const std::string& device, const std::shared_ptr<Manager>& manager) {
  return testsupport::StartRegisteredClient(client, [&] {
    auto made = std::make_shared<KeloSignalClient>(
        thread, std::vector<std::string>{LocalServer(testsupport::TestbedPort("KELO_MQTT_PORT"))}, 4,
        device.c_str(), "console", 0, nullptr, nullptr, nullptr, 0);
    made->SetCallback(std::weak_ptr<KeloSignalClientCallback>(manager));
    manager->SetSignalClient(made);
    return made;
  });
}

// The keys of a JSON object in their order.
inline std::vector<std::string> Keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

inline ordered_json ParseOrdered(const std::string& text) {
  return ordered_json::parse(text, nullptr, false);
}

// A client on the shared testbed's broker with a recorder and a manager stand-in; stopped in TearDown.
class SignalClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(sim_.port(), 0) << "no simulator in the testbed";
    device_ = UniqueDeviceId(DeviceTag());
    ASSERT_TRUE(sim_.ResetFor(device_));
    SdkLogger::Instance().set_report_upload(true);
  }
  void TearDown() override {
    if (client_) client_->Stop();
    client_.reset();
    sim_.ResetFor(device_);
    SdkLogger::Instance().set_report_upload(false);
  }
  virtual std::string DeviceTag() const { return "sc"; }

  // A client for device_ on the given servers (the shared broker by default), wired to the
  // recorder and the manager stand-in.
  std::shared_ptr<KeloSignalClient> MakeClient(int timeout_ms = 0, std::vector<std::string> servers = {},
                                               const char* user = nullptr, const char* password = nullptr,
                                               const char* ca = nullptr) {
    if (servers.empty()) servers = {LocalServer(testsupport::TestbedPort("KELO_MQTT_PORT"))};
    auto client = std::make_shared<KeloSignalClient>(thread_, servers, 4, device_.c_str(), "console",
                                                     timeout_ms, user, password, ca, 0);
    client->SetStateCallback(&states_, &StateRecorder::Callback);
    client->SetCallback(std::weak_ptr<KeloSignalClientCallback>(manager_));
    return client;
  }
  // Starts client_ and expects registration.
  void StartRegistered(int timeout_ms = 0) {
    ASSERT_EQ(testsupport::StartRegisteredClient(client_, [&] { return MakeClient(timeout_ms); }), 0);
  }
  // The simulator's records of one envelope type from this device.
  std::vector<testsupport::SimRecord> FromDevice(int type, int64_t since = 0) const {
    std::vector<testsupport::SimRecord> out;
    for (const auto& r : sim_.Records(since, type))
      if (r.source == device_) out.push_back(r);
    return out;
  }
  // Waits until the simulator holds `count` records of this type from this device.
  std::vector<testsupport::SimRecord> WaitFromDevice(int type, std::size_t count,
                                                     std::chrono::milliseconds timeout,
                                                     int64_t since = 0) const {
    std::vector<testsupport::SimRecord> got;
    testsupport::WaitUntil(
        [&] {
          got = FromDevice(type, since);
          return got.size() >= count;
        },
        timeout, 50ms);
    return got;
  }
  // The last record sequence number the simulator has handed out.
  int64_t LastSeq() const {
    auto all = sim_.Records(0);
    return all.empty() ? 0 : all.back().seq;
  }
  // Sends a gateway message through the simulator and waits until the manager has it: everything
  // the simulator sent to this device before has then been handled by the client.
  void Barrier() {
    static std::atomic<int> n{0};
    const std::string body = "{\"barrier\":" + std::to_string(n++) + "}";
    ASSERT_TRUE(sim_.SendEnvelope(device_, 6, body, "gw_sim_1"));
    ASSERT_TRUE(manager_->WaitFor(6, body, 10s));
  }

  // These tests read what the client's sites write, not how often (the limit has its own tests).
  testsupport::ScopedUnlimitedLogSites unlimited_;
  TimedLog log_;
  testsupport::SimControl sim_;
  std::string device_;
  std::shared_ptr<KeloThread> thread_ = std::make_shared<KeloThread>("kelo_globle");
  StateRecorder states_;
  std::shared_ptr<ManagerStandIn> manager_ = std::make_shared<ManagerStandIn>();
  std::shared_ptr<KeloSignalClient> client_;
};

}  // namespace sctest
