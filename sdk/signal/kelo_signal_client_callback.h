#pragma once
// What the signal client hands to the session manager: every MQTT message it does not answer
// itself. The session manager implements this interface; the client holds it only by weak reference.
#include <cstdint>

class KeloSignalClientCallback {
 public:
  // One unpacked envelope: its body, the sender's id and the envelope type. Called on the MQTT
  // library's receive thread for every type but 2, 8 and 1015; the implementation posts its work
  // to its own threads and returns.
  virtual void OnMqttMessageCallBack(const char* msg, int msg_length, const char* source, int source_length,
                                     int type) = 0;
  // Stores the state of the MQTT link as the manager sees it; true when flag is non-zero.
  // The signal client does not call it.
  virtual bool SetSignalFlag(int32_t flag) = 0;

 protected:
  // Owners hold the implementation by its own type; deleting through this interface is not allowed.
  ~KeloSignalClientCallback() = default;
};
