#include "common/freed_block_watch.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Both sides use malloc and free: the compiler cannot tell once it has inlined them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<bool> watching{false};
std::string_view watched_text;
std::atomic<int> blocks_holding_text{0};

void inspect_freed(void* block, std::size_t size) {
  if (block == nullptr || !watching.load()) return;
  if (std::string_view(static_cast<const char*>(block), size).find(watched_text) != std::string_view::npos) {
    ++blocks_holding_text;
  }
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  if (block != nullptr) inspect_freed(block, malloc_usable_size(block));
  std::free(block);
}
void operator delete(void* block, std::size_t size) noexcept {
  inspect_freed(block, size);
  std::free(block);
}

namespace corvala::testing {

FreedBlockWatch::FreedBlockWatch(std::string_view text) {
  watched_text = text;
  blocks_holding_text = 0;
  watching = true;
}

FreedBlockWatch::~FreedBlockWatch() { stop(); }

int FreedBlockWatch::stop() {
  if (!stopped_) {
    watching = false;
    stopped_ = true;
  }
  return blocks_holding_text.load();
}

}  // namespace corvala::testing
