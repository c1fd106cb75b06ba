#include "common/command_line.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/secret_string.h"

namespace corvala {

std::optional<std::string> arg_value(const ArgumentList& args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return std::nullopt;
}

bool has_flag(const ArgumentList& args, std::string_view name) {
  for (const auto& arg : args) {
    if (arg == name) return true;
  }
  return false;
}

void wipe_option_values_in_place(const ArgumentList& args, char** argv, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) secure_wipe(argv[i + 1], std::strlen(argv[i + 1]));
  }
}

void wipe_arguments(ArgumentList& args) noexcept {
  for (auto& arg : args) wipe_string(arg);
  args.clear();
}

namespace {

std::optional<unsigned> digit_value(char c, unsigned base) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (base == 16) {
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_unsigned(std::string_view text, unsigned bits, unsigned base) {
  if (text.empty() || text == "+" || text == "-") return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = digit_value(c, base);
    if (!digit) return std::nullopt;
    value = value * base + *digit;
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::function<std::optional<std::string>(const char*)> environment_taking_out(const char* secret) {
  auto taken = std::make_shared<std::optional<SecretString>>();
  if (char* value = std::getenv(secret)) {
    if (is_valid_utf8(value)) taken->emplace(SecretString::copy_of(value));
    secure_wipe(value, std::strlen(value));
  }
  ::unsetenv(secret);
  return [name = std::string(secret), taken](const char* wanted) -> std::optional<std::string> {
    if (name != wanted) return environment_text(wanted);
    if (!*taken) return std::nullopt;
    std::string value((*taken)->view());
    taken->reset();  // wiped
    return value;
  };
}

}  // namespace corvala
