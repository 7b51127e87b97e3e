#pragma once
// What the crash helper answers when it cannot make its working folder unwritable for itself.
constexpr int kCrashHelperCannotDropWriteAccess = 99;
