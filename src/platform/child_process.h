#pragma once

// A child process that takes everything it starts with it when it ends.
//
// The child runs under a keeper: a small process of ours, forked from the
// owner, that is the child subreaper of the child's whole tree. A descendant
// that leaves the child's process group or session (a detached helper) is
// still re-parented to the keeper when its parent dies, so the keeper can find
// and kill every one of them. The keeper ends the tree when the owner asks
// (kill_and_wait) and when the owner's process ends in any way, killed
// included: it watches a pipe whose only writer is the owner.
//
// The child has its own process group, dies with its keeper (PR_SET_PDEATHSIG),
// reads standard input from /dev/null and writes standard output and error to
// pipes; it inherits no other descriptor.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvala {

// The steps of a start that can fail, each with its own meaning to callers.
enum class ChildStep : int {
  none = 0,
  container,      // the keeper that holds the child's tree
  process_group,  // the child's own process group
  death_signal,   // the child dying with its keeper
  start,          // pipes, working folder, the program itself
};

struct ChildSpec {
  std::filesystem::path program;  // run as given, without a search
  std::vector<std::string> arguments;  // after the program name
  std::filesystem::path working_folder;
  std::vector<std::string> environment;  // "NAME=value", the whole environment
  // Test seam: this step fails as if the system had refused it (EPERM).
  ChildStep fail_at = ChildStep::none;
};

struct ChildStartError {
  ChildStep step;
  int error;  // errno of the failed step
};

class ChildProcess {
 public:
  ChildProcess(pid_t keeper, pid_t pid, int control_fd, int stdout_fd, int stderr_fd)
      : keeper_(keeper), pid_(pid), control_(control_fd), out_(stdout_fd), err_(stderr_fd) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps.
  ~ChildProcess();

  // The child's process id. The keeper reaps it: never signal it from here.
  pid_t pid() const { return pid_; }
  // The read ends of the pipes; the caller owns what it takes (-1 once taken).
  int take_stdout();
  int take_stderr();

  // Ends the child and every process it started, and waits until they are
  // all gone.
  void kill_and_wait();

 private:
  pid_t keeper_ = -1;
  pid_t pid_ = -1;
  int control_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Starts the child. Every failure names its step; exec included: a program
// that cannot be run fails here, not later.
std::expected<ChildProcess, ChildStartError> spawn_child(const ChildSpec& spec);

// The path of this program's executable, when the system tells it.
std::optional<std::filesystem::path> own_executable_path();

}  // namespace corvala
