#pragma once

#include <string>

namespace corvala {

// A failed system call as the host reports it: the system's message, then
// " (os error N)" with the error number in decimal.
std::string os_error_text(int error_number);

}  // namespace corvala
