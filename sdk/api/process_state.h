#pragma once
// Process-wide state of the exported functions, built while the library is loaded (see
// process_state.cpp for the order) and alive until it is unloaded.
#include <memory>
#include <mutex>
#include <string>

class KeloManagerInterface;
class KeloSignalClient;
class KeloThread;

// The one session manager; empty while the library is not initialised.
extern std::shared_ptr<KeloManagerInterface> g_manager;
// The MQTT signal client; empty while the library is not initialised.
extern std::shared_ptr<KeloSignalClient> g_signal_client;
// The initialisation lock.
extern std::mutex g_init_mutex;
// The process-wide task thread "kelo_globle"; its worker runs from load to unload.
extern std::shared_ptr<KeloThread> g_globle_thread;
// Result texts of KELO_getGwList and KELO_getGwInfo, overwritten by the next call.
extern std::string g_gw_list_text;
extern std::string g_gw_info_text;
