#pragma once
// Crash dumps: after InstallCrashHandler, a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) or an uncaught C++ exception anywhere in the process writes a dump file into the
// current directory, then the default action of the signal runs as it would have without the
// handler (same exit status, same core dump). The format is described in docs/crash-dump-format.md.
#include <string>

// Builds the dump file name "controller-YYYY-MM-DD_hh-mm-ss" (local time now) + suffix + ".dmp"
// and installs the handler, replacing any earlier handler of those signals and the terminate
// handler. Every call renews the name; nothing removes the handler.
void InstallCrashHandler(const char* suffix);

// The name the next dump will be written under; "" before the first installation.
std::string CrashDumpFileName();
