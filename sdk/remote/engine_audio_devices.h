#pragma once
// The configured playout and recording devices ("audio_play", "audio_record") handed to an engine
// through its device managers, which pass them on to its streams and their audio tracks.
#include <string>

namespace quvix {
class IMediaEngine;
}

// Chooses the named devices (by name or id; empty: left as they are). A name that matches no
// device of the engine's lists is logged as a warning, and that side keeps the default device.
void ChooseEngineAudioDevices(quvix::IMediaEngine* engine, const std::string& play,
                              const std::string& record);
