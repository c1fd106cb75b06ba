#include "tests/support/typing.h"

#include <algorithm>
#include <cstdint>

namespace corvala::testing {

std::size_t type_in_batches(InputInjector& injector, std::span<const InputRecord> records) {
  injector.prepare(records);
  std::size_t sent = 0;
  while (sent < records.size()) {
    const std::size_t size = std::min<std::size_t>(64, records.size() - sent);
    const std::uint32_t injected = injector.send_input(records.subspan(sent, size));
    sent += injected;
    if (injected != size) break;
  }
  return sent;
}

}  // namespace corvala::testing
