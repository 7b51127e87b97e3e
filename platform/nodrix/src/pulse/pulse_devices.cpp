/*
 * Asks the sound server for its default devices, sources and sinks over a connection made for this
 * one call. The three requests are sent together; their callbacks fill a Query on the loop thread
 * and count pending down while ListDevices waits. Once the connection is gone, the lists are
 * sorted and handed out.
 */
#include "pulse/pulse_devices.h"

#include <algorithm>

#include "log.h"
#include "pulse/pulse_connection.h"

namespace nodrix {
namespace pulse {
namespace {

struct Query {
  Connection* connection = nullptr;
  DeviceLists lists;
  std::string default_source, default_sink;
  int pending = 3;  // server information, sources, sinks
};

Device MakeDevice(uint32_t index, const char* name, const char* description) {
  Device d;
  d.index = index;
  d.name = name ? name : "";
  d.description = description && *description ? description : d.name;
  return d;
}

// Runs once per request, at its end; the signal makes the Wait in ListDevices read pending again.
void Finished(Query* q) {
  --q->pending;
  q->connection->Signal();
}

void OnServer(pa_context*, const pa_server_info* info, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (info) {
    q->default_source = info->default_source_name ? info->default_source_name : "";
    q->default_sink = info->default_sink_name ? info->default_sink_name : "";
  }
  Finished(q);
}

void OnSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  // eol is positive at the end of the list and negative on an error. No entry follows in either
  // case, so a failed request counts as finished too.
  if (eol) return Finished(q);
  if (info) q->lists.sources.push_back(MakeDevice(info->index, info->name, info->description));
}

void OnSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (eol) return Finished(q);
  if (info) q->lists.sinks.push_back(MakeDevice(info->index, info->name, info->description));
}

// The server's order, with its default device moved to the front.
void DefaultFirst(std::vector<Device>* list, const std::string& default_name) {
  std::stable_sort(list->begin(), list->end(),
                   [](const Device& a, const Device& b) { return a.index < b.index; });
  auto it = std::find_if(list->begin(), list->end(), [&](const Device& d) { return d.name == default_name; });
  // With indexes 1, 4, 7 and the default at 7, the order becomes 7, 1, 4. A default name that is
  // not in the list leaves the order by index.
  if (it != list->end()) std::rotate(list->begin(), it, it + 1);
}

}  // namespace

bool ListDevices(DeviceLists* out, bool* silent) {
  std::string error;
  auto connection = Connection::Open("nodrix device list", kConnectTimeoutMs, &error, silent);
  if (!connection) {
    NLOG(kDebug, nullptr, "no sound server: " << error);
    return false;
  }
  Query q;
  q.connection = connection.get();
  bool answered = false;
  {
    Connection::Lock lock(*connection);
    pa_context* c = connection->context();
    pa_operation* ops[] = {pa_context_get_server_info(c, &OnServer, &q),
                           pa_context_get_source_info_list(c, &OnSource, &q),
                           pa_context_get_sink_info_list(c, &OnSink, &q)};
    for (pa_operation* op : ops) {
      if (op) {
        pa_operation_unref(op);
      } else {
        // A request that could not be made calls nothing back, so it is counted off here;
        // otherwise the wait would run to its timeout.
        --q.pending;
      }
    }
    answered = connection->Wait([&] { return q.pending == 0; }, kConnectTimeoutMs);
    if (!answered) {
      // Late answers must not reach q: the context goes away with the connection below, and no
      // callback runs once its loop has stopped.
      NLOG(kWarning, nullptr, "sound server device lists not answered: " << connection->LastError());
    }
  }
  // q was declared after connection and would be destroyed first. Ending the loop thread here,
  // while q still exists, also lets q be read below without the lock.
  connection.reset();
  if (!answered && silent) *silent = true;
  if (!answered) return false;
  DefaultFirst(&q.lists.sources, q.default_source);
  DefaultFirst(&q.lists.sinks, q.default_sink);
  *out = std::move(q.lists);
  return true;
}

}  // namespace pulse
}  // namespace nodrix
