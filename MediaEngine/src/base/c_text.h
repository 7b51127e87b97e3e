// Small checks on the C strings that callers pass through the engine's interface.
#pragma once

namespace strova {

// A null pointer or "" (arguments that name a channel or a user must be neither).
inline bool isEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }
// The text, or "" for a null pointer (for log lines and copies).
inline const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace strova
