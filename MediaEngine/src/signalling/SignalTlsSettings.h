#pragma once
// The one process-wide TLS setting of the room signalling: certificate and host-name verification of
// the scheduling requests, the user-signature request and the room socket. On by default, with the
// system's trust store; a CA file replaces the store. Turning it off is logged at every connection.
#include <string>

namespace strova {

struct SignalTlsSettings {
  bool verify = true;
  std::string caFile;  // PEM; empty: the system's store
};

SignalTlsSettings signalTlsSettings();
void setSignalTlsSettings(const SignalTlsSettings& settings);

}  // namespace strova
