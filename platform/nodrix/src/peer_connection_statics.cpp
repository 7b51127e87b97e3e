// The static entry points of the interface: creation, version, log hook.
#include "log.h"
#include "peer_connection.h"
#include "rtc/connection_settings.h"
#include "rtc/peer_connection_interface.h"

namespace rtc {

// Keeps exceptions from reaching the caller: a throw while creating is logged and becomes null,
// the same answer as for a missing observer or a failed start.
std::unique_ptr<PeerConnectionInterface> PeerConnectionInterface::CreatePeerConnection(
    const Configuration& config, PeerConnectionObserver* observer, Receiver* receiver) {
  try {
    return nodrix::PeerConnection::Create(config, observer, receiver);
  } catch (const std::exception& e) {
    NLOG(kError, nullptr, "CreatePeerConnection failed: " << e.what());
  } catch (...) {
    NLOG(kError, nullptr, "CreatePeerConnection failed");
  }
  return nullptr;
}

const char* PeerConnectionInterface::Version() { return "nodrix 1.0.0"; }

bool GetConnectionSettings(const PeerConnectionInterface* connection, ConnectionSettings* out) {
  // The cast gives null both for a null connection and for another implementation of the
  // interface, so the one test below covers both, and *out is left untouched.
  auto* pc = dynamic_cast<const nodrix::PeerConnection*>(connection);
  if (pc == nullptr || out == nullptr) return false;
  *out = pc->settings();
  return true;
}

void PeerConnectionInterface::RegisterLogDelegate(LogDelegate delegate) { nodrix::SetLogDelegate(delegate); }

}  // namespace rtc
