#pragma once
// The C entry points of libstrova.so: engine factories, process-wide settings, the log sink,
// identifiers and the transform object.
#include <cstdint>

#include "IMediaEngine.h"
#include "IVideoRecoder.h"
#include "NvTransformInterface.h"
#include "strova_export.h"

extern "C" {

// Receives one finished log line (zero-terminated, ends with a line feed) and the user pointer.
typedef void (*MediaLogCallback)(const char* line, void* user);

STROVA_API quvix::IMediaEngine* CreateStrovaEngine(bool dataDoubleTrans, int multiTransMode);
STROVA_API quvix::IMediaEngine* CreateStrovaEngineLumo(bool dataDoubleTrans, int multiTransMode,
                                                       int turnMode);
STROVA_API quvix::IMediaEngine* CreateStrovaEngineP2P(uint8_t mode, int doubleTrans);
STROVA_API void DestroyStrovaEngine(quvix::IMediaEngine* engine);

STROVA_API const char* GetNodrixVersion();
STROVA_API const char* GetStrovaVersion();

STROVA_API void RtcSetLogLevel(int level);
STROVA_API int getLogLevel();
STROVA_API int RtcSetPortRange(uint16_t minPort, uint16_t maxPort);
STROVA_API int RtcSetFecRate(int upRate, int downRate);
STROVA_API void RtcSetDecodeConfig(int hwAcc);
STROVA_API void RtcSetUsePingTest(bool usePingTest);
// Deprecated: they log and keep nothing.
STROVA_API void RtcSetDataChannelDoubleTrans(int value);
STROVA_API void RtcSetMediaMultiTrans(int value);
STROVA_API void RtcLumoSetTurnMode(int value);
// The default TURN relay of peer-to-peer streams and the TURN host of the Lumo variant.
// Both have built-in defaults; the credential is never logged.
STROVA_API void RtcSetDefaultTurnRelay(const char* host, uint16_t port, const char* username,
                                       const char* credential);
STROVA_API void RtcSetLumoTurnHost(const char* host);
// TLS of the room signalling (scheduling requests, RtcGetUserSig, the room socket): certificates and host
// names are verified, against caFile (PEM) when given, else the system's store. verify false turns the
// check off, which is logged as a warning at every connection. Default: on, system store.
STROVA_API void RtcSetSignalTlsVerify(bool verify, const char* caFile);
// Whether the room signalling verifies TLS now (false only after RtcSetSignalTlsVerify(false, ...)).
STROVA_API bool RtcGetSignalTlsVerify(void);
// The CA file the room signalling verifies against now ("" the system's store, or verification off), as
// a text allocated with calloc (the caller frees it with free); null only when memory runs out.
STROVA_API char* RtcGetSignalTlsCaFile(void);
// Fetches a user signature: GET <requestUrl>/usersig?sdkAppId=<id>&userId=<user id, percent-encoded>, up to
// five attempts. Returns a text allocated with calloc (the caller frees it with free), or null.
STROVA_API char* RtcGetUserSig(const char* requestUrl, int sdkAppId, const char* roomId, const char* userId);

STROVA_API void MediaRegisterLogFunc(MediaLogCallback callback, void* user);
STROVA_API void writelogFunc(const char* line);
// Local time "%Y-%m-%d %H:%M:%S" in a buffer of the calling thread, valid until its next call.
STROVA_API const char* getCurrentUTCTime();

// A version-4 UUID text allocated with calloc; the caller frees it with free. Null on failure.
STROVA_API char* RtcCreateRandomUuid();

STROVA_API quvix::NvTransformInterface* RtcCreateNvTransform();
STROVA_API void RtcDestoryNvTransform(quvix::NvTransformInterface* transform);

// A stand-alone video recorder (null only when memory runs out), and its destruction (null is
// ignored).
STROVA_API quvix::IVideoRecoder* RtcCreateVideoRecoder();
STROVA_API void RtcDestroyVideoRecoder(quvix::IVideoRecoder* recorder);

}  // extern "C"
