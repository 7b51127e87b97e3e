#include "common/system_helpers.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/sdk_logger.h"
#include "common/version_forms.h"

namespace {

// Process CPU time (user + system) in clock ticks, from /proc/self/stat.
bool ReadProcessCpuTicks(uint64_t* ticks) {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  uint64_t utime = 0;
  uint64_t stime = 0;
  // Field 3 (state) comes first; utime is field 14 and stime field 15.
  for (int index = 3; index <= 15; ++index) {
    if (!(fields >> field)) return false;
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  *ticks = utime + stime;
  return true;
}

// Whole machine CPU time, idle included, in clock ticks, from the "cpu" line of /proc/stat.
bool ReadSystemCpuTicks(uint64_t* ticks) {
  std::ifstream in("/proc/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return false;
  // user nice system idle iowait irq softirq steal; guest times are already inside user and nice.
  uint64_t total = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t value = 0;
    if (!(in >> value)) return false;
    total += value;
  }
  *ticks = total;
  return true;
}

std::atomic<uint64_t> g_previous_process_ticks{0};
std::atomic<uint64_t> g_previous_system_ticks{0};

}  // namespace

float CpuUsageFromDeltas(uint64_t process_delta, uint64_t system_delta) {
  if (system_delta == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(process_delta) / static_cast<double>(system_delta) * 100.0);
}

float GetCpuUsage() {
  uint64_t process = 0;
  uint64_t system = 0;
  if (!ReadProcessCpuTicks(&process) || !ReadSystemCpuTicks(&system)) return 0.0f;
  const uint64_t process_delta = process - g_previous_process_ticks.exchange(process);
  const uint64_t system_delta = system - g_previous_system_ticks.exchange(system);
  return CpuUsageFromDeltas(process_delta, system_delta);
}

float MemoryUsageFromTotals(uint64_t total, uint64_t available) {
  if (total == 0) return 0.0f;
  const float used = (1.0f - static_cast<float>(available) / static_cast<float>(total)) * 100.0f * 100.0f;
  return std::round(used) / 100.0f;
}

float GetMemoryUsage() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  uint64_t total = 0;
  uint64_t available = 0;
  bool have_total = false;
  bool have_available = false;
  std::string line;
  while (std::getline(in, line) && !(have_total && have_available)) {
    std::istringstream fields(line);
    if (!(fields >> key >> value)) continue;
    if (key == "MemTotal:") {
      total = value;
      have_total = true;
    } else if (key == "MemAvailable:") {
      available = value;
      have_available = true;
    }
  }
  if (!have_total || !have_available) return 0.0f;
  return MemoryUsageFromTotals(total, available);
}

int32_t GetVersion(const std::string& version) {
  // "v", major, ".", minor, ".", patch, "_r", r-number, then exactly one more character; "v2.4.0_r155"
  // reads as r-number 15. Numbers beyond int32 are treated like a text that does not match.
  VersionNumbers v;
  if (ReadSdkVersion(version, &v) != VersionRead::kRead) {
    KELO_LOG(kLogWarning, "GetVersion, Failed to parse the tag version, "
                              << ", version=" << version);
    return 0;
  }
  KELO_LOG(kLogInfo, "GetVersion :" << v.major << "." << v.minor << "." << v.patch << " r" << v.build);
  if (v.major != 2) return 0;
  switch (v.minor) {
    case 2:
      return 1;
    case 3:
      return 2;
    case 4:
      return 3;
    default:
      return 0;
  }
}

// Placeholders for the service's two domains; a deployment replaces them here.
const char* const kAllowedHostSuffixes[2] = {"kelo-remote.example.com", "kelo-cloud.example.net"};

bool IsAllowedHostName(const std::string& host) {
  for (const char* suffix : kAllowedHostSuffixes) {
    const std::string s(suffix);
    if (host.size() >= s.size() && host.compare(host.size() - s.size(), s.size(), s) == 0) return true;
  }
  return false;
}
