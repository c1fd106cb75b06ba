#pragma once

// For tests of secret handling: this library replaces the test binary's global
// operator new and delete, so that a test can look into every block given back
// to the heap while a watch is alive and count those still holding a text.

#include <string_view>

namespace corvala::testing {

class FreedBlockWatch {
 public:
  // Starts watching for `text`; the text must outlive the watch.
  explicit FreedBlockWatch(std::string_view text);
  ~FreedBlockWatch();
  FreedBlockWatch(const FreedBlockWatch&) = delete;
  FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;

  // Stops watching and returns how many freed blocks held the text.
  int stop();

 private:
  bool stopped_ = false;
};

}  // namespace corvala::testing
