#pragma once
// The key the remote-shell request is enciphered with: a build setting (KELO_REMOTE_SHELL_KEY,
// 64 hex digits) that the gateways are built with too. It is handed to the cipher only, never logged.
#include <array>
#include <cstdint>

// The 32 key bytes; false when the build setting is not 64 hex digits (then nothing is sent).
bool RemoteShellKey(std::array<uint8_t, 32>* key);
