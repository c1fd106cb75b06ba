#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvala {

// Reads one JSON text, refusing what the lenient default reader lets through: a
// member name given twice in one object, and arrays or objects nested 128 or more
// levels deep. Numbers keep the form they were written in: a plain non-negative
// integer is number_unsigned, one written with a minus sign (-0 too) is
// number_integer, one with a fraction or an exponent (or beyond 64 bits) is
// number_float; a literal beyond a double's range is refused. White space may
// surround the value, nothing else may. None when the text is refused.
std::optional<nlohmann::json> read_strict_json(std::string_view text);

// True when the JSON reader would not see all of `text`: it takes a NUL byte for
// the end of input and skips a leading byte-order mark, neither of which is JSON.
bool hides_bytes_from_json_reader(std::string_view text);

// Typed member access to an object read by read_strict_json. Every getter that
// meets a missing member, a null where none is allowed or a value of the wrong
// form marks the object refused; ok() tells whether all went well.
class StrictObject {
 public:
  // None when `value` is not an object or has a member outside `names`.
  static std::optional<StrictObject> open(const nlohmann::json& value,
                                          std::initializer_list<std::string_view> names);

  // A JSON integer written without minus sign, fraction or exponent, at most max.
  std::uint64_t unsigned_member(std::string_view name, std::uint64_t max);
  // As above, but absent or null is none.
  std::optional<std::uint64_t> optional_unsigned_member(std::string_view name, std::uint64_t max);
  // Any JSON number.
  double double_member(std::string_view name);
  bool bool_member(std::string_view name);
  std::string string_member(std::string_view name);
  // The member's value, or nullptr when it is absent or null.
  const nlohmann::json* optional_member(std::string_view name) const;

  void refuse() { ok_ = false; }
  bool ok() const { return ok_; }

 private:
  explicit StrictObject(const nlohmann::json& object) : object_(&object) {}
  const nlohmann::json* required(std::string_view name);

  const nlohmann::json* object_;
  bool ok_ = true;
};

// Upper bounds for strict_unsigned.
inline constexpr std::uint64_t U8_MAX = std::numeric_limits<std::uint8_t>::max();
inline constexpr std::uint64_t U16_MAX = std::numeric_limits<std::uint16_t>::max();
inline constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// Integers a browser's JavaScript numbers hold exactly: 2^53 - 1.
inline constexpr std::uint64_t MAX_SAFE_INTEGER = 9'007'199'254'740'991;

// The checked form of a JSON number written as an unsigned integer.
std::optional<std::uint64_t> strict_unsigned(const nlohmann::json& value, std::uint64_t max);

}  // namespace corvala
