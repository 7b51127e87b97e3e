#pragma once
// Secrets in log lines: the first four characters, then "******" (an empty text stays empty).
#include <string>

namespace strova {

inline std::string maskedSecret(const std::string& secret) {
  if (secret.empty()) return secret;
  return secret.substr(0, 4) + "******";
}

}  // namespace strova
