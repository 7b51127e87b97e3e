#pragma once
// Marks the C functions that libkelo_remote.so exports.
#ifdef __cplusplus
#define KELO_EXTERN_C extern "C"
#else
#define KELO_EXTERN_C
#endif
#define KELO_API KELO_EXTERN_C __attribute__((visibility("default")))
