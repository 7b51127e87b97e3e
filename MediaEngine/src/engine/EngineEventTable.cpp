/*
 * Turns an event code into the name that EngineEvent writes as "desc". A lookup goes through
 * name() to one map, and a code without an entry yields empty text instead of an error. The map is
 * filled once and only read after that, so lookups from several threads need no lock.
 */
#include "engine/EngineEventTable.h"

namespace strova {

const std::map<int, std::string>& EngineEventTable::table() {
  // As a function-local static it is built at the first call, so a caller that runs during another
  // file's static initialisation still finds it complete.
  static const std::map<int, std::string> names = {
      {EV_STROVA_INIT, "EV_STROVA_INIT"},
      {EV_STROVA_DESTROY, "EV_STROVA_DESTROY"},
      {EV_RTC_PC_INIT, "EV_RTC_PC_INIT"},
      {EV_RTC_PC_DESTROY, "EV_RTC_PC_DESTROY"},
      {EV_SSRC_CHANGE, "EV_SSRC_CHANGE"},
      {EV_MEDIA_AUTO_RECONNECT, "EV_MEDIA_AUTO_RECONNECT"},
      {EV_SIGNAL_LOCAL_JOIN, "EV_SIGNAL_LOCAL_JOIN"},
      {EV_SIGNAL_LOCAL_LEAVE, "EV_SIGNAL_LOCAL_LEAVE"},
      {EV_SIGNAL_REMOTE_JOIN, "EV_SIGNAL_REMOTE_JOIN"},
      {EV_SIGNAL_REMOTE_LEAVE, "EV_SIGNAL_REMOTE_LEAVE"},
      {EV_SIGNAL_PUBLISH, "EV_SIGNAL_PUBLISH"},
      {EV_SIGNAL_UNPUBLISH, "EV_SIGNAL_UNPUBLISH"},
      {EV_SIGNAL_SUBSCRIBE, "EV_SIGNAL_SUBSCRIBE"},
      {EV_SIGNAL_UNSUBSCRIBE, "EV_SIGNAL_UNSUBSCRIBE"},
      {EV_SIGNAL_ON_REMOTE_PUBLISH, "EV_SIGNAL_ON_REMOTE_PUBLISH"},
      {EV_SIGNAL_ON_REMOTE_UNPUBLISH, "EV_SIGNAL_ON_REMOTE_UNPUBLISH"},
      {EV_SIGNAL_GET_CONFIG, "EV_SIGNAL_GET_CONFIG"},
      {EV_SIGNAL_LOST, "EV_SIGNAL_LOST"},
      {EV_SIGNAL_KICK, "EV_SIGNAL_KICK"},
      {EV_SIGNAL_AUTO_RECONNECT, "EV_SIGNAL_AUTO_RECONNECT"},
      {EV_WEBRTC_MUTIL_TRANS_CHANNEL_CHANGE, "EV_WEBRTC_MUTIL_TRANS_CHANNEL_CHANGE"},
  };
  return names;
}

const std::string& EngineEventTable::name(int code) {
  static const std::string empty;
  const auto& names = table();
  auto it = names.find(code);
  // Both results refer to statics, so the reference outlives the call; code 200316, for instance,
  // has no entry and gives the empty text.
  return it == names.end() ? empty : it->second;
}

// Built with the library rather than at the first event.
static const bool g_tableBuilt = !EngineEventTable::name(EV_STROVA_INIT).empty();

}  // namespace strova
