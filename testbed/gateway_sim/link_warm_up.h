#pragma once
// The simulator's first connection, made before it joins a room.
#include <string>

#include "media_file.h"
#include "media_link.h"

namespace gateway {

// A process's first connection loads and starts what every later one shares: GStreamer's WebRTC,
// ICE, DTLS, SRTP, SCTP and RTP plugins and their types, and nodrix's GLib thread. That costs about
// a second on a loaded core under ASan, ten times a later answer, and the simulator's first answer
// would spend it inside the few seconds the far end waits. Here two links of this process
// negotiate with each other (one offers audio, video and a data channel, the other answers, the
// first takes the answer) and close, so the time is spent before anyone asks. False, with the
// reason, when a link cannot be made or the negotiation fails.
bool WarmUpLinks(const LinkSettings& settings, const MediaFile* file, std::string* error);

}  // namespace gateway
