#pragma once
// The virtual devices every connection and the camera preview use.
#include <cstdint>
#include <string>
#include <vector>

#include "rtc/device_info.h"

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

// Whether screen_index is a position in the virtual screen list.
bool IsScreen(uint64_t screen_index);
// Appends the virtual screen list to out.
void VirtualScreens(std::vector<rtc::DesktopDeviceInfo::DeviceName>* out);
// The declared microphones / playout devices (audio_devices.h lists them with the real ones).
std::vector<rtc::AudioDeviceRecord> VirtualMicrophones();
std::vector<rtc::AudioDeviceRecord> VirtualPlayouts();

// Draws the identity mark of a camera or screen into an I420 picture (rtc/virtual_device_list.h).
void DrawIdentityMark(uint8_t* i420, int width, int height, uint32_t mark);
uint32_t CameraMark(int position);
uint32_t ScreenMark(uint64_t position);

// Hands played audio (interleaved 16-bit stereo, 48 kHz) to the null playout device.
void NullPlayout(const int16_t* pcm, int samples_per_channel);

// A 10 ms block of the microphone's 440 Hz tone (mono, 48 kHz) starting at sample position.
void ToneBlock(uint64_t position, int16_t* out, int samples);

}  // namespace nodrix
