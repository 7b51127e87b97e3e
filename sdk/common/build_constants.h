#pragma once
// Texts and patterns that the library fixes at build time and never changes after load.
#include <regex>

// The SDK version text that KELO_getVersion returns.
extern const char kSdkVersion[];
// Commit id of the SDK build.
extern const char kSdkCommit[];
// Release tag of the SDK build (its r-number is one below that of kSdkVersion).
extern const char kSdkTag[];
// "KELO_SDK_COMMIT=<commit>" and "KELO_SDK_VERSION=<version>": kept in the library image so that
// `strings` on the file tells which build it is; no code reads them.
extern const char kSdkCommitMarker[];
extern const char kSdkVersionMarker[];

// Channel id prefixes of audio and video tracks, and the id of the local audio channel.
extern const char kAudioChannelPrefix[];
extern const char kVideoChannelPrefix[];
extern const char kLocalAudioChannelId[];

// ECMAScript patterns compiled once at load.
// A dotted IPv4 address, each group captured.
const std::regex& Ipv4AddressPattern();
// "tag_gateway<major>.<minor>.<patch>_r<n>" anywhere in a gateway version text.
const std::regex& GatewayTagPattern();
// "prod/v<major>.<minor>.<patch>-r<n>" anywhere in a gateway version text.
const std::regex& GatewayReleasePattern();
// "v<major>.<minor>.<patch>_r<n>" followed by exactly one more character.
const std::regex& SdkVersionPattern();
