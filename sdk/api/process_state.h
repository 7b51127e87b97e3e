#pragma once
// Process-wide state of the exported functions, built while the library is loaded (see
// process_state.cpp for the order) and alive until it is unloaded.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "kelo_remote.h"

class KeloManagerInterface;
class KeloSignalClient;
class KeloThread;

// Guards g_manager, g_signal_client and g_signal_state_cb. Exports and tasks copy the shared
// pointers under it at entry and work with their copies, so a KELO_destroy on another thread (or
// from the signal-state handler) cannot free an object that a call is using.
extern std::mutex g_state_mutex;
// The one session manager; empty while the library is not initialised.
extern std::shared_ptr<KeloManagerInterface> g_manager;
// The MQTT signal client; empty while the library is not initialised.
extern std::shared_ptr<KeloSignalClient> g_signal_client;
// The application's signal-state callback; survives KELO_destroy.
struct SignalStateCallbackPair {
  void* user_data = nullptr;
  SignalStateCallbackFn fn = nullptr;
};
extern SignalStateCallbackPair g_signal_state_cb;
// Set once the manager has been created by an initialisation; cleared by KELO_destroy.
extern std::atomic<bool> g_init_flag;
// The initialisation lock.
extern std::mutex g_init_mutex;
// The process-wide task thread "kelo_globle"; its worker runs from load to unload.
extern std::shared_ptr<KeloThread> g_globle_thread;
// Result texts of KELO_getGwList and KELO_getGwInfo, overwritten by the next call.
extern std::string g_gw_list_text;
extern std::string g_gw_info_text;

// Copies of the shared state, taken under g_state_mutex.
std::shared_ptr<KeloManagerInterface> CurrentManager();
std::shared_ptr<KeloSignalClient> CurrentSignalClient();
SignalStateCallbackPair CurrentSignalStateCallback();
// Replaces the state under g_state_mutex and hands back what was there, so that the caller drops
// the old object outside the lock.
std::shared_ptr<KeloManagerInterface> ExchangeManager(std::shared_ptr<KeloManagerInterface> manager);
std::shared_ptr<KeloSignalClient> ExchangeSignalClient(std::shared_ptr<KeloSignalClient> client);
void SetSignalStateCallback(SignalStateCallbackPair pair);
