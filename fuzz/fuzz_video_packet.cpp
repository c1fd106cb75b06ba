// Every packet ends in a validated packet or a text, reading nothing outside the
// input; a validated packet's header, written again, validates to the same header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "protocol/video_packet_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvala;
  // A copy of exactly the input's size, so that any read past it is caught.
  const std::vector<std::uint8_t> packet(data, data + size);
  const auto result = validate_video_packet(packet);
  if (!result) {
    if (result.error().empty()) std::abort();
    return 0;
  }
  const auto* end = packet.data() + packet.size();
  if (result->fmp4.empty() || result->fmp4.data() + result->fmp4.size() != end) std::abort();
  const auto rewritten = write_video_packet(result->header, result->fmp4);
  if (!rewritten) {
    if (rewritten.error() != PACKET_TOO_LARGE_TEXT) std::abort();
    return 0;
  }
  const auto again = validate_video_packet(*rewritten);
  if (!again || !(again->header == result->header)) std::abort();
  return 0;
}
