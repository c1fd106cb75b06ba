#pragma once

// One instance per machine: a name that only one live process can hold. The
// Linux form binds an abstract Unix socket of that name; the system releases it
// when the process ends, however it ends. The socket is close-on-exec, so a
// child cannot inherit it and keep the name taken.

#include <string_view>

namespace corvala {

class SingleInstance {
 public:
  enum class Outcome {
    Claimed,         // this process holds the name now
    AlreadyRunning,  // another live process holds it
    Unavailable,     // the name could not be checked (no guard)
  };

  static SingleInstance claim(std::string_view name);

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

}  // namespace corvala
