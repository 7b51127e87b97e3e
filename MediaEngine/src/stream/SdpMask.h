#pragma once
// Session descriptions as they may appear in log lines: the session token (which proves to the
// far end that a connection belongs to this negotiation) and any password are replaced.
#include <string>

namespace strova {

std::string maskDescription(const std::string& sdp);

}  // namespace strova
