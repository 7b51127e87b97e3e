#pragma once
// Custom data that room members send the gateway over the room signalling ("customData" relayed by
// the room server with the sender as "srcUserId"): recorded byte for byte under "signal_data".
#include <functional>
#include <string>

#include "journal.h"
#include "sio/socket.h"

namespace gateway {

// Registers the "customData" handler on the gateway's room socket; each message becomes
// {"user", "size", "hex"} in the journal, is acknowledged {"code": 0, "msg": "ok"}, then handed to
// `then` (sender, text) when given.
void RecordSignalData(const sio::socket_ptr& socket, Journal& journal,
                      std::function<void(const std::string&, const std::string&)> then = nullptr);

}  // namespace gateway
