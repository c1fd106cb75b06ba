#pragma once

#include <string_view>

namespace corvala {

// Names the calling thread. Linux keeps at most 15 bytes, so longer names are cut
// at a UTF-8 character boundary.
void set_current_thread_name(std::string_view name);

}  // namespace corvala
