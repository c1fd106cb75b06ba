// Every message text ends in a message or the one refusal text; an accepted
// input message re-encodes to a desktop request that reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/client_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvala;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = parse_client_message(text);
  if (!message) {
    if (message.error() != INVALID_MESSAGE_TEXT) std::abort();
    return 0;
  }
  const auto checked = check_client_message(*message);
  if (!checked && checked.error().empty()) std::abort();
  if (!is_input(*message)) return 0;
  const auto value = client_message_to_value(*message);
  if (!value) std::abort();
  const auto again = parse_client_message(value->dump());
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
