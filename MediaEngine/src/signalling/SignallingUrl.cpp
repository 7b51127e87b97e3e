/*
 * Takes signalling addresses apart and prepares them for use, with plain string functions that
 * keep no state and report no errors. The parser cuts pieces off one shrinking string until only
 * the host is left, and a part that is missing stays empty. The order of the cuts decides the
 * result.
 */
#include "signalling/SignallingUrl.h"

#include <cctype>

namespace strova {

UrlParts parseUrl(const std::string& url) {
  UrlParts parts;
  std::string rest = url;
  size_t pos = rest.find("://");
  if (pos != std::string::npos) {
    parts.scheme = rest.substr(0, pos);
    rest = rest.substr(pos + 3);
  }
  // Cut before the path, so that a "/" inside the query is not taken for the start of the path.
  pos = rest.find('?');
  if (pos != std::string::npos) {
    parts.query = rest.substr(pos + 1);
    rest = rest.substr(0, pos);
  }
  pos = rest.find('/');
  if (pos != std::string::npos) {
    parts.path = rest.substr(pos);
    rest = rest.substr(0, pos);
  }
  // Cut before the port, since the colon in "u:p@h" would otherwise be read as the port separator.
  pos = rest.find('@');
  if (pos != std::string::npos) {
    std::string userInfo = rest.substr(0, pos);
    rest = rest.substr(pos + 1);
    size_t colon = userInfo.find(':');
    if (colon != std::string::npos) {
      parts.password = userInfo.substr(colon + 1);
      parts.user = userInfo.substr(0, colon);
    } else {
      parts.user = userInfo;
    }
  }
  pos = rest.find(':');
  if (pos != std::string::npos) {
    const std::string portText = rest.substr(pos + 1);
    rest = rest.substr(0, pos);
    long value = 0;
    for (char c : portText) {
      // Reading stops at the first non-digit: "443abc" gives 443, and "h:" gives 0, which the
      // default below replaces.
      if (!std::isdigit(static_cast<unsigned char>(c))) break;
      value = value * 10 + (c - '0');
      if (value > 0xFFFFF) break;  // far beyond any port: stop before the number can overflow
    }
    parts.port = static_cast<int>(value);
  }
  if (parts.port == 0 || parts.port == -1) {
    parts.port = (parts.scheme == "wss" || parts.scheme == "https") ? 443 : 80;
  }
  parts.host = rest;
  return parts;
}

std::vector<std::string> splitAddressList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t sep = text.find(';', start);
    if (sep == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, sep - start));
    start = sep + 1;
  }
  return out;
}

std::string withSignalScheme(const std::string& address) {
  if (address.compare(0, 4, "http") == 0) return address;
  if (!address.empty() && std::isdigit(static_cast<unsigned char>(address[0]))) return "http://" + address;
  return "https://" + address;
}

std::string maskSecret(const std::string& secret) { return secret.substr(0, 4) + "******"; }

}  // namespace strova
