// The header and diagnostics readers on their own, whatever the format checks
// would say: every text ends in a header or none, and an accepted header
// written again reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/strict_json.h"
#include "protocol/video_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvala;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto header = parse_video_header(text);
  if (!header) return 0;
  const auto again = parse_video_header(video_header_to_json(*header).dump());
  if (!again || !(*again == *header)) std::abort();
  if (header->diagnostics) {
    // The standard-error text form reads back too.
    const auto value = read_strict_json(write_reset_diagnostics(*header->diagnostics));
    if (!value || parse_reset_diagnostics(*value) != header->diagnostics) std::abort();
  }
  return 0;
}
