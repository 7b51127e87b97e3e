/*
 * Supplies the crypto tests with inputs and reference results: seeded bytes go to a file, a shell
 * command reads that file, and its output comes back as a string. Problems are recorded as test
 * failures while the functions still return.
 */
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "temp_dir.h"

namespace cryptotest {

std::string RunTool(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run: " << command;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  // The output has to be read to its end first. For a pipeline the status is normally that of its
  // last command.
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << "command failed: " << command;
  return output;
}

std::string WriteInputFile(const std::string& folder, const std::string& name, const ByteVector& data) {
  const std::string path = folder + "/" + name;
  EXPECT_TRUE(testsupport::WriteWholeFile(path, std::string(data.begin(), data.end())));
  return path;
}

ByteVector RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  ByteVector bytes(count);
  for (auto& b : bytes) b = static_cast<uint8_t>(generator() & 0xff);
  // For count 5 this clears bytes[2].
  if (count > 2) bytes[count / 2] = 0;  // a zero byte inside, which a text-based path would cut
  return bytes;
}

std::string Hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[data[i] >> 4]);
    hex.push_back(kDigits[data[i] & 0xf]);
  }
  return hex;
}

// A leftover odd digit is dropped, and std::stoi throws when a pair does not start with a hex
// digit.
ByteVector FromHex(const std::string& hex) {
  ByteVector bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace cryptotest
