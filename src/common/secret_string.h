#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace corvala {

// A secret text (a password, a login body). Move-only; its bytes are wiped
// (content, then the whole reserved capacity) whenever it lets go of them:
// on destruction, on assignment, on wipe() and when it is moved from.
class SecretString {
 public:
  SecretString() = default;
  // Takes over `text`; whatever stays behind in `text` is wiped as well.
  explicit SecretString(std::string&& text) noexcept;
  static SecretString copy_of(std::string_view text);

  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString();

  std::string_view view() const { return value_; }
  const char* data() const { return value_.data(); }
  std::size_t size() const { return value_.size(); }
  bool empty() const { return value_.empty(); }

  // Overwrites the text and its capacity with zeros and releases it.
  void wipe() noexcept;

 private:
  std::string value_;
};

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void secure_wipe(void* data, std::size_t size) noexcept;

// An allocator that wipes memory before it gives it back, for buffers that
// may hold secrets while they grow (parsers, socket read buffers).
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* pointer, std::size_t n) noexcept {
    secure_wipe(pointer, n * sizeof(T));
    std::allocator<T>().deallocate(pointer, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Overwrites every byte of `text` and of its reserved capacity with zeros and
// leaves it empty. For buffers that are not SecretStrings (parsed bodies).
template <class Text>
void wipe_string(Text& text) noexcept {
  secure_wipe(text.data(), text.capacity());
  text.clear();
  text.shrink_to_fit();
  // A short text lives inside the string object itself and survives shrinking.
  secure_wipe(text.data(), text.capacity());
}

}  // namespace corvala
