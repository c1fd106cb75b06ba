#pragma once

// One instance per user on this machine: an exclusive lock on a file in a
// folder of this user's. The kernel releases the lock when the process ends,
// however it ends, and the descriptor is close-on-exec, so a child cannot keep
// the name taken. No other user can hold it: the folder is this user's, and
// the file must be this user's and readable by nobody else (a lock can be
// taken through any open descriptor, a read-only one too).

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/app_data_folder.h"

namespace corvala {

class SingleInstance {
 public:
  enum class Outcome {
    Claimed,         // this process holds the name now
    AlreadyRunning,  // another live process of this user holds it
    Unavailable,     // the name could not be checked (no guard)
  };

  // The file `name` in `folder`, created when missing. No folder: Unavailable.
  static SingleInstance claim(const std::optional<std::filesystem::path>& folder, std::string_view name);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  SingleInstance(const SingleInstance&) = delete;
  ~SingleInstance();

  Outcome outcome() const { return outcome_; }

 private:
  SingleInstance(Outcome outcome, int fd) : outcome_(outcome), fd_(fd) {}

  Outcome outcome_;
  int fd_;
};

// Where the lock lives: $XDG_RUNTIME_DIR when it is an absolute path to a
// folder of this user's that nobody else may enter (local to this machine,
// gone at log-out), else the per-user data folder, created 0700 when missing.
// None when neither serves.
std::optional<std::filesystem::path> single_instance_folder(const EnvironmentLookup& environment);

}  // namespace corvala
