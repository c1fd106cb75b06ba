#pragma once

// How a failed transform call reads in an error text: the step's name, ": "
// and the system's description, or the failure code spelled out for calls
// whose code tells the cause.

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/encoder_transform.h"

namespace corvala {

inline std::string with_description(std::string_view step, const TransformError& error) {
  return std::string(step) + ": " + error.description();
}

// "{step} [0x{:08X}]: {description}".
inline std::string with_code(std::string_view step, const TransformError& error) {
  char code[16];
  std::snprintf(code, sizeof code, "%08X", error.code);
  std::string text(step);
  text.append(" [0x").append(code).append("]: ").append(error.description());
  return text;
}

// A call that reports success without giving back its object fails with `code`.
template <typename Pointer>
TransformError missing_or(const TransformResult<Pointer>& result, std::uint32_t code) {
  return result ? transform_error(code) : result.error();
}

}  // namespace corvala
