#include "platform/process_resources.h"

#include <sys/resource.h>

#include <cerrno>

#include "common/os_error.h"

namespace corvala {

std::expected<void, std::string> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(os_error_text(errno));
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace corvala
