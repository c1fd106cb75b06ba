#pragma once

// Process-wide settings a long-running host makes once, at start, before it
// starts any thread.

#include <cstddef>
#include <expected>
#include <string>

namespace corvala {

// Raises the soft limit of open descriptors to the hard limit: every browser
// connection, idle or not, holds one, and the usual soft limit of 1024 is
// reached by a thousand idle local connections. Returns the failure's text.
std::expected<void, std::string> raise_descriptor_limit();

}  // namespace corvala
