#pragma once

// Byte rules of header values, kept free of the HTTP library so that the body
// and cookie readers stay plain string code.

#include <string>
#include <string_view>

namespace corvala {

// Only TAB and the bytes 0x20..0x7E: a header value that is visible ASCII.
bool is_header_text(std::string_view value);

// ASCII letters lowered, every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace corvala
