#include "tests/support/test_child.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace corvala::testing {

pid_t start_test_child(const char* filter, const char* marker, bool limited, int hold) {
  // The environment is made before the fork: the child of a process with
  // threads only sets limits and execs.
  std::vector<std::string> environment;
  std::string sanitizer;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("ASAN_OPTIONS=")) {
      sanitizer = *entry;
    } else {
      environment.emplace_back(*entry);
    }
  }
  environment.push_back(std::string(marker) + "=1");
  // The leak checker needs a thread of its own at exit.
  environment.push_back((sanitizer.empty() ? "ASAN_OPTIONS=" : sanitizer + ":") + "detect_leaks=0");
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string filter_argument = std::string("--gtest_filter=") + filter;
  const char* argv[] = {"/proc/self/exe", filter_argument.c_str(), nullptr};

  const pid_t child = ::fork();
  if (child != 0) return child;
  if (hold >= 0 && ::dup2(hold, 3) != 3) ::_exit(89);
  if (limited) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
    const rlimit none{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(91);
  }
  ::execve("/proc/self/exe", const_cast<char**>(argv), envp.data());
  ::_exit(92);
}

int wait_for_child(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool thread_limit_bites() {
  try {
    std::thread probe([] {});
    probe.join();
  } catch (const std::system_error&) {
    return true;
  }
  return false;
}

}  // namespace corvala::testing
