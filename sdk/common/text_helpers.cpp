/*
 * Builds text for log lines and offers small replace, split and base-36 helpers; nothing is kept
 * between calls. Both JSON maskers take the same path: parse into a cJSON tree held by a
 * unique_ptr, change the tree in place by recursion, then print it again. They part ways on text
 * that does not parse: MaskPassword gives back an empty string, while MaskJsonMember hands the raw
 * text to the logtext scan.
 */
#include "common/text_helpers.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstring>
#include <memory>

#include "outside_text.h"

namespace {

constexpr char kMask[] = "******";

// Takes the count separately because Values may be a bare pointer, which carries no size.
template <typename Values>
std::string FormatInts(const Values& values, size_t count) {
  if (count == 0) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ",";
    out += std::to_string(values[i]);
  }
  out += "]";
  return out;
}

bool NameIs(const cJSON* item, const char* name) {
  return item->string != nullptr && strcasecmp(item->string, name) == 0;
}

bool HasSecretName(const cJSON* item) {
  return item->string != nullptr && logtext::IsSecretName(item->string, std::strlen(item->string));
}

// "url;username;credential": everything after the second ";" is the credential.
void MaskTurnItem(cJSON* item) {
  if (!cJSON_IsString(item) || item->valuestring == nullptr) return;
  const std::string text = item->valuestring;
  const auto first = text.find(';');
  if (first == std::string::npos) return;
  const auto second = text.find(';', first + 1);
  if (second == std::string::npos) return;
  // Only the first two ";" matter, so a credential that holds ";" itself is still covered:
  // "u;n;p;q" has its second ";" at index 3 and becomes "u;n;******".
  const std::string masked = text.substr(0, second + 1) + kMask;
  cJSON_SetValuestring(item, masked.c_str());
}

// Sets the member child of node to the text shown, whatever its value was (a number, an object, an
// array, a literal); null holds nothing and stays.
void ShowMemberAs(cJSON* node, cJSON* child, const std::string& shown) {
  if (cJSON_IsNull(child)) return;
  if (cJSON_IsString(child)) {
    cJSON_SetValuestring(child, shown.c_str());
    return;
  }
  // The replacement takes over the member's name; the old item is freed without it.
  cJSON* replacement = cJSON_CreateString(shown.c_str());
  if (replacement == nullptr) return;
  replacement->string = child->string;
  // The flag tells cJSON whether it may free the name, so it has to travel with the pointer.
  replacement->type |= (child->type & cJSON_StringIsConst);
  child->string = nullptr;
  cJSON_ReplaceItemViaPointer(node, child, replacement);
}

// Walks objects and arrays; cJSON's parser limits the depth, so the recursion is bounded.
void MaskSecrets(cJSON* node) {
  for (cJSON* child = node->child; child != nullptr;) {
    // Read before masking, because ShowMemberAs may free child and put another item in its place.
    cJSON* next = child->next;
    // Tested before the container branch, so an object or array under a secret name is replaced
    // whole instead of being searched.
    if (HasSecretName(child)) {
      ShowMemberAs(node, child, kMask);
    } else if (NameIs(child, "turn") && cJSON_IsArray(child)) {
      for (cJSON* item = child->child; item != nullptr; item = item->next) MaskTurnItem(item);
    } else if (cJSON_IsObject(child) || cJSON_IsArray(child)) {
      MaskSecrets(child);
    }
    child = next;
  }
}

// Masks the members called name below node, a text as MaskSecret shows it and any other value
// whole; true when one was found.
bool MaskMembers(cJSON* node, const char* name) {
  bool found = false;
  for (cJSON* child = node->child; child != nullptr;) {
    cJSON* next = child->next;
    if (NameIs(child, name) && !cJSON_IsNull(child)) {
      ShowMemberAs(node, child,
                   cJSON_IsString(child) && child->valuestring ? MaskSecret(child->valuestring) : kMask);
      found = true;
    } else if (cJSON_IsObject(child) || cJSON_IsArray(child)) {
      // The recursive call stands left of ||; the other way round, a hit already found would skip
      // it and leave later subtrees unmasked.
      found = MaskMembers(child, name) || found;
    }
    child = next;
  }
  return found;
}

}  // namespace

std::string MaskSecret(const std::string& secret) {
  if (secret.empty()) return secret;
  // The mask has a fixed width, so it does not show how long the secret is: "abcdefgh" gives
  // "abcd******".
  return secret.substr(0, 4) + kMask;
}

std::string MaskJsonMember(const std::string& json_text, const char* name) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json_text.c_str()), &cJSON_Delete);
  if (!root) return logtext::MaskSecrets(json_text);
  if (!MaskMembers(root.get(), name)) return json_text;
  std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_PrintUnformatted(root.get()), &cJSON_free);
  // A failed print yields an empty string, not the unmasked input.
  return printed ? std::string(printed.get()) : std::string();
}

std::string FormatIntArray(const int32_t* values, int32_t count) {
  // A negative count must be caught before the cast, which would turn it into a huge size_t.
  if (values == nullptr || count <= 0) return "[]";
  return FormatInts(values, static_cast<size_t>(count));
}

std::string FormatIntVector(const std::vector<int32_t>& values) { return FormatInts(values, values.size()); }

std::string MaskPassword(const std::string& json_text) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json_text.c_str()), &cJSON_Delete);
  if (!root) return std::string();
  MaskSecrets(root.get());
  std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_Print(root.get()), &cJSON_free);
  return printed ? std::string(printed.get()) : std::string();
}

void ReplaceAll(std::string& target, const std::string& from, const std::string& to) {
  // An empty pattern is found at every position, so the loop below would never end.
  if (from.empty()) return;
  std::string::size_type pos = target.find(from);
  while (pos != std::string::npos) {
    target.replace(pos, from.size(), to);
    // Continues behind the inserted text, so replacing "a" by "aa" ends.
    pos = target.find(from, pos + to.size());
  }
}

void ReplaceFirst(std::string& target, const std::string& from, const std::string& to) {
  // An empty from is found at position 0, so here to is put in front of target.
  const std::string::size_type pos = target.find(from);
  if (pos != std::string::npos) target.replace(pos, from.size(), to);
}

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> pieces;
  if (text.empty() || delimiter.empty()) return pieces;
  std::string::size_type pos = 0;
  // "a,,b," split at "," gives "a", "" and "b": after the last delimiter pos equals the size and
  // the loop ends without another piece.
  while (pos < text.size()) {
    const auto found = text.find(delimiter, pos);
    if (found == std::string::npos) {
      pieces.push_back(text.substr(pos));
      break;
    }
    pieces.push_back(text.substr(pos, found - pos));
    pos = found + delimiter.size();
  }
  return pieces;
}

int32_t ProjectIdToNumber(const char* text) {
  if (text == nullptr) return 1111;
  // Never read past the end of a text shorter than six characters.
  const size_t length = strnlen(text, 6);
  uint32_t value = 0;
  // Runs from the last character used down to the first, so the first ends up least significant:
  // "12" gives 2 * 36 + 1 = 73, and an empty text gives 0.
  for (size_t i = length; i-- > 0;) {
    const auto c = static_cast<uint32_t>(static_cast<unsigned char>(text[i]));
    const uint32_t digit = (c >= '0' && c <= '9') ? c - 48u : c - 87u;
    value = value * 36u + digit;
  }
  // Six characters can exceed the int32 range, so the result may be negative: "zzzzzz" is
  // 2176782335 and comes back as -2118184961.
  return static_cast<int32_t>(value);
}
