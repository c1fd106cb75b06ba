#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"  // is_valid_utf8, which every reader of arguments and variables applies

namespace corvala {

// The argument list of a host program: element 0 is the program path, the
// options follow.
using ArgumentList = std::vector<std::string>;

// The element right after the first element equal to `name` (elements 0 up to
// the second-to-last are looked at); none when the name is absent or last.
std::optional<std::string> arg_value(const ArgumentList& args, std::string_view name);

// True when any element, element 0 included, equals `name`.
bool has_flag(const ArgumentList& args, std::string_view name);

// Overwrites with zero bytes, in the process's own argument strings, the value
// after every element equal to `name` (the elements `args`, a copy of them,
// names). Other local users can read a process's arguments for as long as it
// runs (/proc/<pid>/cmdline): call this before anything else.
void wipe_option_values_in_place(const ArgumentList& args, char** argv, std::string_view name);

// Wipes every element (its bytes and its capacity) and empties the list.
void wipe_arguments(ArgumentList& args) noexcept;

// The unsigned-number rule: an optional leading '+', then one or more digits of
// `base` (10 or 16), no blanks, no sign but that '+', value within `bits`
// (8, 16 or 32). Leading zeros are allowed.
std::optional<std::uint32_t> parse_unsigned(std::string_view text, unsigned bits, unsigned base = 10);

// An environment variable as text: none when it is unset or not valid UTF-8.
std::optional<std::string> environment_text(const char* name);

// The process's environment as environment_text reads it, but the variable
// `secret` is taken out of it now: its bytes are overwritten where they lie
// (the block the process started with stays readable at /proc/<pid>/environ),
// the variable is unset, and its value is handed out at the first lookup only.
// Call it before any thread starts.
std::function<std::optional<std::string>(const char*)> environment_taking_out(const char* secret);

}  // namespace corvala
