/* A host program that loads libkelo_remote.so as an application does and calls its exports,
 * printing each call's result and the log-callback lines it produced:
 *   LOG <level> <text>     one line per callback call, in order
 *   CALL <name> <result>   after each call: hex code, "null" or the returned text
 * Usage: kelo_api_host <library> <scenario>; scenarios: uninit, logcb. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_remote.h"

/* Set once by main before a scenario runs and read by Sym for each lookup. It is not closed, so
   the library stays loaded until the process ends. */
static void* lib;

/* Looks an export up in the loaded library. A missing one ends the process with status 2, so
   callers cast and call the result without testing it for null. */
static void* Sym(const char* name) {
  void* p = dlsym(lib, name);
  if (!p) {
    fprintf(stderr, "missing export %s\n", name);
    exit(2);
  }
  return p;
}

/* Turns the bare name into a string for Sym, so the export is found at run time and the host needs
   no link against the library. The compiler does not compare the type given here with the header:
   it must match the export's real signature, or the call is undefined. */
#define FN(type, name) ((type)Sym(#name))

/* Takes user as the text given at registration, "A" or "B", and prints it before the level, so the
   output shows which registration received the line. A registration that installs this callback
   must therefore pass a terminated string. */
static void OnLog(void* user, const char* text, int level) {
  printf("LOG %s %d %s\n", (const char*)user, level, text);
  /* Stdout to a pipe is block buffered; flushing each line keeps what was already printed if a
     later call crashes. */
  fflush(stdout);
}

/* The export runs while this function's arguments are evaluated, so log lines it emits
   synchronously come before its CALL line. The cast prints negative codes as their 32-bit pattern:
   -1 becomes 0xffffffff and -16777215 becomes 0xff000001. */
static void Code(const char* name, int code) {
  printf("CALL %s 0x%08x\n", name, (unsigned)code);
  fflush(stdout);
}

/* Null is replaced by a word because passing a null pointer to %s is undefined. */
static void Text(const char* name, const char* text) {
  printf("CALL %s %s\n", name, text ? text : "null");
  fflush(stdout);
}

/* Gives exports without a result a CALL line too, which closes off the log lines they produced. */
static void Done(const char* name) { Text(name, "void"); }

/* Common call shape for the registrations in the table below. The callback can be a plain void*
   because only NULL is passed. */
typedef void (*RegisterFn)(void*, void*);

/* Calls the exports without a successful initialisation before them. The log callback goes in
   first so that the later calls can be seen logging; a suffix such as ".null" is only a label that
   tells variants of one export apart. */
static void Uninitialised(void) {
  /* These arrays hold one element, matching the count of 1 passed with them; a larger count needs
     larger arrays. */
  int fds[1] = {0};
  int vals[1] = {0};
  void* windows[1] = {0};
  unsigned char buf[16];
  short pcm[8] = {0};
  FN(int (*)(void*, LogCallbackFn), KELO_registerLogCallback)((void*)"A", OnLog);

  Code("KELO_I4202ARGB", FN(int (*)(unsigned char*, const unsigned char*, int, int, int, int),
                            KELO_I4202ARGB)(NULL, buf, 2, 2, 2, 2));
  Code("KELO_SetRenderConfig",
       FN(int (*)(int*, int*, int*, int*, int), KELO_SetRenderConfig)(fds, vals, vals, vals, 1));
  Code("KELO_SetRenderConfig.null",
       FN(int (*)(int*, int*, int*, int*, int), KELO_SetRenderConfig)(fds, NULL, vals, vals, 1));
  Code("KELO_audioMute", FN(int (*)(const char*, bool), KELO_audioMute)("gw", true));
  Code("KELO_audioMute.null", FN(int (*)(const char*, bool), KELO_audioMute)(NULL, true));
  Code("KELO_connect",
       FN(int (*)(const char*, const char*, int, int*, int*), KELO_connect)("gw", NULL, 1, vals, fds));
  Code("KELO_connect.null",
       FN(int (*)(const char*, const char*, int, int*, int*), KELO_connect)("gw", NULL, 1, NULL, fds));
  Code("KELO_connectField", FN(int (*)(const char*, int, int*, int*, int, const char*), KELO_connectField)(
                                "gw", 1, vals, fds, 1, NULL));
  Code("KELO_connectField.null", FN(int (*)(const char*, int, int*, int*, int, const char*),
                                    KELO_connectField)("gw", 1, vals, NULL, 1, NULL));
  FN(void (*)(void), KELO_destroy)();
  Done("KELO_destroy");
  Code("KELO_diagRequest", FN(int (*)(const char*), KELO_diagRequest)("gw"));
  Code("KELO_digitalResize", FN(int (*)(const char*, int, int, int, int, int, int, int), KELO_digitalResize)(
                                 "gw", 0, 0, 0, 1, 1, 2, 2));
  Code("KELO_digitalResizeDouble",
       FN(int (*)(const char*, int, int, int, int, int, int, int, int, int, int, int),
          KELO_digitalResizeDouble)("gw", 0, 0, 0, 1, 1, 1, 0, 0, 1, 2, 2));
  Code("KELO_disconnect", FN(int (*)(int*, int), KELO_disconnect)(fds, 1));
  Code("KELO_disconnect.null", FN(int (*)(int*, int), KELO_disconnect)(NULL, 1));
  Code("KELO_disconnectAll", FN(int (*)(void), KELO_disconnectAll)());
  Code("KELO_externAudioData",
       FN(int (*)(const char*, const void*, int, int, int), KELO_externAudioData)("gw", pcm, 16, 1, 16000));
  Code("KELO_externAudioData.channel3",
       FN(int (*)(const char*, const void*, int, int, int), KELO_externAudioData)("gw", pcm, 16, 3, 16000));
  Code("KELO_fieldDeviceEncodeConfig",
       FN(int (*)(const char*, int, const char*), KELO_fieldDeviceEncodeConfig)("gw", 0, "{}"));
  Text("KELO_getGwInfo", FN(const char* (*)(const char*), KELO_getGwInfo)("gw"));
  Text("KELO_getGwList", FN(const char* (*)(void), KELO_getGwList)());
  Text("KELO_getVersion", FN(const char* (*)(void), KELO_getVersion)());
  /* InitShutdown expects 0xfefffffe from both null starts, so the calls after them still run
     uninitialised. */
  Code("KELO_initJson.null", FN(int (*)(const char*), KELO_initJson)(NULL));
  Code("KELO_initJsonPath.null", FN(int (*)(const char*), KELO_initJsonPath)(NULL));
  {
    /* Each entry must name an export that can be called with two pointers. Registrations with a
       third argument or a printed result are called separately below. */
    static const char* const kRegistrations[] = {"KELO_registerAllLatencyCallback",
                                                 "KELO_registerFieldSideNetworkState",
                                                 "KELO_registerLatencyCallback",
                                                 "KELO_registerOnAudioMediaStateInfo",
                                                 "KELO_registerOnDiagReport",
                                                 "KELO_registerOnMediaState",
                                                 "KELO_registerOnMediaStateInfo",
                                                 "KELO_registerOnOperationPermissionState",
                                                 "KELO_registerOnState",
                                                 "KELO_registerRemoteEncodedFrameCallback",
                                                 "KELO_registerReportDataCallback",
                                                 "KELO_registerVideotimeCallback"};
    size_t i;
    /* The bound follows the table, so a new entry is called without another change. Sym is used
       directly because FN would look up the literal text "kRegistrations[i]". */
    for (i = 0; i < sizeof(kRegistrations) / sizeof(kRegistrations[0]); ++i) {
      ((RegisterFn)Sym(kRegistrations[i]))(NULL, NULL);
      Done(kRegistrations[i]);
    }
  }
  FN(void (*)(void*, RemoteFrameCallbackFn, int), KELO_registerRemoteFrameCallback)(NULL, NULL, 1);
  Done("KELO_registerRemoteFrameCallback");
  Code("KELO_registerSignalStateCallback",
       FN(int (*)(void*, SignalStateCallbackFn), KELO_registerSignalStateCallback)(NULL, NULL));
  Code("KELO_reinitRtc", FN(int (*)(const char*, int, const char*), KELO_reinitRtc)("gw", 0, "{}"));
  Code("KELO_reinitRtc.null", FN(int (*)(const char*, int, const char*), KELO_reinitRtc)("gw", 0, NULL));
  Code("KELO_requestPermission", FN(int (*)(const char*, int), KELO_requestPermission)("gw", 1));
  Code("KELO_sendControlData",
       FN(int (*)(const char*, const char*, int, int), KELO_sendControlData)("gw", "x", 1, 0));
  Code("KELO_sendControlData.null",
       FN(int (*)(const char*, const char*, int, int), KELO_sendControlData)("gw", NULL, 1, 0));
  FN(void (*)(int*, void**, int), KELO_setWindows)(fds, windows, 1);
  Done("KELO_setWindows");
  FN(void (*)(int*, void**, int), KELO_setWindows)(fds, NULL, 1);
  Done("KELO_setWindows.null");
  Code("KELO_startMediaPush", FN(int (*)(int, const char*), KELO_startMediaPush)(0, "rtmp://127.0.0.1/live"));
  Code("KELO_startMediaPush.null", FN(int (*)(int, const char*), KELO_startMediaPush)(0, NULL));
  Code("KELO_stopMediaPush", FN(int (*)(int), KELO_stopMediaPush)(0));
  Code("KELO_useExternalDecoder", FN(int (*)(bool), KELO_useExternalDecoder)(true));
  /* Stays last, so that none of the calls above can be affected by what it does. */
  Code("KELO_init", FN(int (*)(void), KELO_init)());
}

/* A second log registration: its own line goes to the first callback. */
static void LogCallbacks(void) {
  FN(int (*)(void*, LogCallbackFn), KELO_registerLogCallback)((void*)"A", OnLog);
  /* Same function, different user text: only the label in the LOG lines tells the two
     registrations apart. */
  Code("KELO_registerLogCallback.B",
       FN(int (*)(void*, LogCallbackFn), KELO_registerLogCallback)((void*)"B", OnLog));
  Code("KELO_audioMute", FN(int (*)(const char*, bool), KELO_audioMute)("gw", false));
  /* Withdraws the callback with a null one; the mute call after it is labelled silent because no
     LOG line is expected between the two results. */
  Code("KELO_registerLogCallback.null",
       FN(int (*)(void*, LogCallbackFn), KELO_registerLogCallback)(NULL, NULL));
  Code("KELO_audioMute.silent", FN(int (*)(const char*, bool), KELO_audioMute)("gw", false));
}

/* Returns 2 for bad usage, a failed load or an unknown scenario. Zero means only that the scenario
   ran to its end; the printed codes have to be compared by whoever reads the output. */
int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <library> <scenario>\n", argv[0]);
    return 2;
  }
  /* RTLD_NOW resolves undefined functions at load, so an unmet dependency is reported here and not
     in the middle of a scenario. RTLD_LOCAL keeps the library's symbols out of global lookup,
     while dlsym on the handle still finds them. */
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  if (strcmp(argv[2], "uninit") == 0) {
    Uninitialised();
  } else if (strcmp(argv[2], "logcb") == 0) {
    LogCallbacks();
  } else {
    fprintf(stderr, "unknown scenario %s\n", argv[2]);
    return 2;
  }
  return 0;
}
