#pragma once

// Waiting in a test for what another thread or process does.

#include <chrono>
#include <thread>

namespace corvala::testing {

// Polls `condition` until it holds (true) or `bound` has passed (false), every
// `period`. The default bound is generous: on a busy machine a thread or a
// child process may wait seconds for its turn, and a test that waits long only
// when it fails costs nothing when it passes. A condition that asks something
// of the code under test each time (a frame, a packet) sets the pace it asks at.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds bound = std::chrono::seconds(20),
                std::chrono::milliseconds period = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(period);
  }
}

}  // namespace corvala::testing
