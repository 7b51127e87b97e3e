#include "log/engine_log.h"

#include <cctype>
#include <cstring>

#include "log_line.h"
#include "log_text.h"
#include "outside_text.h"
#include "strova_api.h"

namespace strova {
namespace {

const char* levelText(int level) {
  switch (level) {
    case kLogDebug:
      return "DEBUG";
    case kLogInfo:
      return "INFO";
    case kLogWarn:
      return "WARN";
    default:
      return "ERROR";
  }
}

// Removes every parenthesised part (parameter lists) of a pretty function text.
std::string withoutParameterLists(const char* text) {
  std::string out;
  int depth = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '(') {
      ++depth;
    } else if (*p == ')') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out += *p;
    }
  }
  return out;
}

void eraseAll(std::string& text, const std::string& what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what))
    text.erase(at, what.size());
}

}  // namespace

bool logEnabled(int level) { return getLogLevel() <= level; }

const char* sourceBaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

std::string logFunctionName(const char* prettyFunction) {
  std::string name = withoutParameterLists(prettyFunction);
  const bool inLambda = name.find("<lambda>") != std::string::npos;
  eraseAll(name, "::<lambda>");
  // Drop the return type: the name starts after the last blank outside template brackets.
  int angle = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<')
      ++angle;
    else if (name[i] == '>')
      --angle;
    else if (name[i] == ' ' && angle == 0 && i + 1 < name.size())
      start = i + 1;
  }
  // Trailing qualifiers such as "const" leave the blank after the name; keep the name itself.
  std::string tail = name.substr(start);
  if (tail == "const" || tail == "noexcept" || tail == "const noexcept") {
    std::string head = name.substr(0, start > 0 ? start - 1 : 0);
    size_t blank = head.rfind(' ');
    tail = blank == std::string::npos ? head : head.substr(blank + 1);
  }
  eraseAll(tail, "strova::");
  eraseAll(tail, "quvix::");
  if (inLambda) tail += "::task";
  return tail;
}

void emitLogLine(int level, const char* file, int line, const std::string& function,
                 const std::string& message, bool own) {
  std::string text;
  text.reserve(64 + function.size() + message.size());
  for (const char* c = levelText(level); *c != '\0'; ++c)
    text += own ? static_cast<char>(std::tolower(static_cast<unsigned char>(*c))) : *c;
  text += '|';
  text += getCurrentUTCTime();
  text += "|MEDIA|";
  text += sourceBaseName(file);
  text += ':';
  text += std::to_string(line);
  text += " <";
  text += function;
  text += "> ";
  // Messages quote room events, HTTP replies and peers' texts: they never break the line, never
  // show a secret and never run longer than the message limit.
  text += logtext::SafeLogLine(message, logtext::kLogMessageLimit);
  text += '\n';
  writelogFunc(text.c_str());
}

}  // namespace strova
