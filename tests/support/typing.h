#pragma once

// Text sent through an input injector the way the desktop sends it.

#include <cstddef>
#include <span>

#include "platform/input_injector.h"

namespace corvala::testing {

// Announces the records whole, then sends them in batches of at most 64.
// Returns the records injected before the first short batch.
std::size_t type_in_batches(InputInjector& injector, std::span<const InputRecord> records);

}  // namespace corvala::testing
