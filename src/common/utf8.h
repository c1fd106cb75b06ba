#pragma once

// UTF-8 reading and writing for every module that handles outside text
// (arguments, variables, files, agent output, browser text, font names).
// One decoder reads a sequence by its bit pattern and says what is wrong with
// it; each caller decides which forms it takes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvala {

enum class Utf8Form {
  WellFormed,
  Broken,         // no sequence: a stray continuation byte, a lead byte of
                  // five or more bytes, a cut sequence or a missing continuation
  BeyondUnicode,  // a code point above U+10FFFF
  Surrogate,      // U+D800..U+DFFF, which UTF-8 may not carry
  Overlong,       // more bytes than the code point needs
};

struct Utf8Sequence {
  char32_t code_point;  // as the bits spell it; 0 when broken
  std::size_t length;   // bytes read; 1 when broken
  Utf8Form form;
};

// The sequence at the start of `bytes`, which must not be empty. Where more
// than one fault applies, the earlier one in Utf8Form's order is reported, so
// an overlong surrogate counts as a surrogate.
Utf8Sequence read_utf8_sequence(std::string_view bytes);

// The length of the well-formed sequence at the start of `bytes`, or 0 (also
// for empty `bytes`).
std::size_t utf8_sequence_length(std::string_view bytes);

// Whether `text` is well-formed UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8, each byte that does not belong to a well-formed sequence
// replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The characters of `text`, counted as the bytes that are not continuation
// bytes (exact for well-formed text).
std::size_t utf8_character_count(std::string_view text);

// The bytes of the first `limit` characters of `text` (well-formed UTF-8).
std::size_t utf8_prefix_length(std::string_view text, std::size_t limit);

// The longest length up to `max_bytes` that does not end inside a character.
std::size_t utf8_cut_length(std::string_view text, std::size_t max_bytes);

// Appends the UTF-8 bytes of a code point up to U+10FFFF.
void append_utf8(std::string& out, char32_t code_point);

// Appends the UTF-16 code units of a code point up to U+10FFFF.
void append_utf16(std::u16string& out, char32_t code_point);

// Strict UTF-16 to UTF-8: none for an unpaired surrogate.
std::optional<std::string> utf8_from_utf16(std::u16string_view text);

}  // namespace corvala
