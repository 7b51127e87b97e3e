/*
 * Defines the SDK's version, commit and channel id texts; the header's extern declarations give
 * these const arrays external linkage.
 */
#include "common/build_constants.h"

// Macros, because only literals can be joined with the marker prefixes at compile time.
#define KELO_SDK_VERSION_TEXT "v2.4.0_r155"
#define KELO_SDK_COMMIT_TEXT "2106c11f571cae0fc8aacfad5f78a7137f873cea"

const char kSdkVersion[] = KELO_SDK_VERSION_TEXT;
const char kSdkCommit[] = KELO_SDK_COMMIT_TEXT;
const char kSdkTag[] = "tag_controller2.4.0_r154";

// `used` keeps the markers in the image although nothing refers to them.
__attribute__((used)) const char kSdkCommitMarker[] = "KELO_SDK_COMMIT=" KELO_SDK_COMMIT_TEXT;
__attribute__((used)) const char kSdkVersionMarker[] = "KELO_SDK_VERSION=" KELO_SDK_VERSION_TEXT;

const char kAudioChannelPrefix[] = "track_audio";
const char kVideoChannelPrefix[] = "track_video";
const char kLocalAudioChannelId[] = "track_audio0";
