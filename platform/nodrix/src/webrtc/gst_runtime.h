#pragma once
// GStreamer for the whole process: initialised once, with one GLib thread that runs a main loop
// on a context of our own. Pipelines' bus watches and host-name lookups run there; nothing of an
// owner's is ever called on it.
#include <functional>
#include <string>
#include <vector>

typedef struct _GMainContext GMainContext;

namespace nodrix {
namespace gst {

// Starts GStreamer and the GLib thread on the first call. False, with the reason, when GStreamer
// cannot start or an element the connections need is not installed.
bool Ensure(std::string* error);

// The context the GLib thread runs (after a successful Ensure).
GMainContext* Context();

// Runs fn on the GLib thread, soon; fn must not block.
void Invoke(std::function<void()> fn);

// Resolves host to its IPv4 addresses on the GLib thread, without blocking the caller; done runs
// on that thread with the dotted addresses (empty when the name does not resolve).
void ResolveIPv4(const std::string& host, std::function<void(std::vector<std::string>)> done);

}  // namespace gst
}  // namespace nodrix
