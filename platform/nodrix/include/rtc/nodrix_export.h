#pragma once
// Marks the rtc:: interface that libnodrix.so exports.
#define NODRIX_API __attribute__((visibility("default")))
