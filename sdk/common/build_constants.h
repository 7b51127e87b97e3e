#pragma once
// Texts that the library fixes at build time and never changes after load.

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
