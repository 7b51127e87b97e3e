// The exported functions of the room signalling: the user-signature request and the TLS setting.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/c_text.h"
#include "log/engine_log.h"
#include "signalling/SignalHttpClient.h"
#include "signalling/SignalTlsSettings.h"
#include "signalling/SignallingUrl.h"
#include "strova_api.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace {

// The ranges are spelled out so that the result does not depend on the locale, as it could with
// std::isalnum.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Percent-encodes a query value, so that "&", "=", "#", spaces and the like stay inside the value.
std::string queryEscape(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would give a negative index into kHex. "&" is
  // 0x26, so the digits at 2 and 6 make "%26"; text in UTF-8 is escaped byte by byte.
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

using strova::orEmpty;

// Fetches the signature with a blocking GET and returns it as a NUL-terminated string, or null on
// bad parameters, failed requests or lack of memory. The result comes from calloc and belongs to
// the caller. roomId must not be empty, but it appears only in the log lines, not in the request.
STROVA_API char* RtcGetUserSig(const char* requestUrl, int sdkAppId, const char* roomId, const char* userId) {
  // Ids above the int range arrive as negative numbers and are restored here: with a 32-bit int,
  // -1 is sent as 4294967295.
  const unsigned appId = static_cast<unsigned>(sdkAppId);
  if (!requestUrl || !*requestUrl || !roomId || !*roomId || !userId || !*userId || appId == 0) {
    STROVA_LOG_AS(strova::kLogError, "RtcGetUserSig",
                  "RtcGetUserSig param error requesUrl:" << orEmpty(requestUrl) << " sdkAppid:" << appId
                                                         << " roomId:" << orEmpty(roomId)
                                                         << " userId:" << orEmpty(userId));
    return nullptr;
  }
  const std::string address = std::string(requestUrl) + "/usersig?sdkAppId=" + std::to_string(appId) +
                              "&userId=" + queryEscape(userId);
  // The complete address is parsed again to get the pieces of the request. The parser drops the
  // "?", so the target adds it back, and it has already filled in port 443 or 80 if none was
  // given.
  const strova::UrlParts parts = strova::parseUrl(address);
  strova::SignalHttpRequest request;
  request.tls = parts.scheme == "https";
  request.host = parts.host;
  request.port = parts.port;
  request.method = "GET";
  request.target = parts.path + "?" + parts.query;
  request.connectTimeoutSec = 3;
  // Up to five attempts follow each other without a pause in this loop; any response other than
  // status 200 counts as a failure. The caller waits through all of them.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const strova::SignalHttpResponse response = strova::SignalHttpClient::send(request);
    if (response.responded && response.status == 200) {
      const size_t length = std::strlen(response.body.c_str());  // up to the first NUL byte
      // The extra zeroed byte terminates the string, since memcpy copies only the text. length
      // cannot exceed body.size(), so the copy fits.
      char* out = static_cast<char*>(std::calloc(response.body.size() + 1, 1));
      if (!out) return nullptr;
      std::memcpy(out, response.body.data(), length);
      return out;
    }
  }
  STROVA_LOG_AS(strova::kLogInfo, "RtcGetUserSig",
                "getUserSig error requesUrl:" << requestUrl << " sdkAppid:" << appId
                                              << " roomId:" << logtext::Outside(roomId)
                                              << " userId:" << logtext::OutsideId(userId));
  return nullptr;
}

STROVA_API bool RtcGetSignalTlsVerify(void) { return strova::signalTlsSettings().verify; }

// Returns a calloc copy that the caller owns. With no file set it is an empty string; null means
// that the allocation failed.
STROVA_API char* RtcGetSignalTlsCaFile(void) {
  const std::string file = strova::signalTlsSettings().caFile;
  char* out = static_cast<char*>(std::calloc(file.size() + 1, 1));
  if (out) std::memcpy(out, file.data(), file.size());
  return out;
}

STROVA_API void RtcSetSignalTlsVerify(bool verify, const char* caFile) {
  // Both values are replaced together in one call, so a file named in an earlier call is not kept.
  strova::SignalTlsSettings settings;
  settings.verify = verify;
  settings.caFile = orEmpty(caFile);
  strova::setSignalTlsSettings(settings);
  if (verify) {
    STROVA_LOG_AS(strova::kLogInfo, "RtcSetSignalTlsVerify",
                  "signalling TLS verification on, ca file:" << (settings.caFile.empty() ? "(system)"
                                                                                         : settings.caFile));
  } else {
    STROVA_LOG_AS(strova::kLogWarn, "RtcSetSignalTlsVerify", "signalling TLS verification turned OFF");
  }
}
