#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvala {

// Converts packed BGRA pixels (4 bytes per pixel, rows of width * 4 bytes, top
// row first, alpha ignored) to NV12 with BT.709 limited-range integer
// arithmetic. Writes `height` luma rows of `width` bytes, then height / 2 rows of
// interleaved U, V pairs starting at row `height`, all `pitch` bytes apart; the
// bytes between `width` and `pitch` are left untouched.
//
// Width and height must be even, `bgra` must hold width * height * 4 bytes and
// `pitch` must be at least `width`; otherwise nothing is written. Callers check
// these first and report their own error.
void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* destination, std::size_t pitch);

}  // namespace corvala
