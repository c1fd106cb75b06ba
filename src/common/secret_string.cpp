#include "common/secret_string.h"

#include <openssl/crypto.h>

#include <utility>

namespace corvala {
namespace {

// Zeros the content, then the whole capacity, without releasing anything.
void cleanse_in_place(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
}

}  // namespace

void secure_wipe(void* data, std::size_t size) noexcept {
  if (size > 0) OPENSSL_cleanse(data, size);
}

SecretString::SecretString(std::string&& text) noexcept : value_(std::move(text)) {
  // A short string is copied, not moved: its old bytes stay in the source.
  cleanse_in_place(text);
  text.clear();
}

SecretString SecretString::copy_of(std::string_view text) {
  SecretString secret;
  secret.value_.reserve(text.size());
  secret.value_.append(text);
  return secret;
}

SecretString::SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) {
  cleanse_in_place(other.value_);
  other.value_.clear();
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
    cleanse_in_place(other.value_);
    other.value_.clear();
  }
  return *this;
}

SecretString::~SecretString() { wipe(); }

void SecretString::wipe() noexcept { wipe_string(value_); }

}  // namespace corvala
