#pragma once
// Address helpers of the room signalling client: the address parser, the ";"-separated address lists
// and the scheme prefix that bare signalling addresses get.
#include <string>
#include <vector>

namespace strova {

struct UrlParts {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::string path;   // begins with "/" when present
  std::string query;  // without the "?"
  int port = 0;       // 443 for "https"/"wss" without a port, else 80
};

UrlParts parseUrl(const std::string& url);

// Splits at ";": "a;;b" gives a, "", b; a trailing separator adds nothing; "" gives nothing.
std::vector<std::string> splitAddressList(const std::string& text);

// An address that does not begin with "http" gets "http://" when it begins with a digit, else "https://".
std::string withSignalScheme(const std::string& address);

// The first four characters of a secret followed by "******", for log lines.
std::string maskSecret(const std::string& secret);

}  // namespace strova
