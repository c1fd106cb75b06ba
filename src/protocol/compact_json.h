#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace corvala {

// JSON as the host writes it on the wire: no blanks, members in ascending key
// order (the map's own order), invalid UTF-8 in a string replaced rather than
// thrown on.
inline std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvala
