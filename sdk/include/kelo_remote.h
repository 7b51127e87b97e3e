#pragma once
// The C interface of libkelo_remote.so, as an operator console calls it.
//
// Every function that returns an int returns 1 (or a non-negative value) on success, else one of
// the status codes below. Callbacks receive the registered user-data pointer first; texts and
// buffers handed to a callback are valid only during the call.
#include <stdbool.h>
#include <stdint.h>

#include "kelo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes (32-bit, as returned). */
#define KELO_OK 1
#define KELO_ERR_NOT_INIT ((int)0xff000001)       /* no session manager exists */
#define KELO_ERR_NULL_PARAM ((int)0xfefffffe)     /* null argument, bad JSON or wrong type */
#define KELO_ERR_BAD_CONFIG ((int)0xfefffffd)     /* missing or failing value, failed manager init */
#define KELO_ERR_CERTIFICATE ((int)0xfefffffb)    /* failed certificate check in public mode */
#define KELO_ERR_REPEAT_INIT ((int)0xfdfffff8)    /* already initialised */
#define KELO_ERR_SIGNAL_START ((int)0xfdfffff9)   /* the signal client could not register */
#define KELO_ERR_EXTERN_AUDIO ((int)0xfd000001)   /* bad external-audio argument, or not initialised */
#define KELO_ERR_PUSH_ARGS ((int)0xff100000)      /* push path empty, or bad window arguments */
#define KELO_ERR_TOO_LONG ((int)0xf7fffffe)       /* control data too long */
#define KELO_ERR_NOT_CONNECTED ((int)0xf9000000)  /* the gateway is not connected */
#define KELO_ERR_DIAG_RUNNING ((int)0xfa000000)   /* a diagnosis is already running */

/* Signal states: 1 connection lost, 2 connected, 3 kicked out, 4 user name or password refused. */
typedef void (*SignalStateCallbackFn)(void* user_data, int state);

/* Log callback: (user data, log line without time stamp or line end, level 1 info, 2 warning, 3 error). */
typedef void (*LogCallbackFn)(void* user_data, const char* text, int level);

/* Media statistics of a window (video) or of the received audio, valid during the callback.
 * Audio records carry 0 in k100, k150 and elapsed. */
typedef struct MediaStateInfo {
  int32_t fps;
  int32_t bps;          /* bits per second */
  int32_t rtt;          /* ms */
  int64_t decodeCost;   /* ms */
  int32_t jitter;
  int64_t lost;         /* video: the window's latest loss; audio: the report's */
  int64_t frameCount;
  int32_t stun;
  double k100;          /* stutter rate above 100 ms, percent */
  double k150;          /* stutter rate above 150 ms, percent */
  int64_t elapsed;      /* ms since the window's stutter measurement began */
} MediaStateInfo;

typedef void (*RemoteFrameCallbackFn)(void* user_data, const char* gwid, int32_t stream_id, int32_t conn_fd,
                                      const unsigned char* data, int32_t width, int32_t height, int64_t timestamp);
typedef void (*RemoteEncodedFrameCallbackFn)(void* user_data, const char* gwid, int32_t stream_id, int32_t conn_fd,
                                             const unsigned char* data, int32_t size, int32_t codec, bool key_frame,
                                             int64_t timestamp);
typedef void (*VideotimeCallbackFn)(void* user_data, const char* gwid, int32_t conn_fd, int64_t video_time);
typedef void (*LatencyCallbackFn)(void* user_data, const char* gwid, int32_t conn_fd, int64_t latency);
typedef void (*ReportDataCallbackFn)(void* user_data, const char* gwid, const char* data, int32_t length,
                                     bool reliable);
/* state: 0 disconnected, 1 connecting, 2 connected. */
typedef void (*StateCallbackFn)(void* user_data, const char* gwid, int32_t stream_id, int32_t conn_fd,
                                int32_t state);
typedef void (*MediaStateCallbackFn)(void* user_data, int32_t conn_fd, int32_t fps, int32_t bps, int32_t rtt,
                                     int64_t decode_cost, int32_t jitter, int64_t lost, int64_t frame_count,
                                     int32_t stun);
typedef void (*MediaStateInfoCallbackFn)(void* user_data, int32_t conn_fd, const MediaStateInfo* info);
typedef void (*AudioMediaStateInfoCallbackFn)(void* user_data, int32_t index, const MediaStateInfo* info);
typedef void (*AllLatencyCallbackFn)(void* user_data, const char* gwid, int32_t conn_fd, int64_t latency_avg,
                                     int64_t latency_vcct, int64_t gw_videotime, int32_t crtt);
typedef void (*DiagReportCallbackFn)(void* user_data, const char* gwid, int32_t result, const char* report);
typedef void (*PermissionStateCallbackFn)(void* user_data, const char* gwid, int32_t permission,
                                          const char* master);
typedef void (*FieldSideNetworkStateCallbackFn)(void* user_data, const char* gwid, int32_t stream, int32_t fps,
                                                int32_t bps, int32_t rtt, int32_t jitter, int32_t lost);

/* Version and logging. */
KELO_API const char* KELO_getVersion(void);
KELO_API int KELO_registerLogCallback(void* user_data, LogCallbackFn cb);

/* Initialisation and shut-down. */
KELO_API int KELO_init(void);
KELO_API int KELO_initJson(const char* json);
KELO_API int KELO_initJsonPath(const char* path);
KELO_API void KELO_destroy(void);
KELO_API int KELO_registerSignalStateCallback(void* user_data, SignalStateCallbackFn cb);

/* Callback registrations; valid until KELO_destroy. */
KELO_API void KELO_registerRemoteFrameCallback(void* user_data, RemoteFrameCallbackFn cb, int format);
KELO_API void KELO_registerRemoteEncodedFrameCallback(void* user_data, RemoteEncodedFrameCallbackFn cb);
KELO_API void KELO_registerVideotimeCallback(void* user_data, VideotimeCallbackFn cb);
KELO_API void KELO_registerLatencyCallback(void* user_data, LatencyCallbackFn cb);
KELO_API void KELO_registerReportDataCallback(void* user_data, ReportDataCallbackFn cb);
KELO_API void KELO_registerOnState(void* user_data, StateCallbackFn cb);
KELO_API void KELO_registerOnMediaState(void* user_data, MediaStateCallbackFn cb);
KELO_API void KELO_registerOnMediaStateInfo(void* user_data, MediaStateInfoCallbackFn cb);
KELO_API void KELO_registerOnAudioMediaStateInfo(void* user_data, AudioMediaStateInfoCallbackFn cb);
KELO_API void KELO_registerAllLatencyCallback(void* user_data, AllLatencyCallbackFn cb);
KELO_API void KELO_registerOnDiagReport(void* user_data, DiagReportCallbackFn cb);
KELO_API void KELO_registerOnOperationPermissionState(void* user_data, PermissionStateCallbackFn cb);
KELO_API void KELO_registerFieldSideNetworkState(void* user_data, FieldSideNetworkStateCallbackFn cb);

/* Connections. */
KELO_API int KELO_connect(const char* gwid, const char* record_config, int num, int streams_id[], int window_fds[]);
KELO_API int KELO_connectField(const char* gwid, int num, int streams_id[], int window_fds[], int compatible,
                               const char* record_config);
KELO_API int KELO_disconnect(int window_fds[], int num);
KELO_API int KELO_disconnectAll(void);
KELO_API void KELO_setWindows(int window_fds[], void* windows[], int num);

/* Gateway operations. */
KELO_API int KELO_SetRenderConfig(int conn_fds[], int rotations[], int scales[], int config[], int num);
KELO_API int KELO_audioMute(const char* gwid, bool mute);
KELO_API int KELO_diagRequest(const char* gwid);
KELO_API int KELO_digitalResize(const char* gwid, int stream_id, int x1, int y1, int x2, int y2, int width,
                                int height);
KELO_API int KELO_digitalResizeDouble(const char* gwid, int stream_id, int x1, int y1, int x2, int y2, int x3, int y3,
                                      int x4, int y4, int width, int height);
KELO_API int KELO_externAudioData(const char* gwid, const void* data, int data_size, int channel, int sample_rate);
KELO_API int KELO_fieldDeviceEncodeConfig(const char* gwid, int streams_id, const char* encode_config);
KELO_API int KELO_reinitRtc(const char* gwid, int streams_id, const char* config);
KELO_API int KELO_requestPermission(const char* gwid, int permission);
KELO_API int KELO_sendControlData(const char* gwid, const char* msg, int len, int qos);
KELO_API int KELO_startMediaPush(int conn_fd, const char* path);
KELO_API int KELO_stopMediaPush(int conn_fd);
KELO_API int KELO_useExternalDecoder(bool external);

/* Gateway queries and frame conversion. */
KELO_API const char* KELO_getGwList(void);
KELO_API const char* KELO_getGwInfo(const char* gwid);
KELO_API int KELO_I4202ARGB(unsigned char* argb, const unsigned char* i420, int src_width, int src_height,
                            int dst_width, int dst_height);

#ifdef __cplusplus
}
#endif
