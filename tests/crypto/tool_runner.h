#pragma once
// Runs the system's own tools (coreutils, openssl) on bytes written to a temporary file, so the
// helpers are compared with independent implementations.
#include <cstdint>
#include <string>
#include <vector>

namespace cryptotest {

using ByteVector = std::vector<uint8_t>;

// Standard output of a shell command; fails the current test when the command fails.
std::string RunTool(const std::string& command);
// Writes data to a fresh file under the test's temporary folder and returns its path.
std::string WriteInputFile(const std::string& folder, const std::string& name, const ByteVector& data);
// Deterministic pseudo-random bytes (zero bytes included).
ByteVector RandomBytes(size_t count, uint32_t seed);
std::string Hex(const uint8_t* data, size_t size);
inline std::string Hex(const ByteVector& data) { return Hex(data.data(), data.size()); }
ByteVector FromHex(const std::string& hex);

}  // namespace cryptotest
