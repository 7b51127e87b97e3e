#pragma once
// The wrapper's own log lines: "KMQTT: " + text, handed to the registered log sink.
#include <cstdarg>

// Formats one line "KMQTT: <text>" (at most 509 characters) and hands it to the log sink, if any.
void KMQTT_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void KMQTT_vlog(int level, const char* format, va_list args);
// True when a log sink is registered (callers skip building expensive texts otherwise).
bool KMQTT_logActive();
