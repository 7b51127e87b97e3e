#pragma once
// The configured playout and recording devices ("audio_play", "audio_record") handed to an engine
// through its device managers, which pass them on to its streams and their audio tracks.
#include <atomic>
#include <string>

namespace quvix {
class IMediaEngine;
}

// Whether a configured name was found to match no device: a configuration handed to many engines
// warns once for each name.
struct AudioDeviceWarnings {
  std::atomic<bool> play{false};
  std::atomic<bool> record{false};
};

// Chooses the named devices (by name or id; empty: left as they are). A name that matches no
// device of the engine's lists is logged as a warning (with warned: only the first time), and
// that side keeps the default device.
void ChooseEngineAudioDevices(quvix::IMediaEngine* engine, const std::string& play, const std::string& record,
                              AudioDeviceWarnings* warned = nullptr);
