#pragma once

// One instance per user on this machine: a socket name of this user's, which
// no environment variable moves, and an exclusive lock on a file in a folder
// of this user's. The kernel releases both when the process ends, however it
// ends, and the descriptors are close-on-exec, so a child cannot keep the name
// taken. No other user can hold the file: the folder is this user's, and the
// file must be this user's and readable by nobody else (a lock can be taken
// through any open descriptor, a read-only one too).

#include <filesystem>
#include <optional>
#include <string_view>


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

  // This user's one instance on this machine, whatever the environment says:
  // the abstract socket name "<name>.<uid>" (one per user and network
  // namespace, dropped by the kernel however the process ends), and the file
  // as `claim` takes it. A name held by another user (anyone may bind any
  // abstract name) blocks nothing: the file still guards then.
  static SingleInstance claim_for_user(const std::optional<std::filesystem::path>& folder, std::string_view name);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  SingleInstance(const SingleInstance&) = delete;
  ~SingleInstance();

  Outcome outcome() const { return outcome_; }

 private:
  SingleInstance(Outcome outcome, int fd, int socket_fd = -1) : outcome_(outcome), fd_(fd), socket_fd_(socket_fd) {}

  Outcome outcome_;
  int fd_;
  int socket_fd_;
};

// Where the lock lives: one folder per user that no environment variable
// moves, so that every start of this user's finds the same lock even when
// another user holds the socket name. The user's runtime folder
// `<runtime_root>/<uid>` when it is theirs and nobody else may enter it, else
// `<temp_root>/corvala-<uid>`, created 0700 and taken only while it is this
// user's own folder (anyone may create names in /tmp). None when neither
// serves. The roots are parameters for the tests only.
std::optional<std::filesystem::path> single_instance_folder(const std::filesystem::path& runtime_root = "/run/user",
                                                            const std::filesystem::path& temp_root = "/tmp");

}  // namespace corvala
