/*
 * Copies a session description line by line and replaces secret values with a fixed mask, so the
 * text keeps its line structure. Each line is matched by its prefix first and then by the words
 * credential and password anywhere in it.
 */
#include "stream/SdpMask.h"

namespace strova {
namespace {

constexpr const char* kMask = "******";

bool startsWith(const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; }

std::string maskLine(const std::string& line) {
  if (startsWith(line, "token ")) return std::string("token ") + kMask;
  if (startsWith(line, "a=ice-pwd:")) return std::string("a=ice-pwd:") + kMask;
  if (startsWith(line, "candidate ")) {
    // The last field of a candidate is the session token.
    const size_t last = line.find_last_of(' ');
    // A last field under 16 characters, such as "host", is not masked here, and the line goes on
    // to the keyword check.
    if (last != std::string::npos && line.size() - last - 1 >= 16) return line.substr(0, last + 1) + kMask;
  }
  for (const char* key : {"credential", "password"}) {
    const size_t at = line.find(key);
    if (at != std::string::npos) return line.substr(0, at + std::string(key).size()) + kMask;
  }
  return line;
}

}  // namespace

std::string maskDescription(const std::string& sdp) {
  std::string out;
  out.reserve(sdp.size());
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    const bool lastLine = end == std::string::npos;
    if (lastLine) end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    // The carriage return is set aside so that masking a line's tail does not swallow it.
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    out += maskLine(line);
    if (cr) out += '\r';
    if (!lastLine) out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace strova
