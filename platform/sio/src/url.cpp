/*
 * Splits a signalling address into its parts and builds the WebSocket address from them. parse_url
 * narrows the text step by step: scheme, authority, user information, then host and port, with a
 * check on each character of the last two. build_socket_uri joins the parts with fixed query
 * fields and the caller's own, percent-encoding the stamp and the caller's keys and values.
 */
#include "url.h"

#include <cctype>

namespace sio {
namespace detail {
namespace {

bool set_error(std::string* error, const std::string& what) {
  if (error) *error = what;
  return false;
}

bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

// out is written only on success, so a caller's earlier value survives a failure. error may be
// null.
bool parse_url(const std::string& url, url_parts* out, std::string* error) {
  url_parts r;
  std::string rest = url;
  size_t sep = rest.find("://");
  if (sep != std::string::npos) {
    r.scheme = rest.substr(0, sep);
    for (auto& c : r.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest = rest.substr(sep + 3);
  }
  // Any of the three ends the authority, so host?x=1 gives host even without a path.
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return set_error(error, "unterminated IPv6 address in '" + url + "'");
    r.host = authority.substr(1, close - 1);
    r.ipv6 = true;
    for (char c : r.host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return set_error(error, "bad IPv6 address in '" + url + "'");
      }
    }
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return set_error(error, "bad text after IPv6 address in '" + url + "'");
      port_text = after.substr(1);
      if (port_text.empty()) return set_error(error, "empty port in '" + url + "'");
    }
  } else {
    // The first colon splits, so an IPv6 address without brackets is refused: ::1 leaves an empty
    // host.
    size_t colon = authority.find(':');
    r.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return set_error(error, "empty port in '" + url + "'");
    }
    for (char c : r.host) {
      if (!host_char(c)) return set_error(error, "bad host in '" + url + "'");
    }
  }
  if (r.host.empty()) return set_error(error, "no host in '" + url + "'");
  if (!port_text.empty()) {
    // Five digits keep the sum at 99999 or less, so it cannot overflow. 00080 gives 80; 99999
    // fails the range check below.
    if (port_text.size() > 5) return set_error(error, "bad port in '" + url + "'");
    long port = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return set_error(error, "bad port in '" + url + "'");
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return set_error(error, "port out of range in '" + url + "'");
    r.port = static_cast<uint16_t>(port);
  } else {
    r.port = (r.scheme == "https" || r.scheme == "wss") ? 443 : 80;
  }
  *out = std::move(r);
  return true;
}

std::string percent_encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first, then the low four: a space, 0x20, becomes %20.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string build_socket_uri(bool tls, const url_parts& url, const std::map<std::string, std::string>& query,
                             const std::string& stamp) {
  std::string uri = tls ? "wss://" : "ws://";
  uri += url.ipv6 ? "[" + url.host + "]" : url.host;
  uri += ":" + std::to_string(url.port);
  uri += "/socket.io/?EIO=4&transport=websocket&t=" + percent_encode(stamp);
  for (const auto& kv : query) {
    // The first three are already set above, and sid would name an existing session while this
    // address opens a new one.
    if (kv.first == "EIO" || kv.first == "transport" || kv.first == "t" || kv.first == "sid") continue;
    uri += "&" + percent_encode(kv.first) + "=" + percent_encode(kv.second);
  }
  return uri;
}

}  // namespace detail
}  // namespace sio
