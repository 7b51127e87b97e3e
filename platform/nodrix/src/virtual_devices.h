#pragma once
// The virtual devices every connection and the camera preview use.
#include <cstdint>
#include <string>

namespace nodrix {

constexpr const char* kCameraName = "Test Pattern Camera";
constexpr const char* kCameraId = "nodrix-camera-0";
constexpr const char* kMicrophoneName = "Tone Microphone";
constexpr const char* kMicrophoneId = "nodrix-tone-mic-0";
constexpr const char* kPlayoutName = "Null Playout";
constexpr const char* kPlayoutId = "nodrix-null-playout-0";
constexpr const char* kDesktopName = "Virtual Desktop";
constexpr int kCameraFps = 30;
constexpr int kDesktopWidth = 1280;
constexpr int kDesktopHeight = 720;
constexpr int kDesktopFps = 15;
constexpr int kMicrophoneRate = 48000;
constexpr int kMicrophoneChannels = 1;
constexpr int kPlayoutChannels = 2;

// Whether text names the camera (its unique id or its name).
bool IsCamera(const std::string& text);
// Whether text names the microphone / the playout device (name, id, or index "0").
bool IsMicrophone(const std::string& text);
bool IsPlayout(const std::string& text);

// Hands played audio (interleaved 16-bit stereo, 48 kHz) to the null playout device.
void NullPlayout(const int16_t* pcm, int samples_per_channel);

// A 10 ms block of the microphone's 440 Hz tone (mono, 48 kHz) starting at sample position.
void ToneBlock(uint64_t position, int16_t* out, int samples);

}  // namespace nodrix
