#pragma once
// Log hook of the socket.io client: its user sets one function that receives every line.
// Without a hook, warnings and errors go to stderr and information lines are dropped.

namespace sio {

enum class log_level { info = 1, warning = 2, error = 3 };

// Receives one log line (no time stamp, no line end). Called on whichever thread logs; must be thread-safe.
using log_sink = void (*)(void* user_data, log_level level, const char* line);

// Installs the process-wide hook; nullptr restores the default. Safe from any thread.
void set_log_sink(log_sink sink, void* user_data);

}  // namespace sio
