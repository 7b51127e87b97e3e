// The plain (ws://) transport: one of the two sources that compile websocketpp.
#include "transport_asio.h"

namespace sio {
namespace detail {

namespace {
// websocketpp's 64-bit byte-order helper settles the host's byte order in a function-local static
// on its first call, unsynchronised; two connections framing their first long payloads at once
// race on it. Settling it while the library loads makes every later call a plain read.
const uint64_t kByteOrderSettled = websocketpp::lib::net::_htonll(1);
}  // namespace

std::unique_ptr<transport> make_plain_transport(transport_listener* listener) {
  return std::make_unique<asio_transport<plain_config, false>>(listener);
}

}  // namespace detail
}  // namespace sio
