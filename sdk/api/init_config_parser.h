#pragma once
// The operations that turn the JSON configuration into a checked record: ParseInitConfig (key by
// key, fixed types), SplitServerList (the MQTT access servers) and CheckInitConfig (required
// values, modes, port ranges, two completed values).
#include <cstdint>
#include <string>
#include <vector>

#include "base/init_config.h"
#include "kelo_remote.h"

struct cJSON;

// Parses text (NUL-terminated) and fills config key by key; keys match in any letter case and
// the first matching member counts; other members are ignored. Stores the parsed document in
// *root (null when the text is not JSON); the caller releases it with cJSON_Delete on every path.
// Returns KELO_OK, or KELO_ERR_NULL_PARAM after writing its line to standard error and logging the
// reason at level 3 (a wrong type in words of its own). A syntax error reports the byte offset where
// reading stopped.
int32_t ParseInitConfig(cJSON** root, const char* text, InitConfig& config);

// Appends one entry per ";"-separated item of text: host before the first ":", port after it
// (leading decimal number; a text that is not a number, or too large for int32, counts as 0),
// or default_port for an item without ":". A trailing ";" gives no empty item.
void SplitServerList(const std::string& text, int32_t default_port, std::vector<ServerAddress>& list);

// Applies the rules in order; the first that fails writes its line to standard error, logs it at
// level 3 and returns KELO_ERR_BAD_CONFIG. On success completes dc_double_trans_enable and media_trans_mode
// and returns KELO_OK. Passwords are never printed ("******" when one is set).
int32_t CheckInitConfig(InitConfig& config);
