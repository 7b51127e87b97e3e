#pragma once
// Members of a control request's body, read with their types checked. A member of another type
// throws BadControlField, which the control endpoint answers with 400 and the reason; an absent
// (or null) member gives the fallback.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "journal.h"

namespace gateway {

struct BadControlField : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename T>
T Field(const json& body, const char* key, T fallback) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  const auto refuse = [key](const char* wanted) {
    throw BadControlField(std::string("\"") + key + "\" must be " + wanted);
  };
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) refuse("true or false");
    return it->template get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) refuse("a string");
    return it->template get<std::string>();
  } else {
    static_assert(std::is_integral_v<T>, "a control field is a bool, a string or an integer");
    if (!it->is_number_integer()) refuse("an integer");
    if (it->is_number_unsigned()) {
      const auto value = it->template get<uint64_t>();
      if (value > static_cast<uint64_t>(std::numeric_limits<T>::max())) refuse("a smaller integer");
      return static_cast<T>(value);
    }
    const auto value = it->template get<int64_t>();
    if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        value > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      refuse("a smaller integer");
    }
    return static_cast<T>(value);
  }
}

}  // namespace gateway
