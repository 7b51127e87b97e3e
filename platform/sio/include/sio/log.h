#pragma once
// Log hook of the socket.io client: its user sets one function that receives every line.
// Without a hook, warnings and errors go to stderr and information lines are dropped.

namespace sio {

enum class log_level { info = 1, warning = 2, error = 3 };

// Receives one log line (no time stamp, no line end). Called on whichever thread logs; must be thread-safe.
using log_sink = void (*)(void* user_data, log_level level, const char* line);

// Installs the process-wide hook; nullptr restores the default. Safe from any thread.
void set_log_sink(log_sink sink, void* user_data);

// The source file and line of the log statement whose line the hook is being handed on this
// thread (file null outside a call of the hook), so that the hook can tell the client's sites apart.
void log_site(const char** file, int* line);

}  // namespace sio
