#pragma once
// API functions built with the exported ones and in their call frame, but kept out of
// libkelo_remote.so's exported interface (hidden visibility): extension render content, the
// data-channel send-threshold registration and the remote-shell request.
#include <cstdint>

#include "manager/core/kelo_manager_interface.h"

extern "C" {
int KELO_addExtensionRenderContent(int conn_fd, int value, void* content, int a1, int a2, int a3, int a4,
                                   int a5, int a6, int a7, int a8, int a9);
int KELO_modifyExtensionRenderContent(int conn_fd, int value1, int value2, void* content, int a1, int a2,
                                      int a3, int a4, int a5, int a6, int a7, int a8, int a9);
void KELO_deleteExtendionRenderContent(int conn_fd, int value);
void KELO_registerOnDataChannelSendThreshold(void* user_data, DataChannelSendThresholdCallbackFn cb);
int KELO_remoteSSH(const char* gwid, int streams_id, const char* config);
}
