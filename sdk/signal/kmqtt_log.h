#pragma once
// The wrapper's own log lines: "KMQTT: " + text, handed to the registered log sink.
#include <cstdarg>

// Formats one line "KMQTT: <text>" (at most 509 characters) and hands it to the log sink, if any.
// The line's site (the file and line of the KMQTT_log call) can be read by the sink with
// KMQTT_logSite while it runs, so that the sink limits each site's lines apart.
#define KMQTT_log(level, ...) KMQTT_logAt(__FILE__, __LINE__, (level), __VA_ARGS__)
void KMQTT_logAt(const char* file, int line, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void KMQTT_vlogAt(const char* file, int line, int level, const char* format, va_list args);
// The site of the line being handed to the log sink on this thread; file is null outside a call of
// the sink.
void KMQTT_logSite(const char** file, int* line);
// True when a log sink is registered (callers skip building expensive texts otherwise).
bool KMQTT_logActive();
