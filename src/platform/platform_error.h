#pragma once

#include <cstdint>
#include <string>

namespace corvala {

// A failure of a platform facility: a description for people and a diagnostic
// form with the details (facility, call, code).
struct PlatformError {
  std::string description;
  std::string diagnostic;
};

// A failure of a step that the host reports as "{step} [0x{code:08X}]: {message}".
// Linux facilities map their failures to the matching HRESULT-style code
// (E_FAIL 0x80004005 when there is no better one).
struct StepError {
  std::uint32_t code = 0x80004005u;
  std::string message;
};

inline constexpr std::uint32_t E_FAIL_CODE = 0x80004005u;
inline constexpr std::uint32_t E_POINTER_CODE = 0x80004003u;

}  // namespace corvala
