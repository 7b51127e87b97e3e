/*
 * Sets up a sound server with known devices and judges by tone what its speakers play. The
 * constructor loads the devices and points this process's environment at the server. Playing
 * records a monitor into a file and turns the samples into tone shares; Listen builds on it to
 * compare two speakers.
 */
#include "audio_rig.h"

#include <chrono>
#include <cstdlib>

#include "wait_until.h"
namespace pulsetest {

AudioRig::AudioRig() {
  if (!daemon_.ready()) return;
  // The chain stops at the first failure. Loads return a module index, so 0 counts as success,
  // while pactl runs must exit with 0.
  ready_ = daemon_.LoadSineSource(kDefaultMic, kDefaultMicHz) >= 0 &&
           daemon_.LoadSineSource(kOtherMic, kOtherMicHz) >= 0 &&
           daemon_.LoadNullSink(kDefaultSpeaker, "Kelo-Speaker-Default") >= 0 &&
           daemon_.LoadNullSink(kOtherSpeaker, "Kelo-Speaker-Other") >= 0 &&
           daemon_.Run({"pactl", "set-default-source", kDefaultMic}) == 0 &&
           daemon_.Run({"pactl", "set-default-sink", kDefaultSpeaker}) == 0;
  if (ready_) setenv("PULSE_SERVER", daemon_.server().c_str(), 1);
}

AudioRig::~AudioRig() {
  if (ready_) unsetenv("PULSE_SERVER");
}

ToneShares AudioRig::Playing(const std::string& speaker, const std::string& file) const {
  // parec records until it is stopped, so timeout ending it is the normal case and the exit status
  // is not checked.
  daemon_.Run({"timeout", "2", "parec", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
               "--device=" + speaker + ".monitor", file});
  return ShareOfTones(RawSamples(file), 48000, kGatewayToneHz, kOtherMicHz);
}

AudioRig::Speakers AudioRig::Listen(const std::string& playing, const std::string& quiet,
                                    const std::string& folder) const {
  Speakers heard;
  testsupport::WaitUntil(
      [&] {
        heard.playing = Playing(playing, folder + "/playing.raw");
        return heard.playing.first_share() > 0.5;
      },
      std::chrono::seconds(20));
  // Recorded only after the wait for the other speaker, so that silence here does not just mean
  // that playout has not begun.
  heard.quiet = Playing(quiet, folder + "/quiet.raw");
  return heard;
}

ToneShares AudioRig::MicrophoneShares(const std::vector<int16_t>& pcm, int mic_hz) {
  // The second tone is the microphone not asked for: 1500 is compared with 600, and 600 with 1500.
  return ShareOfTones(pcm, 48000, mic_hz, mic_hz == kOtherMicHz ? kDefaultMicHz : kOtherMicHz);
}

std::vector<int16_t> DecodedAudio(const std::string& media_file, const std::string& raw_file) {
  if (RunProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", media_file, "-f", "s16le",
                  "-ac", "1", "-ar", "48000", raw_file}) != 0)
    return {};
  return RawSamples(raw_file);
}

}  // namespace pulsetest
