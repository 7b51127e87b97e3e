#pragma once
// Process CPU and system memory figures (from /proc), the gateway version generation and the
// service host-name test.
#include <cstdint>
#include <string>

// Share (percent) of the whole machine's processor time, all processors together, that this
// process used since the previous call (the first call measures from process start). Every call
// moves the baseline. 0 when the system time did not advance or /proc cannot be read.
float GetCpuUsage();
// The formula of GetCpuUsage on two deltas of the same time unit.
float CpuUsageFromDeltas(uint64_t process_delta, uint64_t system_delta);

// Used physical memory in percent with two decimals: (1 - MemAvailable / MemTotal) * 100.
// 0 when /proc/meminfo cannot be read.
float GetMemoryUsage();
// The formula of GetMemoryUsage on total and available memory (any one unit); 0 for a zero total.
float MemoryUsageFromTotals(uint64_t total, uint64_t available);

// Software generation of a gateway version text "v<major>.<minor>.<patch>_r<r>" plus one more
// character: 1 for 2.2, 2 for 2.3, 3 for 2.4; 0 for anything else, also for a text that does
// not match (logged as a warning).
int32_t GetVersion(const std::string& version);

// The service's own domain suffixes that a configured server host may end with.
extern const char* const kAllowedHostSuffixes[2];
// True when host ends with one of kAllowedHostSuffixes (byte for byte, case-sensitive).
bool IsAllowedHostName(const std::string& host);
