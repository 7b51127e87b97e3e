// The remote-shell key from its build setting.
#include "manager/core/remote_shell_key.h"

#include <cstring>

#ifndef KELO_REMOTE_SHELL_KEY
#error "KELO_REMOTE_SHELL_KEY must be set by the build"
#endif

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool RemoteShellKey(std::array<uint8_t, 32>* key) {
  static const char kHex[] = KELO_REMOTE_SHELL_KEY;
  if (std::strlen(kHex) != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    const int high = HexDigit(kHex[2 * i]);
    const int low = HexDigit(kHex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    (*key)[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}
