#pragma once
// The names of the engine's event codes, built at library start-up and read-only afterwards.
#include <map>
#include <string>

namespace strova {

enum EngineEventCode : int {
  EV_STROVA_INIT = 200001,
  EV_STROVA_DESTROY = 200002,
  EV_RTC_PC_INIT = 200201,
  EV_RTC_PC_DESTROY = 200202,
  EV_SSRC_CHANGE = 200203,
  EV_MEDIA_AUTO_RECONNECT = 200204,
  EV_SIGNAL_LOCAL_JOIN = 200301,
  EV_SIGNAL_LOCAL_LEAVE = 200302,
  EV_SIGNAL_REMOTE_JOIN = 200303,
  EV_SIGNAL_REMOTE_LEAVE = 200304,
  EV_SIGNAL_PUBLISH = 200305,
  EV_SIGNAL_UNPUBLISH = 200306,
  EV_SIGNAL_SUBSCRIBE = 200307,
  EV_SIGNAL_UNSUBSCRIBE = 200308,
  EV_SIGNAL_ON_REMOTE_PUBLISH = 200309,
  EV_SIGNAL_ON_REMOTE_UNPUBLISH = 200310,
  EV_SIGNAL_GET_CONFIG = 200312,
  EV_SIGNAL_LOST = 200313,
  EV_SIGNAL_KICK = 200314,
  EV_SIGNAL_AUTO_RECONNECT = 200315,
  EV_SIGNAL_DNS_ERROR = 200316,     // not in the table: its name is empty
  EV_SIGNAL_CONFIG_ERROR = 200317,  // not in the table: its name is empty
  EV_WEBRTC_MUTIL_TRANS_CHANNEL_CHANGE = 300201,
};

class EngineEventTable {
 public:
  // The event's name; the empty text for a code that is not in the table.
  static const std::string& name(int code);

 private:
  static const std::map<int, std::string>& table();
};

}  // namespace strova
