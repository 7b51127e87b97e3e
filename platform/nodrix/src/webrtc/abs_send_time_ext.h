#pragma once
// The send-time header extension ("abs-send-time": seconds in 6.18 fixed point, 24 bits) for our
// payloaders, written with the time each packet leaves the payloader; GStreamer 1.22 has no writer
// of it. A far end that estimates the rate reaching it from these times sends REMB back.
typedef struct _GstRTPHeaderExtension GstRTPHeaderExtension;

namespace nodrix {

// A new extension at id (1-14), owned by the caller; null when it cannot be made.
GstRTPHeaderExtension* NewAbsSendTimeExtension(unsigned id);

}  // namespace nodrix
