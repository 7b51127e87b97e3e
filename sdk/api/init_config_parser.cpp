/*
 * Fills an InitConfig from JSON text, then judges the filled record in a separate step.
 * ParseInitConfig parses the text and passes the document to ParseKeys, which pulls typed values
 * through KeyReader and stops at the first wrong type; the two ids are then read again in case
 * they hold a NUL. Fields whose keys are missing mostly keep what the caller put there, so the
 * caller's starting values act as defaults. CheckInitConfig sees only the record, never the JSON,
 * and so must run after a successful parse.
 */
#include "api/init_config_parser.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

#include "api/topic_id.h"
#include "common/sdk_logger.h"

namespace {

// One line to standard error, written and flushed at once.
void ErrorLine(const std::string& line) {
  // Text and line end go out in a single fwrite, so the line is not assembled on the stream from
  // separate writes.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The reason a configuration is refused: its line to standard error, and the same text to the
// application's log callback and the log files (error level), so that an application that reads
// only its log learns it too.
void RefusalLine(const std::string& line) {
  ErrorLine(line);
  KELO_LOG_OWN(kLogError, line);
}

// Maps two keys to the names used in messages. The result is either a literal or the caller's own
// pointer, never a pointer into the local string, so it stays valid after the return.
const char* ShownKey(const char* key) {
  const std::string name(key);
  if (name == "rtc_server_ip") return "rtc_server";
  if (name == "rtc_server_port") return "rtc_port";
  return key;
}

// Writes its two lines itself instead of using RefusalLine, because the wording differs: standard
// error gets "parse config error" and "an string type", the log gets the call name and "a string
// type".
void ReportWrongType(const char* key, bool string_expected) {
  const char* shown = ShownKey(key);
  ErrorLine(std::string("parse config error, [") + shown + "] Wrong type, the correct type is " +
            (string_expected ? "an string type" : "an integer type"));
  KELO_LOG_OWN(kLogError, "[CALL]KELO_initJson, ["
                              << shown << "] Wrong type, the correct type is "
                              << (string_expected ? "a string type" : "an integer type"));
}

// Reads one key of the document into its field. A missing key leaves the field unchanged.
class KeyReader {
 public:
  // Borrows the document: the reader must not be used after cJSON_Delete. A null root is accepted,
  // and every key then counts as missing.
  explicit KeyReader(const cJSON* root) : root_(root) {}

  const cJSON* Find(const char* key) const { return root_ ? cJSON_GetObjectItem(root_, key) : nullptr; }

  // Returns false only for a key that is present with another type. A JSON null is such a type, so
  // "vip": null is refused while leaving "vip" out is fine. An empty string is a valid value and
  // overwrites the field.
  bool String(const char* key, std::string& field) const {
    const cJSON* item = Find(key);
    if (!item) return true;
    if (!cJSON_IsString(item) || !item->valuestring) {
      ReportWrongType(key, true);
      return false;
    }
    field = item->valuestring;
    return true;
  }

  // Same contract as String. A quoted number such as "8080" is a string and is refused; 2.9 is
  // accepted and stored as 2.
  bool Number(const char* key, int32_t& field) const {
    const cJSON* item = Find(key);
    if (!item) return true;
    if (!cJSON_IsNumber(item)) {
      ReportWrongType(key, false);
      return false;
    }
    field = item->valueint;  // cJSON truncates and saturates at INT_MIN and INT_MAX
    return true;
  }

 private:
  const cJSON* root_;
};

// Leading white space, an optional sign, then decimal digits up to the first other character.
// 0 when there are no digits or the number does not fit in int32.
int32_t LeadingInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // The index moves past the sign in either case, but only '-' sets negative; a '+' is merely
  // skipped.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  bool any_digit = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    any_digit = true;
    value = value * 10 + (text[i] - '0');
    // The limit is one above INT_MAX so that the digits of INT_MIN get through: "-2147483648"
    // reaches the negation below. Leaving as soon as it is passed also keeps value from
    // overflowing on a very long run of digits.
    if (value > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (!any_digit) return 0;
  if (negative) value = -value;
  // Catches the one value the loop lets through that needs a minus sign: "2147483648" gives 0
  // here. "80abc" has already stopped at 'a' and gives 80.
  if (value > INT_MAX || value < INT_MIN) return 0;
  return static_cast<int32_t>(value);
}

// The two keys count only together: if either is missing, the other is ignored without a type
// check and server_list stays as it was. server_port serves as the default for items of server_ip
// that name no port.
bool ParseServerPair(const KeyReader& reader, InitConfig& config) {
  const cJSON* ip = reader.Find("server_ip");
  const cJSON* port = reader.Find("server_port");
  if (!ip || !port) return true;
  if (!cJSON_IsString(ip) || !ip->valuestring || !cJSON_IsNumber(port)) {
    KELO_LOG_OWN(
        kLogError,
        "[CALL]KELO_initJson, [server_ip|server_port] Wrong type, the correct type is a string type");
    return false;
  }
  SplitServerList(ip->valuestring, port->valueint, config.server_list);
  return true;
}

// Accepts two spellings of the key. "audio_external" wins when both are present, and the other one
// is then not even checked for its type.
bool ParseAudioPair(const KeyReader& reader, InitConfig& config) {
  if (reader.Find("audio_external")) return reader.Number("audio_external", config.audio_external);
  return reader.Number("audio_exteranl", config.audio_external);
}

// Each array element is a string of the form url;username;credential. Entries already in
// config.turn are replaced, and an empty array leaves none.
bool ParseTurn(const KeyReader& reader, InitConfig& config) {
  const cJSON* turn = reader.Find("turn");
  if (!turn) return true;
  if (!cJSON_IsArray(turn)) {
    RefusalLine("parse config error, [trun] Wrong type, the correct type is a string type");
    return false;
  }
  const int count = cJSON_GetArraySize(turn);
  // Sized before the loop, so after a bad element the vector keeps its full length with blank
  // entries from that element on; the false result tells the caller not to use it.
  config.turn.assign(static_cast<size_t>(count), TurnServer());
  for (int i = 0; i < count; ++i) {
    const cJSON* item = cJSON_GetArrayItem(turn, i);
    if (!item || !cJSON_IsString(item) || !item->valuestring) {
      RefusalLine("parse config error, [trun] Parse error");
      return false;
    }
    TurnServer& entry = config.turn[static_cast<size_t>(i)];
    const std::string text = item->valuestring;
    entry.url = text;
    const size_t first = text.find(';');
    if (first != std::string::npos) {
      entry.url = text.substr(0, first);
      // The username is taken only when a second ';' closes it. "a;b;c;d" gives url "a", username
      // "b" and credential "c;d", since later semicolons belong to the credential; "a;b" gives
      // only the url "a".
      const size_t second = text.find(';', first + 1);
      if (second != std::string::npos) {
        entry.username = text.substr(first + 1, second - first - 1);
        entry.credential = text.substr(second + 1);
      }
    }
    ErrorLine("parse config error, [trun] User add stun server addr:" + entry.url);
  }
  return true;
}

// Reads the keys in a fixed order and returns at the first failure, so a refused configuration
// leaves the record partly filled. The order matters for cloud_mode, which must be read before the
// sdk_mode default is chosen from it.
bool ParseKeys(const KeyReader& r, InitConfig& c) {
  if (!r.String("device_id", c.device_id) || !r.String("device_name", c.device_name)) return false;
  if (!r.Find("output_path")) {
    // Unlike other missing keys, this one overwrites whatever the caller had in output_path.
    c.output_path = "logs/";
  } else if (!r.String("output_path", c.output_path)) {
    return false;
  }
  if (!r.Number("max_streams", c.max_streams) || !r.String("cloud_mode", c.cloud_mode)) return false;
  if (!ParseServerPair(r, c)) return false;
  // An explicit sdk_mode wins over the default drawn from cloud_mode. With neither an sdk_mode nor
  // a known cloud_mode, the field keeps its earlier value.
  if (r.Find("sdk_mode")) {
    if (!r.String("sdk_mode", c.sdk_mode)) return false;
  } else if (c.cloud_mode == "private") {
    c.sdk_mode = "server";
  } else if (c.cloud_mode == "public") {
    c.sdk_mode = "server2";
  }
  // The && chain stops at the first wrong type, so one bad key is reported per parse and the keys
  // after it are not read.
  return r.Number("ice_timeout", c.ice_timeout) && r.Number("mqtt_timeout", c.mqtt_timeout) &&
         r.Number("log_enable", c.log_enable) && r.Number("log_update", c.log_update) &&
         r.Number("data_transport", c.data_transport) && r.String("password", c.password) &&
         r.String("certificate", c.certificate) && r.String("projectid", c.projectid) &&
         r.Number("app_id", c.app_id) && r.Number("monitor_enable", c.monitor_enable) &&
         r.String("monitor_host", c.monitor_host) && r.String("monitor_port", c.monitor_port) &&
         r.String("monitor_job", c.monitor_job) && r.String("file_path", c.file_path) &&
         r.String("rtsp_path", c.rtsp_path) && r.String("push_path", c.push_path) &&
         r.String("rtc_server_ip", c.rtc_server_ip) && r.Number("rtc_server_port", c.rtc_server_port) &&
         r.Number("latency_mode", c.latency_mode) && r.String("vip", c.vip) && r.String("nip", c.nip) &&
         r.String("local_ip", c.local_ip) && r.String("extern_ip", c.extern_ip) &&
         r.Number("min_port", c.min_port) && r.Number("max_port", c.max_port) &&
         r.String("audio_record", c.audio_record) && r.String("audio_play", c.audio_play) &&
         r.Number("audio_enable", c.audio_enable) && r.Number("audio_receive", c.audio_receive) &&
         r.Number("auto_permission", c.auto_permission) && r.Number("play_mode", c.play_mode) &&
         r.Number("decode_hw_acc", c.decode_hw_acc) && r.Number("disable_up_sample", c.disable_up_sample) &&
         r.Number("ping_test", c.ping_test) && r.Number("fec_enable", c.fec_enable) &&
         r.Number("up_fec_rate", c.up_fec_rate) && r.Number("down_fec_rate", c.down_fec_rate) &&
         ParseAudioPair(r, c) && r.Number("dc_double_trans_enable", c.dc_double_trans_enable) &&
         r.Number("media_trans_mode", c.media_trans_mode) && r.Number("force_login", c.force_login) &&
         ParseTurn(r, c);
}

// cJSON ends a decoded text at its first NUL: "op\u0000x" reads as "op". The ids name MQTT topics
// and must not be cut short unseen, so when the text holds a \u0000 escape they are read again
// from a copy in which each such escape is a byte that UTF-8 never holds (0xff); an id that reads
// otherwise there takes that reading with its NULs back, and the id check refuses it.
void KeepNulsOfIds(const char* text, const KeyReader& plain, InitConfig& config) {
  std::string marked;
  bool any = false;
  for (const char* at = text; *at != '\0';) {
    // strncmp stops at the terminator, so an escape cut off at the end of the text is not read
    // past it.
    if (at[0] == '\\' && at[1] == 'u' && std::strncmp(at + 2, "0000", 4) == 0) {
      marked += '\xff';
      any = true;
      at += 6;
    } else if (at[0] == '\\' && at[1] != '\0') {
      marked.append(at, 2);
      at += 2;
    } else {
      marked += *at++;
    }
  }
  if (!any) return;
  // If the marked copy does not parse, copy is null, both lookups below find nothing and the ids
  // stay as first read.
  cJSON* copy = cJSON_ParseWithOpts(marked.c_str(), nullptr, 0);
  const KeyReader reader(copy);
  const std::pair<const char*, std::string*> ids[] = {{"device_id", &config.device_id},
                                                      {"projectid", &config.projectid}};
  for (const auto& [key, field] : ids) {
    const cJSON* read = plain.Find(key);
    const cJSON* again = reader.Find(key);
    if (!cJSON_IsString(read) || !cJSON_IsString(again) ||
        std::strcmp(read->valuestring, again->valuestring) == 0)
      continue;
    *field = again->valuestring;
    std::replace(field->begin(), field->end(), '\xff', '\0');
  }
  cJSON_Delete(copy);
}

// Returns a reference, either to the argument or to the static string, so the result may be used
// only as long as the argument lives.
const std::string& OrNull(const std::string& text) {
  static const std::string kNull = "null";
  return text.empty() ? kNull : text;
}

bool IsPort(int32_t port, int32_t lowest) { return port >= lowest && port <= 65535; }

// The media range needs both ends in 1..65535 and a distance of at least 100: 10000 to 10100
// passes, 10000 to 10099 does not. Server ports may be 0 here, because public mode does not
// require them; private mode has tested the ones it needs before this call.
bool PortsValid(const InitConfig& c) {
  if (!IsPort(c.min_port, 1) || !IsPort(c.max_port, 1)) return false;
  if (c.min_port >= c.max_port || c.max_port - c.min_port < 100) return false;
  for (const ServerAddress& server : c.server_list)
    if (!IsPort(server.port, 0)) return false;
  return IsPort(c.rtc_server_port, 0);
}

}  // namespace

// Appends without clearing the list. With default port 1883, "a:8883;b" adds a with 8883 and b
// with 1883. Empty text adds nothing, while an empty item in the middle, as in "a;;b", adds an
// entry with an empty host.
void SplitServerList(const std::string& text, int32_t default_port, std::vector<ServerAddress>& list) {
  std::istringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ';')) {
    ServerAddress entry;
    const size_t colon = item.find(':');
    if (colon == std::string::npos) {
      entry.host = item;
      entry.port = default_port;
    } else {
      entry.host = item.substr(0, colon);
      entry.port = LeadingInt(item.substr(colon + 1));
    }
    list.push_back(entry);
  }
}

int32_t ParseInitConfig(cJSON** root, const char* text, InitConfig& config) {
  const char* end = nullptr;
  // The last argument lets cJSON accept text that follows a complete JSON value. end receives the
  // place where parsing stopped, which the error offset below is counted from.
  cJSON* document = text ? cJSON_ParseWithOpts(text, &end, 0) : nullptr;
  // Stored before the null test, so the caller's pointer is set on the failure path too.
  if (root) *root = document;
  if (!document) {
    // The position, not the text: the rest of a configuration may hold a password.
    const long long offset = (text && end && end >= text) ? static_cast<long long>(end - text) : 0;
    RefusalLine("parse config error, parse json failed. Error position" + std::to_string(offset));
    return KELO_ERR_NULL_PARAM;
  }
  const KeyReader reader(document);
  const bool parsed = ParseKeys(reader, config);
  // Must follow ParseKeys, whose shortened ids it corrects, and precede the delete, because it
  // still looks into the document.
  if (parsed) KeepNulsOfIds(text, reader, config);
  const int32_t result = parsed ? KELO_OK : KELO_ERR_NULL_PARAM;
  // The two flags record whether the key was present at all, which the number alone cannot show.
  // They are set even when parsing failed.
  config.audio_enable_given = reader.Find("audio_enable") != nullptr;
  config.audio_receive_given = reader.Find("audio_receive") != nullptr;
  // With a null root nobody else can release the document, so it is freed here, after the last
  // lookup.
  if (!root) cJSON_Delete(document);
  return result;
}

int32_t CheckInitConfig(InitConfig& c) {
  if (c.device_id.empty() || c.device_name.empty() || c.max_streams < 1 || c.max_streams > kMaxStreamsLimit ||
      c.cloud_mode.empty()) {
    RefusalLine("Check Error Missing required value device_id " + OrNull(c.device_id) + " device_name " +
                OrNull(c.device_name) + " max_streams " + std::to_string(c.max_streams) + " cloud_mode " +
                c.cloud_mode);
    return KELO_ERR_BAD_CONFIG;
  }
  // The device id names the device's MQTT topic; in public mode the client id is the project id,
  // "/" and the device id, and is refused only for its length.
  const std::string client_id = c.projectid + "/" + c.device_id;
  // Each id is tested alone first. Both may pass and still be too long once joined by "/", which
  // is why the joined id gets a test of its own in public mode.
  if (RefusedTopicId("KELO_initJson", "device_id", c.device_id) ||
      RefusedTopicId("KELO_initJson", "projectid", c.projectid) ||
      (c.cloud_mode == "public" && !c.projectid.empty() && client_id.size() > kMaxTopicIdBytes &&
       RefusedTopicId("KELO_initJson", "client id", client_id))) {
    return KELO_ERR_BAD_CONFIG;
  }
  if (c.sdk_mode != "p2p" && c.sdk_mode != "server" && c.sdk_mode != "server2") {
    RefusalLine("[CALL]KELO_initJson, Check Error [sdk_mode] must be p2p or server");
    return KELO_ERR_BAD_CONFIG;
  }
  if (c.cloud_mode == "public") {
    if (c.certificate.empty() || c.password.empty() || c.projectid.empty()) {
      RefusalLine("[certificate] Missing required value certificate " + OrNull(c.certificate) + " password " +
                  (c.password.empty() ? std::string("null") : std::string("******")) + " project_id " +
                  OrNull(c.projectid));
      return KELO_ERR_BAD_CONFIG;
    }
  } else if (c.cloud_mode == "private") {
    if (c.server_list.empty()) {
      RefusalLine("[server] Missing required value server_path empty  rtc_server " + OrNull(c.rtc_server_ip) +
                  " rtc_port " + std::to_string(c.rtc_server_port));
      return KELO_ERR_BAD_CONFIG;
    }
    // Only the first server must have a host and a nonzero port. Later entries are held only to
    // the 0..65535 range in PortsValid.
    const ServerAddress& first = c.server_list.front();
    if (first.host.empty() || first.port == 0 || c.rtc_server_ip.empty() || c.rtc_server_port == 0) {
      RefusalLine("[server] Missing required value server_ip " + OrNull(first.host) + " server_port " +
                  std::to_string(first.port) + " rtc_server " + OrNull(c.rtc_server_ip) + " rtc_port " +
                  std::to_string(c.rtc_server_port));
      return KELO_ERR_BAD_CONFIG;
    }
  } else {
    RefusalLine("Check Error [cloud_mode] must be public or private");
    return KELO_ERR_BAD_CONFIG;
  }
  if (!PortsValid(c)) {
    RefusalLine("Check Error [port] config min_port and max_port faield, port range illegal");
    return KELO_ERR_BAD_CONFIG;
  }
  // A negative value means no choice was made: it becomes 0 for p2p and 1 for the two server
  // modes, while 0 and above are kept. These completions come last, so a refused record is not
  // changed by them.
  if (c.dc_double_trans_enable < 0) c.dc_double_trans_enable = c.sdk_mode == "p2p" ? 0 : 1;
  // Caps the upper end only: 7 becomes 3, and a negative value passes unchanged.
  if (c.media_trans_mode > 3) c.media_trans_mode = 3;
  return KELO_OK;
}
