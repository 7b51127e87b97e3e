#pragma once
// A private sound server with two microphones that hear different tones and two speakers (null
// sinks), the first of each the server's default; the process's sound clients use it while the
// rig lives (PULSE_SERVER). What a speaker plays is read from its monitor.
#include <cstdint>
#include <string>
#include <vector>

#include "pulse_daemon.h"
#include "tone_analysis.h"

namespace pulsetest {

class AudioRig {
 public:
  static constexpr int kDefaultMicHz = 600;
  static constexpr int kOtherMicHz = 1500;
  static constexpr const char* kDefaultMic = "kelo_mic_default";
  static constexpr const char* kOtherMic = "kelo_mic_other";
  static constexpr const char* kDefaultSpeaker = "kelo_speaker_default";
  static constexpr const char* kOtherSpeaker = "kelo_speaker_other";

  AudioRig();
  ~AudioRig();
  AudioRig(const AudioRig&) = delete;
  AudioRig& operator=(const AudioRig&) = delete;

  bool ready() const { return ready_; }
  const PulseDaemon& daemon() const { return daemon_; }
  static constexpr int kGatewayToneHz = 440;  // the gateway simulator's clip (gwtest::MakeTestClip)

  // Two seconds of a speaker's monitor (recorded through file): the gateway's tone first, the
  // other microphone's second.
  ToneShares Playing(const std::string& speaker, const std::string& file) const;
  // The speaker expected to play the gateway, listened to until the gateway's tone fills more
  // than half of two seconds (up to 20 s, scaled), and then the one expected to stay silent;
  // recorded through files in folder.
  struct Speakers {
    ToneShares playing, quiet;
  };
  Speakers Listen(const std::string& playing, const std::string& quiet, const std::string& folder) const;
  // What a microphone sent: the tone of mic_hz first, the other microphone's second.
  static ToneShares MicrophoneShares(const std::vector<int16_t>& pcm, int mic_hz);

  // The configurations both modes are checked with: the other devices by name, then names of no
  // device (the defaults, and one warning for each name).
  struct DeviceCase {
    const char* play;
    const char* record;
    const char* speaker;  // the speaker that plays the gateway
    const char* quiet;    // the speaker that stays silent
    int mic_hz;           // the tone the gateway hears
    size_t warnings;      // for each of the two names
  };
  static std::vector<DeviceCase> DeviceCases() {
    return {{kOtherSpeaker, kOtherMic, kOtherSpeaker, kDefaultSpeaker, kOtherMicHz, 0},
            {"kelo_speaker_nowhere", "kelo_mic_nowhere", kDefaultSpeaker, kOtherSpeaker, kDefaultMicHz, 1}};
  }

 private:
  PulseDaemon daemon_;
  bool ready_ = false;
};

// The audio of a media file (the gateway simulator's Matroska record), 48 kHz mono, decoded
// through raw_file; empty when it cannot be decoded.
std::vector<int16_t> DecodedAudio(const std::string& media_file, const std::string& raw_file);

}  // namespace pulsetest
