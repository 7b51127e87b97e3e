#pragma once
// Session descriptions as they may appear in log lines: the ICE password (which proves to the far
// end that a connectivity check belongs to this negotiation), any session token and any password
// are replaced.
#include <string>

namespace strova {

std::string maskDescription(const std::string& sdp);

}  // namespace strova
