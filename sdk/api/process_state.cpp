// The objects that the library builds while it is loaded, before the application can call it.
// They are defined in one file so that their order of construction is fixed: C++ builds the
// objects of one translation unit in the order of their definitions and destroys them in the
// reverse order at unload, so the thread "kelo_globle" ends before the holders above it go.
//
// Order of construction:
//   1. the logger record, through its owner, which releases the file loggers last at unload; the
//      record itself is never destroyed, so lines logged while the objects below go still reach
//      the application's callback;
//   2. (sockets need no start-up on Linux);
//   3. the owner of the version record, empty;
//   4. the crash-dump file name, an empty text (a zero-filled buffer in crash_handler.cpp, set
//      before any code runs);
//   5. g_state_mutex, then g_manager, g_signal_client and g_signal_state_cb, empty, and the
//      initialisation flag, clear;
//   6. g_init_mutex;
//   7. g_globle_thread, the task thread "kelo_globle", whose worker starts with it;
//   8. g_gw_list_text and g_gw_info_text, empty.
#include "api/process_state.h"

#include "common/kelo_thread.h"
#include "common/sdk_logger.h"
#include "common/version_info.h"
#include "manager/core/kelo_manager_interface.h"
#include "signal/kelo_signal_client.h"

SdkLoggerOwner g_logger_owner;

VersionInfoOwner g_version_info_owner;

std::mutex g_state_mutex;
std::shared_ptr<KeloManagerInterface> g_manager;
std::shared_ptr<KeloSignalClient> g_signal_client;
SignalStateCallbackPair g_signal_state_cb;
std::atomic<bool> g_init_flag{false};

std::mutex g_init_mutex;

std::shared_ptr<KeloThread> g_globle_thread = std::make_shared<KeloThread>("kelo_globle");

std::string g_gw_list_text;
std::string g_gw_info_text;

std::shared_ptr<KeloManagerInterface> CurrentManager() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return g_manager;
}

std::shared_ptr<KeloSignalClient> CurrentSignalClient() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return g_signal_client;
}

SignalStateCallbackPair CurrentSignalStateCallback() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return g_signal_state_cb;
}

std::shared_ptr<KeloManagerInterface> ExchangeManager(std::shared_ptr<KeloManagerInterface> manager) {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_manager.swap(manager);
  return manager;
}

std::shared_ptr<KeloSignalClient> ExchangeSignalClient(std::shared_ptr<KeloSignalClient> client) {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_signal_client.swap(client);
  return client;
}

void SetSignalStateCallback(SignalStateCallbackPair pair) {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_signal_state_cb = pair;
}
