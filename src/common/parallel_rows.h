#pragma once

// Row-parallel loops over a small pool of worker threads of our own.
//
// A thread that cannot be started (a process or user thread limit) is done
// without: the calling thread always takes part and takes whatever no worker
// takes, so a loop completes on the threads that exist, on the caller alone at
// worst. Nothing here ends the process.

#include <cstdint>
#include <functional>

namespace corvala {

// Calls body(begin, end) for consecutive chunks of at most `grain` rows that
// together cover [0, count) once each, in parallel, and returns when all are
// done. The body must not throw. Concurrent calls share the pool.
void parallel_rows(std::uint32_t count, std::uint32_t grain,
                   const std::function<void(std::uint32_t begin, std::uint32_t end)>& body);

// Worker threads started so far (for tests and diagnostics).
std::uint32_t parallel_rows_workers();

}  // namespace corvala
