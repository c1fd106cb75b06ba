#pragma once

// The frame types shared by capture and the encoder: pixels handed around by
// reference, one frame as an encoder takes it, and the source it pulls from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace corvala {

// The bytes of a PixelBuffer. Compared by content, like the vector they often are.
class PixelBytes : public std::span<const std::uint8_t> {
 public:
  using std::span<const std::uint8_t>::span;
  PixelBytes(std::span<const std::uint8_t> bytes) : std::span<const std::uint8_t>(bytes) {}

  std::uint8_t at(std::size_t index) const {
    if (index >= size()) throw std::out_of_range("pixel byte index");
    return (*this)[index];
  }
  friend bool operator==(const PixelBytes& a, std::span<const std::uint8_t> b) { return std::ranges::equal(a, b); }
};

// Immutable pixels shared by reference, used like a shared pointer to the byte
// span: `buffer->size()`, `*buffer`. The bytes belong to an owner that keeps
// them unchanged while any reference lives: a byte vector, or memory such as a
// capture's screen copy that is never written again once handed out.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  PixelBuffer(std::nullptr_t) {}
  PixelBuffer(std::shared_ptr<const std::vector<std::uint8_t>> bytes)
      : bytes_(bytes ? PixelBytes(*bytes) : PixelBytes()),
        owner_(std::move(bytes)) {}
  PixelBuffer(std::shared_ptr<std::vector<std::uint8_t>> bytes)
      : PixelBuffer(std::shared_ptr<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  PixelBuffer(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : bytes_(owner ? PixelBytes(bytes) : PixelBytes()), owner_(std::move(owner)) {}

  const PixelBytes* operator->() const { return &bytes_; }
  const PixelBytes& operator*() const { return bytes_; }
  explicit operator bool() const { return owner_ != nullptr; }
  void reset() { *this = PixelBuffer(); }
  // The same bytes of the same owner.
  bool operator==(const PixelBuffer& other) const {
    return owner_ == other.owner_ && bytes_.data() == other.bytes_.data() && bytes_.size() == other.bytes_.size();
  }
  bool operator==(std::nullptr_t) const { return owner_ == nullptr; }

 private:
  PixelBytes bytes_;
  std::shared_ptr<const void> owner_;
};

// One frame handed to the encoder: BGRA (rows packed), NV12 (Y plane, then the
// interleaved UV plane at half resolution), or nothing this time.
struct ProvidedFrame {
  enum class Kind : std::uint8_t { Bgra = 0, Nv12 = 1, None = 2 };
  Kind kind = Kind::None;
  PixelBuffer pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static ProvidedFrame none() { return {}; }
};

// The frame source an encoder thread calls whenever it can take input.
// Implementations are thread-safe.
class FrameProvider {
 public:
  virtual ~FrameProvider() = default;
  virtual ProvidedFrame provide() = 0;
};

}  // namespace corvala
