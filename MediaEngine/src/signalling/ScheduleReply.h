#pragma once
// What the room signalling client reads of a scheduling reply ("/config").
#include <string>
#include <vector>

namespace strova {

struct ScheduleReply {
  // False for a body that is not a JSON object or whose "code" is neither a number nor a boolean:
  // such a reply counts as one without usable addresses.
  bool usable = false;
  bool tooDeep = false;  // nested deeper than jsondepth::kMaxJsonDepth: refused unread (not usable)
  bool hasCode = false;
  long long code = 0;          // integers as they are, floating point truncated toward zero, booleans 0 or 1
  std::string msg;             // "msg" when it is a text
  bool hasSignalings = false;  // "data"."signalings" is present
  std::string signalingsJson;  // its compact JSON text
  bool signalingsIsArray = false;
  std::vector<std::string> signalings;  // its text entries, in order, with the scheme prefix applied
  bool hasSignaling = false;            // "data"."signaling" is a text
  std::string signaling;                // used unchanged
};

ScheduleReply readScheduleReply(const std::string& body);

// The compact, key-sorted request body; non-ASCII stays raw UTF-8, invalid UTF-8 becomes U+FFFD.
std::string scheduleRequestBody(const std::string& host, const std::string& roomId, unsigned sdkAppId,
                                const std::string& userId, const std::string& userSig,
                                const std::string& version);

}  // namespace strova
