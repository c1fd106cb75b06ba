#pragma once

// Process-wide settings a long-running host makes once, at start, before it
// starts any thread.

#include <signal.h>

#include <cstddef>
#include <expected>
#include <string>

namespace corvala {

// Raises the soft limit of open descriptors to the hard limit: every browser
// connection, idle or not, holds one, and the usual soft limit of 1024 is
// reached by a thousand idle local connections. Returns the failure's text.
std::expected<void, std::string> raise_descriptor_limit();

// Blocks of at least this size are mapped on their own and returned to the
// system when freed (frame buffers and the like).
inline constexpr std::size_t LARGE_BLOCK_BYTES = std::size_t{1} << 20;

// Keeps frame-sized blocks out of the allocator's heaps. By default the
// allocator raises its own threshold for mapping a block on its own to the
// size of the largest mapped block freed so far, so that after the first
// frame buffer is freed every later one is carved from a heap, where a freed
// buffer stays resident as long as anything above it lives; each capture
// session allocates its buffers anew, and resident memory grows in steps of
// whole frames. A fixed threshold turns that adjustment off. Returns the
// failure's text.
std::expected<void, std::string> keep_large_blocks_out_of_heaps();

// Ctrl+C, a closed terminal and a polite kill: the signals that stop a host.
// Blocked before any thread starts, so that every thread inherits the mask and
// only the thread that waits for them sees them.
sigset_t host_stop_signals();

}  // namespace corvala
