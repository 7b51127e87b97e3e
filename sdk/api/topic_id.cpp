/*
 * Checks ids that an application supplies and logs the ones it turns down. Both gates pass the
 * result of TopicIdFault to RefusedFor; TopicIdFault walks the id with NextCodePoint and returns a
 * reason text. An empty reason means the id is accepted, and only a non-empty one produces a
 * warning line and the result true. Nothing is kept between calls.
 */
#include "api/topic_id.h"

#include <cstdint>

#include "common/sdk_logger.h"
#include "log_text.h"

namespace {

constexpr size_t kShownIdBytes = 64;

// The code point of the well-formed UTF-8 sequence at text[*at], moving *at past it; -1 for a
// malformed, overlong or surrogate sequence or one beyond U+10FFFF.
int32_t NextCodePoint(const std::string& text, size_t* at) {
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise be negative and
  // fail the range tests on the lead byte.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(*at);
  size_t length = 0;
  int32_t point = 0;
  if (lead < 0x80) {
    ++*at;
    return lead;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    point = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    point = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    point = lead & 0x07;
  } else {
    return -1;
  }
  // The caller keeps *at below size(), so the subtraction cannot wrap. A sequence cut off by the
  // end of the text stops here, before byte() would read past it.
  if (text.size() - *at < length) return -1;
  for (size_t i = 1; i < length; ++i) {
    const uint8_t next = byte(*at + i);
    if ((next & 0xc0) != 0x80) return -1;
    point = (point << 6) | (next & 0x3f);
  }
  // Smallest code point for each length, indexed by length. The bytes e0 80 af decode to 0x2f,
  // below 0x800 for length 3, so an overlong '/' cannot slip past the topic character test.
  static const int32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kSmallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return -1;
  *at += length;
  return point;
}

}  // namespace

std::string TopicIdFault(const std::string& id) {
  if (id.size() > kMaxTopicIdBytes) {
    return std::to_string(id.size()) + " bytes, at most " + std::to_string(kMaxTopicIdBytes) + " allowed";
  }
  for (size_t at = 0; at < id.size();) {
    const int32_t point = NextCodePoint(id, &at);
    if (point < 0) return "not UTF-8";
    if (point <= 0x1f || (point >= 0x7f && point <= 0x9f)) return "control character";
    // The mask drops the plane and the lowest bit, so the last two code points of each plane
    // match: U+FFFE and U+FFFF as well as U+1FFFE and U+1FFFF.
    if ((point >= 0xfdd0 && point <= 0xfdef) || (point & 0xfffe) == 0xfffe) return "Unicode non-character";
    if (point == '+' || point == '#' || point == '/')
      return std::string("topic character '") + static_cast<char>(point) + "'";
  }
  return std::string();
}

namespace {

bool RefusedFor(const char* name, const char* param, const std::string& id, const std::string& fault) {
  if (fault.empty()) return false;
  // The cut keeps a long id from filling the log; escaping here keeps a NUL from ending the line.
  const std::string shown = id.size() > kShownIdBytes ? id.substr(0, kShownIdBytes) + "... (" +
                                                            std::to_string(id.size()) + " bytes)"
                                                      : id;
  KELO_LOG_OWN(kLogWarning, "[CALL]" << name << ", param " << param << " refused: " << fault << ", " << param
                                     << "=" << logtext::Escaped(shown));
  return true;
}

}  // namespace

bool RefusedTopicId(const char* name, const char* param, const std::string& id) {
  return RefusedFor(name, param, id, TopicIdFault(id));
}

bool RefusedGatewayId(const char* name, const char* gwid) {
  // A null gwid becomes the empty id and is refused as "empty"; building a std::string from a null
  // pointer would be undefined.
  const std::string id = gwid ? gwid : "";
  return RefusedFor(name, "gwid", id, id.empty() ? std::string("empty") : TopicIdFault(id));
}
