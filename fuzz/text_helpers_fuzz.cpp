// Feeds arbitrary bytes to the text helpers that read configuration and other outside input.
// Input layout: first byte selects a delimiter length, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Masking its own output changes nothing: every secret is already "******".
  const std::string masked = MaskPassword(text);
  if (!masked.empty() && MaskPassword(masked) != masked) std::abort();

  // Split at a delimiter taken from the front of the input; pieces joined back give the text.
  if (size > 0) {
    const size_t delimiter_length = 1 + data[0] % 3;
    if (size > delimiter_length) {
      const std::string delimiter = text.substr(1, delimiter_length);
      const std::string body = text.substr(1 + delimiter_length);
      const std::vector<std::string> pieces = SplitString(body, delimiter);
      std::string joined;
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) joined += delimiter;
        joined += pieces[i];
      }
      // Only a trailing delimiter is lost by the split.
      if (joined != body && joined + delimiter != body) std::abort();

      std::string replaced = body;
      ReplaceAll(replaced, delimiter, "<>");
    }
  }

  // The project id is read from a zero-terminated copy of however many bytes there are.
  const std::string id(text.c_str());
  ProjectIdToNumber(id.c_str());
  return 0;
}
