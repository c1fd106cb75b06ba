#include "platform/process_resources.h"

#include <malloc.h>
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

std::expected<void, std::string> keep_large_blocks_out_of_heaps() {
  // Setting the threshold (to any value) is what stops its adjustment.
  if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BLOCK_BYTES)) != 1) {
    return std::unexpected(std::string("mallopt(M_MMAP_THRESHOLD) was refused"));
  }
  return {};
}

sigset_t host_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace corvala
