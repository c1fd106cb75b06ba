#pragma once

// A child process that dies with its owner: its own process group (so that a
// stop reaches its children too), killed when the thread that started it ends,
// standard input from /dev/null, standard output and error on pipes.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvala {

struct ChildSpec {
  std::filesystem::path program;  // run as given, without a search
  std::vector<std::string> arguments;  // after the program name
  std::filesystem::path working_folder;
  std::vector<std::string> environment;  // "NAME=value", the whole environment
};

class ChildProcess {
 public:
  ChildProcess(pid_t pid, int stdout_fd, int stderr_fd) : pid_(pid), out_(stdout_fd), err_(stderr_fd) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The read ends of the pipes; the caller owns what it takes (-1 once taken).
  int take_stdout();
  int take_stderr();

  // SIGKILL to the whole process group, then waits for the child itself.
  // Grandchildren are reaped by whoever adopts them.
  void kill_and_wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Starts the child. The error is the errno of the failed step, exec included:
// a program that cannot be run fails here, not later.
// The death signal follows the thread that calls this: call it from a thread
// that lives as long as the child should.
std::expected<ChildProcess, int> spawn_child(const ChildSpec& spec);

// The path of this program's executable, when the system tells it.
std::optional<std::filesystem::path> own_executable_path();

}  // namespace corvala
