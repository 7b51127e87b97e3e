#pragma once
// The simulator's DTLS certificate, made before it joins a room.
#include <string>

namespace gateway {

// GStreamer's DTLS elements make one certificate per process, when the first of them is built: an
// RSA key, a fraction of a second on an idle core and seconds on a loaded one. The simulator's
// first answer would spend that time inside the few seconds the far end waits for it; made here,
// before the simulator joins, it is spent before anyone asks. False, with the reason, when
// GStreamer or its DTLS element is not there.
bool MakeDtlsCertificate(std::string* error);

}  // namespace gateway
