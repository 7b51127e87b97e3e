/*
 * Turns a session description into line-based ASCII text and back. FormatDescription writes a
 * magic line, the type, the token, the lists and an end line; ParseDescription takes the lines
 * between the first and the last in other orders too. Free text is percent-escaped, so that spaces
 * can separate words and ';' and '=' can separate parameters. Parsing is strict: it checks counts,
 * ranges and characters, names the first fault in error, and hands out a result once the whole
 * text has passed. Single candidates go through the same word-level helpers.
 */
#include "session_description.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace nodrix {
namespace {

const char kMagic[] = "nodrix-sdp 1";

// Escape and Unescape share this test, so what one leaves bare the other accepts. Besides '%', it
// excludes the separators of words and parameters, and control and non-ASCII bytes.
bool IsPlainChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && c != '%' && c != ';' && c != '=';
}

// Works on bytes: "a b" becomes a%20b, and a UTF-8 letter of two bytes becomes two escapes. Empty
// text needs a mark of its own because SplitWords would lose an empty field.
std::string Escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  if (text.empty()) return "%";  // a lone '%' stands for the empty text
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsPlainChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(const std::string& text, std::string* out) {
  out->clear();
  if (text == "%") return true;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Both digits must be there: in "%4" i + 2 equals the size, 2, so it is refused, while "%41"
      // passes.
      if (i + 2 >= text.size()) return false;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (IsPlainChar(c)) {
      out->push_back(static_cast<char>(c));
    } else {
      return false;
    }
  }
  return true;
}

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Takes an optional '-' and decimal digits, nothing else; strtoll alone would also accept leading
// blanks and '+'. The limit of 20 characters fits the longest value, -9223372036854775808.
bool ParseInt(const std::string& text, long long min, long long max, long long* out) {
  if (text.empty() || text.size() > 20) return false;
  size_t i = 0;
  if (text[0] == '-') i = 1;
  if (i == text.size()) return false;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old error would be
  // taken for one of this call.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

bool ParseIpv4(const std::string& text) {
  in_addr addr{};
  return text.size() <= 15 && inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// A '-' cannot be mistaken for parameters, since a pair contains '='. The map's order makes equal
// parameters give equal text.
std::string FormatParams(const std::map<std::string, std::string>& params) {
  if (params.empty()) return "-";
  std::string out;
  for (const auto& kv : params) {
    if (!out.empty()) out += ';';
    out += Escape(kv.first) + '=' + Escape(kv.second);
  }
  return out;
}

bool ParseParams(const std::string& text, std::map<std::string, std::string>* out) {
  out->clear();
  if (text == "-") return true;
  size_t start = 0;
  // The <= lets a trailing ';' yield one more, empty item, which fails for want of '=', so "a=1;"
  // is refused.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    std::string key, value;
    if (!Unescape(item.substr(0, eq), &key) || !Unescape(item.substr(eq + 1), &value)) return false;
    // Checked before storing, so once 32 keys are held a further item is refused even if it
    // repeats a key. Below that, a repeated key takes the last value.
    if (out->size() >= 32) return false;
    (*out)[key] = value;
    start = end + 1;
    if (end == text.size()) break;
  }
  return true;
}

// "<foundation> host <ip> <udp> <tcp> <token>" after the leading keyword.
bool ParseCandidateWords(const std::vector<std::string>& w, size_t first, Candidate* out,
                         std::string* error) {
  if (w.size() != first + 6) {
    *error = "candidate: wrong number of fields";
    return false;
  }
  long long foundation, udp, tcp;
  if (!ParseInt(w[first], 0, std::numeric_limits<uint32_t>::max(), &foundation)) {
    *error = "candidate: bad foundation";
    return false;
  }
  if (w[first + 1] != "host") {
    *error = "candidate: only host candidates are understood";
    return false;
  }
  if (!ParseIpv4(w[first + 2])) {
    *error = "candidate: bad IPv4 address";
    return false;
  }
  if (!ParseInt(w[first + 3], 1, 65535, &udp) || !ParseInt(w[first + 4], 1, 65535, &tcp)) {
    *error = "candidate: bad port";
    return false;
  }
  if (!IsToken(w[first + 5])) {
    *error = "candidate: bad token";
    return false;
  }
  // Written after the last check, so a failure leaves out as it was.
  out->foundation = static_cast<uint32_t>(foundation);
  out->ip = w[first + 2];
  out->udp_port = static_cast<uint16_t>(udp);
  out->tcp_port = static_cast<uint16_t>(tcp);
  out->token = w[first + 5];
  return true;
}

// Neither ip nor token is escaped; both must be free of spaces, as the IPv4 and token checks on
// reading require.
std::string CandidateWords(const Candidate& c) {
  std::ostringstream os;
  os << c.foundation << " host " << c.ip << ' ' << c.udp_port << ' ' << c.tcp_port << ' '
     << c.token;
  return os.str();
}

}  // namespace

// Upper-case digits are refused, so a token has one spelling and ParseDescription can compare
// tokens as plain strings.
bool IsToken(const std::string& text) {
  if (text.size() != kTokenHexLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The limits that ParseDescription applies are not checked here; a description has to keep within
// them to be readable again.
std::string FormatDescription(const Description& d) {
  std::ostringstream os;
  os << kMagic << '\n';
  os << "type " << d.type << '\n';
  os << "token " << d.token << '\n';
  for (const auto& t : d.tracks) {
    os << "track " << (t.kind ? "video" : "audio") << ' ' << t.ssrc << ' ' << Escape(t.track_id)
       << ' ' << Escape(t.group) << '\n';
  }
  for (const auto& c : d.codecs) {
    // The casts make the stream print numbers: a uint8_t goes out as a character, so 111 would
    // appear as 'o'.
    os << "codec " << c.kind << ' ' << static_cast<int>(c.codec) << ' '
       << static_cast<int>(c.payload_type) << ' ' << static_cast<int>(c.param) << ' '
       << c.clock_rate << ' ' << FormatParams(c.params) << '\n';
  }
  for (const auto& ch : d.channels) {
    os << "channel " << Escape(ch.label) << ' ' << static_cast<int>(ch.init.ordered) << ' '
       << static_cast<int>(ch.init.reliable) << ' ' << ch.init.max_retrans_times << ' '
       << ch.init.max_expired_ms << '\n';
  }
  for (const auto& c : d.candidates) os << "candidate " << CandidateWords(c) << '\n';
  os << "end\n";
  return os.str();
}

// Fills a local description and moves it to out at the end, so a refused text leaves out
// unchanged. error may be null, and so may out when the text is just to be checked.
bool ParseDescription(const std::string& text, Description* out, std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  Description d;
  if (text.size() > kMaxDescriptionBytes) {
    *error = "description too long";
    return false;
  }
  std::vector<std::string> lines;
  {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      start = end + 1;
    }
  }
  if (lines.empty() || lines[0] != kMagic) {
    *error = "not a description of this kind";
    return false;
  }
  bool have_type = false, have_token = false, ended = false;
  for (size_t n = 1; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    if (ended) {
      if (!line.empty()) {
        *error = "text after end";
        return false;
      }
      continue;
    }
    // Runs before splitting, so tabs are refused, not treated as blanks, and text outside ASCII
    // must come percent-escaped.
    for (unsigned char c : line) {
      if (c < 0x20 || c > 0x7e) {
        *error = "control or non-ASCII character";
        return false;
      }
    }
    std::vector<std::string> w = SplitWords(line);
    if (w.empty()) {
      *error = "empty line";
      return false;
    }
    const std::string& key = w[0];
    // Word counts and the have_ flags are part of these conditions, so a second type line, or one
    // with extra words, matches no branch and ends in the malformed-line error.
    if (key == "end" && w.size() == 1) {
      ended = true;
    } else if (key == "type" && w.size() == 2 && !have_type) {
      if (w[1] != "offer" && w[1] != "answer") {
        *error = "type must be offer or answer";
        return false;
      }
      d.type = w[1];
      have_type = true;
    } else if (key == "token" && w.size() == 2 && !have_token) {
      if (!IsToken(w[1])) {
        *error = "bad token";
        return false;
      }
      d.token = w[1];
      have_token = true;
    } else if (key == "track" && w.size() == 5) {
      rtc::TrackInfo t;
      long long ssrc;
      if (w[1] == "audio") t.kind = 0;
      else if (w[1] == "video") t.kind = 1;
      else {
        *error = "track: bad kind";
        return false;
      }
      if (!ParseInt(w[2], 0, std::numeric_limits<uint32_t>::max(), &ssrc) ||
          !Unescape(w[3], &t.track_id) || !Unescape(w[4], &t.group)) {
        *error = "track: bad field";
        return false;
      }
      t.ssrc = static_cast<uint32_t>(ssrc);
      if (d.tracks.size() >= kMaxTracks) {
        *error = "too many tracks";
        return false;
      }
      d.tracks.push_back(std::move(t));
    } else if (key == "codec" && w.size() == 7) {
      rtc::CodecInfo c;
      long long kind, codec, pt, param, clock;
      // The ranges are checked on long long before the casts below, so narrowing loses nothing:
      // 256 as payload type is refused, not turned into 0.
      if (!ParseInt(w[1], 0, 1, &kind) || !ParseInt(w[2], 0, 255, &codec) ||
          !ParseInt(w[3], 0, 255, &pt) || !ParseInt(w[4], 0, 255, &param) ||
          !ParseInt(w[5], 0, 10000000, &clock) || !ParseParams(w[6], &c.params)) {
        *error = "codec: bad field";
        return false;
      }
      c.kind = static_cast<int>(kind);
      c.codec = static_cast<uint8_t>(codec);
      c.payload_type = static_cast<uint8_t>(pt);
      c.param = static_cast<uint8_t>(param);
      c.clock_rate = static_cast<int>(clock);
      if (d.codecs.size() >= kMaxCodecs) {
        *error = "too many codecs";
        return false;
      }
      d.codecs.push_back(std::move(c));
    } else if (key == "channel" && w.size() == 6) {
      ChannelDescription ch;
      long long ordered, reliable, retrans, expired;
      // The label is measured in bytes after unescaping, so 255 escaped bytes, 765 characters on
      // the line, still pass.
      if (!Unescape(w[1], &ch.label) || ch.label.empty() || ch.label.size() > 255 ||
          !ParseInt(w[2], 0, 1, &ordered) || !ParseInt(w[3], 0, 1, &reliable) ||
          !ParseInt(w[4], std::numeric_limits<int32_t>::min(),
                    std::numeric_limits<int32_t>::max(), &retrans) ||
          !ParseInt(w[5], std::numeric_limits<int32_t>::min(),
                    std::numeric_limits<int32_t>::max(), &expired)) {
        *error = "channel: bad field";
        return false;
      }
      ch.init.ordered = static_cast<uint8_t>(ordered);
      ch.init.reliable = static_cast<uint8_t>(reliable);
      ch.init.max_retrans_times = static_cast<int32_t>(retrans);
      ch.init.max_expired_ms = static_cast<int32_t>(expired);
      if (d.channels.size() >= kMaxChannels) {
        *error = "too many channels";
        return false;
      }
      d.channels.push_back(std::move(ch));
    } else if (key == "candidate") {
      Candidate c;
      if (!ParseCandidateWords(w, 1, &c, error)) return false;
      if (d.candidates.size() >= kMaxCandidates) {
        *error = "too many candidates";
        return false;
      }
      d.candidates.push_back(std::move(c));
    } else {
      *error = "unknown or malformed line: " + key.substr(0, 32);
      return false;
    }
  }
  if (!have_type || !have_token || !ended) {
    *error = "type, token or end missing";
    return false;
  }
  // Done after the loop because a candidate line may come before the token line.
  for (const auto& c : d.candidates) {
    if (c.token != d.token) {
      *error = "candidate of another session";
      return false;
    }
  }
  if (out) *out = std::move(d);
  return true;
}

std::string FormatCandidate(const Candidate& candidate) {
  return "candidate " + CandidateWords(candidate);
}

// Reads one candidate sent on its own, with or without line ends after it. There is no description
// here to compare its token with, so that is left to the caller.
bool ParseCandidate(const std::string& text, Candidate* out, std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  if (text.size() > 512) {
    *error = "candidate too long";
    return false;
  }
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  for (unsigned char c : line) {
    if (c < 0x20 || c > 0x7e) {
      *error = "control or non-ASCII character";
      return false;
    }
  }
  std::vector<std::string> w = SplitWords(line);
  if (w.empty() || w[0] != "candidate") {
    *error = "not a candidate";
    return false;
  }
  Candidate c;
  if (!ParseCandidateWords(w, 1, &c, error)) return false;
  if (out) *out = std::move(c);
  return true;
}

}  // namespace nodrix
