// The objects that the library builds while it is loaded, before the application can call it.
// They are defined in one file so that their order of construction is fixed: C++ builds the
// objects of one translation unit in the order of their definitions and destroys them in the
// reverse order at unload, so the thread "kelo_globle" ends before the holders above it go.
//
// Order of construction:
//   1. the logger record: created on first use and never destroyed (sdk_logger.cpp), so lines
//      logged while the objects below are destroyed still reach it;
//   2. (sockets need no start-up on Linux);
//   3. the owner of the version record, empty;
//   4. the crash-dump file name, an empty text (a zero-filled buffer in crash_handler.cpp, set
//      before any code runs);
//   5. g_manager and g_signal_client, empty;
//   6. g_init_mutex;
//   7. g_globle_thread, the task thread "kelo_globle", whose worker starts with it;
//   8. g_gw_list_text and g_gw_info_text, empty.
#include "api/process_state.h"

#include "common/kelo_thread.h"
#include "common/version_info.h"

VersionInfoOwner g_version_info_owner;

std::shared_ptr<KeloManagerInterface> g_manager;
std::shared_ptr<KeloSignalClient> g_signal_client;

std::mutex g_init_mutex;

std::shared_ptr<KeloThread> g_globle_thread = std::make_shared<KeloThread>("kelo_globle");

std::string g_gw_list_text;
std::string g_gw_info_text;
