// JSON reading and writing of sio::message, with integers and doubles kept apart.
#include <charconv>
#include <cmath>
#include <cstring>

#include "sio/message.h"

namespace sio {
namespace {

// The top value has depth 0, so a value inside 256 containers is still written and one inside 257
// becomes null. This bounds the recursion of write_value; the reader has its own limit, max_depth.
constexpr int kMaxWriteDepth = 256;  // deeper (or cyclic) values are written as null

// Picks one to four bytes by the size of cp, puts the length mark in the first byte and six bits
// in each later one. U+20AC gives E2 82 AC. cp must be at most 0x10FFFF and no surrogate;
// parse_string replaces lone surrogates before it calls this.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8_sequence(std::string_view s, size_t i) {
  // Where char is signed, a byte from 0x80 up would be negative and pass the ASCII test below, so
  // bytes are compared as unsigned.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // The high bits of the first byte give the length and its low bits begin the code point. E2 82
  // AC starts with 2, then (2 << 6) | 2 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Smallest code point that needs n bytes, indexed by n. It refuses overlong forms: C0 AF decodes
  // to 0x2F, which is below 0x80. Surrogates and values past 0x10FFFF are refused with it.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Writes s as a quoted JSON string. s may hold arbitrary bytes, yet what is appended is valid
// UTF-8, because sequences are copied only after utf8_sequence accepts them.
void write_string(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8_sequence(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
        // Only one byte is skipped, so valid text right after a broken sequence survives: the
        // bytes E2 41 come out as U+FFFD and then 'A'.
        ++i;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void write_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  std::string text(buf, res.ptr);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";  // stays a double when read back
  out += text;
}

// Appends m to out, calling itself with depth + 1 for items of arrays and objects. The depth test
// comes first, so a cycle ends in null instead of exhausting the stack.
void write_value(std::string& out, const message& m, int depth) {
  if (depth > kMaxWriteDepth) {
    out += "null";
    return;
  }
  switch (m.get_kind()) {
    case message::kind::null:
      out += "null";
      break;
    case message::kind::boolean:
      out += m.get_bool() ? "true" : "false";
      break;
    case message::kind::integer:
      out += std::to_string(m.get_int());
      break;
    case message::kind::floating:
      write_double(out, m.get_double());
      break;
    case message::kind::string:
      write_string(out, m.get_string());
      break;
    case message::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : m.get_array()) {
        if (!first) out += ',';
        first = false;
        // An empty pointer is written as null rather than skipped, so the items after it keep
        // their index.
        if (item) {
          write_value(out, *item, depth + 1);
        } else {
          out += "null";
        }
      }
      out += ']';
      break;
    }
    case message::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : m.get_map()) {
        if (!first) out += ',';
        first = false;
        write_string(out, kv.first);
        out += ':';
        if (kv.second) {
          write_value(out, *kv.second, depth + 1);
        } else {
          out += "null";
        }
      }
      out += '}';
      break;
    }
  }
}

// Recursive descent parser that reads the text once, with pos_ as the shared cursor. Each parse
// method starts at the first character of its construct and on success leaves pos_ just after it.
// On failure it returns nullptr or false, and callers pass that straight up. pos_ and error_ are
// not reset, so a reader serves one document.
class reader {
 public:
  reader(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

  // Accepts exactly one value with optional whitespace around it. *error is written only on
  // failure, and error may be null.
  message_ptr parse_document(std::string* error) {
    message_ptr v = parse_value(0);
    if (v) {
      skip_ws();
      if (pos_ != s_.size()) {
        v = nullptr;
        fail("trailing text");
      }
    }
    // Nothing moves pos_ once a parse method has failed, so it still holds the byte offset where
    // reading stopped.
    if (!v && error) *error = error_ + " at offset " + std::to_string(pos_);
    return v;
  }

 private:
  // Records the first reason and returns nullptr, so that a parse method can report and leave in
  // one statement. Methods returning bool call it and then return false.
  message_ptr fail(const char* what) {
    if (error_.empty()) error_ = what;
    return nullptr;
  }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Moves pos_ only on a full match; substr shortens itself near the end of the text, so a cut
  // word just compares unequal. What follows the word is left to the caller: "nullx" matches here
  // and then fails as trailing text.
  bool literal(const char* word) {
    size_t n = std::strlen(word);
    if (s_.substr(pos_, n) != word) return false;
    pos_ += n;
    return true;
  }

  // depth: how many arrays and objects enclose this value; one more than max_depth levels is refused
  // before it is entered, so the recursion never goes deeper than max_depth.
  message_ptr parse_value(int depth) {
    skip_ws();
    if (pos_ >= s_.size()) return fail("unexpected end");
    char c = s_[pos_];
    // With max_depth 2, "[[1]]" is read, but the third bracket of "[[[1]]]" has depth 2 and is
    // refused. Plain values do not count as a level.
    if ((c == '{' || c == '[') && depth >= max_depth_) return fail("nesting too deep");
    if (c == '{') return parse_object(depth);
    if (c == '[') return parse_array(depth);
    if (c == '"') {
      std::string str;
      if (!parse_string(str)) return nullptr;
      return message::create_string(std::move(str));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    if (literal("true")) return message::create_bool(true);
    if (literal("false")) return message::create_bool(false);
    if (literal("null")) return message::create_null();
    return fail("unexpected character");
  }

  message_ptr parse_object(int depth) {
    ++pos_;  // '{'
    auto obj = message::create_object();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return obj;
    }
    for (;;) {
      skip_ws();
      // This also refuses a comma before the closing brace, since another key must follow each
      // comma.
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a key");
      std::string key;
      if (!parse_string(key)) return nullptr;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
      ++pos_;
      message_ptr v = parse_value(depth + 1);
      if (!v) return nullptr;
      obj->set(key, std::move(v));  // a repeated key keeps its last value
      skip_ws();
      if (pos_ >= s_.size()) return fail("unexpected end");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return obj;
      }
      return fail("expected ',' or '}'");
    }
  }

  message_ptr parse_array(int depth) {
    ++pos_;  // '['
    auto arr = message::create_array();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return arr;
    }
    for (;;) {
      // After a comma a value is required, so "[1,]" fails in parse_value at the ']'.
      message_ptr v = parse_value(depth + 1);
      if (!v) return nullptr;
      arr->push(std::move(v));
      skip_ws();
      if (pos_ >= s_.size()) return fail("unexpected end");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return arr;
      }
      return fail("expected ',' or ']'");
    }
  }

  // Reads exactly four hex digits, as in "00e9" for 0xE9. pos_ moves only on success; out may be
  // partly filled on failure and must not be used then.
  bool hex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_ + i];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= c - '0';
      else if (c >= 'a' && c <= 'f')
        out |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        out |= c - 'A' + 10;
      else
        return false;
    }
    pos_ += 4;
    return true;
  }

  // Decodes the string whose opening quote is at pos_ and appends it to out. When it returns false
  // the reason is already recorded and out may hold a part of the text.
  bool parse_string(std::string& out) {
    ++pos_;  // '"'
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        fail("control character in string");
        return false;
      }
      if (c >= 0x80) {
        // Text read is valid UTF-8: a byte that starts no valid sequence becomes U+FFFD.
        size_t n = utf8_sequence(s_, pos_);
        if (n == 0) {
          out += "\xEF\xBF\xBD";
          ++pos_;
        } else {
          out.append(s_.substr(pos_, n));
          pos_ += n;
        }
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      // A backslash as the last character of the text leaves the loop and is reported as an
      // unterminated string.
      if (++pos_ >= s_.size()) break;
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) {
            fail("bad \\u escape");
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            size_t save = pos_;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && (pos_ += 2, hex4(low)) &&
                low >= 0xDC00 && low <= 0xDFFF) {
              // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;  // lone high surrogate
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // lone low surrogate
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail("bad escape");
          return false;
      }
    }
    fail("unterminated string");
    return false;
  }

  // Checks the JSON grammar by hand before converting, because from_chars also takes forms JSON
  // forbids, such as leading zeros. After a first '0' the integer part ends, so in "01" the '1' is
  // left over and the caller refuses it.
  message_ptr parse_number() {
    size_t start = pos_;
    bool is_float = false;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return fail("bad number");
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return fail("bad number");
    }
    // A fraction or exponent makes the value a double even when it is whole: 1.0 and 1e3 do not
    // become integers.
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      size_t digits = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == digits) return fail("bad fraction");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      size_t digits = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == digits) return fail("bad exponent");
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (!is_float) {
      int64_t v = 0;
      auto res = std::from_chars(first, last, v);
      // 9223372036854775807 still fits and stays an integer; 9223372036854775808 does not and goes
      // on to the double conversion below.
      if (res.ec == std::errc() && res.ptr == last) return message::create_int(v);
      // Beyond 64 bits: read as a double, as JavaScript would.
    }
    double d = 0;
    auto res = std::from_chars(first, last, d);
    if (res.ec == std::errc::result_out_of_range) {
      size_t e = std::string_view(first, last - first).find_first_of("eE");
      bool tiny = e != std::string_view::npos && first[e + 1] == '-';
      bool negative = *first == '-';
      d = tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
    } else if (res.ec != std::errc()) {
      return fail("bad number");
    }
    return message::create_double(d);
  }

  std::string_view s_;
  size_t pos_ = 0;
  int max_depth_;
  std::string error_;
};

}  // namespace

std::string message::to_json() const {
  std::string out;
  write_value(out, *this, 0);
  return out;
}

// The reader only views text, which must stay valid during this call. The strings in the result
// are copies, so the message does not depend on text afterwards.
message_ptr message::from_json(std::string_view text, std::string* error, int max_depth) {
  return reader(text, max_depth).parse_document(error);
}

}  // namespace sio
