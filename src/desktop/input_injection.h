#pragma once

// The browser's input requests as injected input records, and the record of
// every key and button pressed and not yet released.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop_request.h"
#include "platform/input_injector.h"

namespace corvala {

struct HeldInput {
  std::set<std::string> keys;        // KeyboardEvent.code texts
  std::set<std::uint8_t> buttons;    // 0 left, 1 middle, 2 right
};

struct ScanCode {
  std::uint16_t code = 0;  // scan code set 1, make code
  bool extended = false;
};

std::optional<ScanCode> key_code_to_scan(std::string_view code);

// Position 0..1 of the screen to the absolute 0..65535 coordinate.
std::int32_t absolute_coordinate(double position);

using InputResult = std::expected<void, std::string>;

// A press enters the held set before it is sent, a release leaves it once it
// has been sent: whatever may be down is released by release_all_input.
InputResult inject_pointer(const PointerRequest& request, InputInjector& injector);
InputResult inject_button(const ButtonRequest& request, HeldInput& held, InputInjector& injector);
InputResult inject_scroll(const ScrollRequest& request, InputInjector& injector);
InputResult inject_key(const KeyRequest& request, HeldInput& held, InputInjector& injector);
InputResult inject_text(const TextRequest& request, InputInjector& injector);

// Any of the above.
InputResult inject_input(const InputRequest& request, HeldInput& held, InputInjector& injector);

// The refusal the above give a request of a form they cannot carry out,
// found without sending anything.
InputResult check_input(const InputRequest& request);

// Releases every held key, then every held button; empties both sets. Errors
// are not reported.
void release_all_input(HeldInput& held, InputInjector& injector);

// Sends the records in batches of at most 64; stops at the first short batch.
InputResult send_inputs(const std::vector<InputRecord>& records, InputInjector& injector);

}  // namespace corvala
