#pragma once
// Stateless text utilities: integer lists for log lines, password masking of a configuration
// text, replace-all, split, and the number derived from a project id.
#include <cstdint>
#include <string>
#include <vector>

// "[3,-1,12]"; "[]" when count <= 0 or values is null.
std::string FormatIntArray(const int32_t* values, int32_t count);
// "[3,-1,12]"; "[]" for an empty list.
std::string FormatIntVector(const std::vector<int32_t>& values);

// The JSON text printed with cJSON's formatted printer, with the value of every member named like
// a secret (logtext::IsSecretName: "token", "password", "mqtt_password", "client_secret", ... in
// any letter case, at any depth; a text, number, object, array or literal, not null) replaced by
// "******" and the credential part (after the second ";") of each string item of a "turn" array
// replaced by "******". "" when the text is not valid JSON.
std::string MaskPassword(const std::string& json_text);

// A secret as log lines show it: its first four characters, then "******" (empty stays empty).
std::string MaskSecret(const std::string& secret);

// The JSON text with the value of every member called name (any letter case, at any depth) masked,
// a text as MaskSecret shows it, a number, object, array or literal as "******" (null stays),
// printed unformatted; the text as it is when it holds no such member.
// A text that is not JSON (a truncated reply) is masked by logtext::MaskSecrets' scan instead, which
// masks every member named like a secret ("lumoData", "password", ...) even where the text breaks off.
std::string MaskJsonMember(const std::string& json_text, const char* name);

// Replaces every occurrence of from in target by to, left to right, never searching the
// inserted text again. An empty from leaves target unchanged.
void ReplaceAll(std::string& target, const std::string& from, const std::string& to);

// Replaces the first occurrence of from in target by to; target stays as it is without one.
void ReplaceFirst(std::string& target, const std::string& from, const std::string& to);

// Pieces of text between occurrences of delimiter; a delimiter at the very end gives no empty
// last piece. Empty text or empty delimiter give no pieces.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter);

// The first six characters (fewer when the text is shorter) read as a base-36 number whose least
// significant digit is the first character ('0'-'9' count 0-9, other characters c - 87, in
// unsigned 32-bit arithmetic), returned as int32. 1111 for null.
int32_t ProjectIdToNumber(const char* text);
