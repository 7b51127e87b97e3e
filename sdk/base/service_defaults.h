#pragma once
// Deployment values of the service that the library falls back on, and the event-batch limits.
#include <cstddef>
#include <cstdint>
#include <string>

// The default RTC scheduling server (public cloud mode) and its fixed port.
std::string DefaultSchedulingServerHost();
constexpr int32_t kDefaultSchedulingServerPort = 443;
// The HTTPS address of the backup RTC scheduling server.
std::string BackupSchedulingServerUrl();
// The user signature that room joins carry when the service gave none (private deployments).
std::string NoUserSignature();
// The two default MQTT access servers (public cloud mode) and their fixed port.
std::string DefaultAccessServerHostA();
std::string DefaultAccessServerHostB();
constexpr int32_t kDefaultAccessServerPort = 1883;

// Period of the event flush, and the batch size above which a batch goes out at once.
constexpr int64_t kEventFlushPeriodMs = 60000;
constexpr size_t kEventBatchLimit = 10;
