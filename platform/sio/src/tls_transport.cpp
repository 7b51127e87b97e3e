// The TLS (wss://) transport: one of the two sources that compile websocketpp.
#include "transport_asio.h"

namespace sio {
namespace detail {

std::unique_ptr<transport> make_tls_transport(transport_listener* listener) {
  return std::make_unique<asio_transport<tls_config, true>>(listener);
}

}  // namespace detail
}  // namespace sio
