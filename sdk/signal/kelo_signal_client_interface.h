#pragma once
// The signal client as the session managers use it: gateway queries, messages and reports.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "base/report_types.h"
#include "signal/kelo_signal_client_callback.h"
#include "signal/signal_state.h"

class KeloSignalClientInterface {
 public:
  // Stores the session manager that receives every message the client does not consume.
  virtual void SetCallback(std::weak_ptr<KeloSignalClientCallback>&& callback) = 0;
  // Connects, registers and waits for the registration reply: 0 registered, -100 stopped
  // meanwhile, -1 no reply in time or the first connection failed, or a wrapper's failure code.
  virtual int StartSync() = 0;
  // Sends one envelope; -99 for a report (type 9) while report upload is off.
  virtual int SendMessage(const char* msg, int length, const char* target, const char* source, int type) = 0;
  // Asks the service for the gateway list and waits up to the MQTT time-out; empty on time-out.
  virtual std::string GetGwList() = 0;
  // The last gateway list that arrived; sends nothing.
  virtual std::string GetLocalGwList() = 0;
  // Asks the service about one gateway; the gateway-information text, or empty.
  virtual std::string GetGwInfo(const std::string& gwid) = 0;
  // The gateway's version text as the service knows it, or empty.
  virtual std::string GetGwVersion(const std::string& gwid) = 0;
  // Status report ("ready", "connecting", "connected").
  virtual void ReportStatus(const char* status) = 0;
  // A stream session connected: remembers its start time and reports it.
  virtual void UpdateConnected(const std::string& session_id, const std::string& room_id, int64_t ftt,
                               int width, int height, const std::string& sdk_mode) = 0;
  // A stream session ended: reports it with its start time and forgets the start time.
  virtual void UpdateDisconnect(const std::string& session_id, const std::string& room_id, int width,
                                int height, const std::string& sdk_mode) = 0;
  // One period of a stream's statistics.
  virtual void UpdateStates(const std::string& session_id, MediaInfo media_info, JitterNackSamples samples,
                            int width, int height, const std::string& room_id,
                            const std::string& sdk_mode) = 0;
  // A batch of events; writes Seq and InitTs into each record.
  virtual void UpdateEvent(std::list<EventInfo>& events, const std::string& sdk_mode) = 0;
  // Seconds between states reports and between statistics samples, from the registration reply.
  virtual int GetReportInterval() = 0;
  virtual int GetMonitorInterval() = 0;
  // Ends supervision, wakes a waiting start, drains the task thread and releases the connection.
  virtual int Stop() = 0;

 protected:
  // Owners hold the client by its own type; deleting through this interface is not allowed.
  ~KeloSignalClientInterface() = default;
};
