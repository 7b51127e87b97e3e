// The plain (ws://) transport: one of the two sources that compile websocketpp.
#include "transport_asio.h"

namespace sio {
namespace detail {

std::unique_ptr<transport> make_plain_transport(transport_listener* listener) {
  return std::make_unique<asio_transport<plain_config, false>>(listener);
}

}  // namespace detail
}  // namespace sio
