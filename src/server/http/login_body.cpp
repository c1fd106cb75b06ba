#include "server/http/login_body.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <vector>

#include "protocol/strict_json.h"
#include "server/http/header_text.h"

namespace corvala {

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  if (!is_header_text(*content_type)) return false;
  std::string essence = ascii_lower(content_type->substr(0, content_type->find(';')));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.pop_back();
  const auto first = essence.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  essence.erase(0, first);
  if (!essence.starts_with("application/")) return false;
  const std::string_view subtype = std::string_view(essence).substr(12);
  if (subtype.find_first_of(" \t/") != std::string_view::npos) return false;
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

BodyRefusal body_read_refusal(std::string_view description) {
  return {400, "Failed to buffer the request body: " + std::string(description)};
}

namespace {

// " at line L column C" of the last of the first `taken` bytes.
std::string position(std::string_view body, std::size_t taken) {
  const auto before = body.substr(0, std::min(taken, body.size()));
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto last_newline = before.rfind('\n');
  const auto column = last_newline == std::string_view::npos ? before.size() : before.size() - last_newline - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Every buffer the JSON reader grows while it reads the password is wiped when
// it is given back.
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using SecretJson = nlohmann::basic_json<std::map, std::vector, SecretText>;

// Counts the bytes the reader has taken, for the position in messages.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  std::size_t* taken = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    ++*taken;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

class LoginReader : public nlohmann::json_sax<SecretJson> {
 public:
  LoginReader(std::string_view body, const std::size_t& taken) : body_(body), taken_(taken) {}

  bool null() override { return value("null"); }
  bool boolean(bool v) override { return value(v ? "boolean `true`" : "boolean `false`"); }
  bool number_integer(number_integer_t v) override { return value("integer `" + std::to_string(v) + "`"); }
  bool number_unsigned(number_unsigned_t v) override { return value("integer `" + std::to_string(v) + "`"); }
  bool number_float(number_float_t, const string_t& text) override {
    return value("floating point `" + std::string(text.data(), text.size()) + "`");
  }
  bool string(string_t& v) override {
    if (depth_ == 1 && expecting_password_) {
      expecting_password_ = false;
      password_ = SecretString::copy_of(std::string_view(v.data(), v.size()));
      return true;
    }
    return value("string \"" + std::string(v.data(), v.size()) + "\"");
  }
  bool binary(binary_t&) override { return value("bytes"); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return value("map");
  }
  bool key(string_t& k) override {
    const std::string name(k.data(), k.size());
    if (name != "password") return fail("unknown field `" + name + "`, expected `password`");
    if (password_) return fail("duplicate field `password`");
    expecting_password_ = true;
    return true;
  }
  bool end_object() override {
    if (!password_) return fail("missing field `password`");
    depth_ = 2;  // done; nothing may follow
    return true;
  }
  bool start_array(std::size_t) override { return value("sequence"); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    std::string message = error.what();
    if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    refusal_ = BodyRefusal{400, "Failed to parse the request body as JSON: " + message};
    return false;
  }

  std::optional<BodyRefusal>& refusal() { return refusal_; }
  std::optional<SecretString>& password() { return password_; }

 private:
  // A value where the Login or its password string was expected.
  bool value(const std::string& kind) {
    return fail("invalid type: " + kind + (depth_ == 0 ? ", expected struct Login" : ", expected a string"));
  }

  bool fail(const std::string& description) {
    refusal_ = BodyRefusal{422, "Failed to deserialize the JSON body into the target type: " + description +
                                    position(body_, taken_)};
    return false;
  }

  std::string_view body_;
  const std::size_t& taken_;
  int depth_ = 0;
  bool expecting_password_ = false;
  std::optional<SecretString> password_;
  std::optional<BodyRefusal> refusal_;
};

}  // namespace

std::expected<SecretString, BodyRefusal> decode_login(std::string_view body) {
  // The JSON reader would stop at a NUL and skip a leading byte-order mark, so
  // that what follows or precedes them would pass unseen.
  if (hides_bytes_from_json_reader(body)) {
    const bool mark = body.starts_with("\xEF\xBB\xBF");
    const auto at = mark ? 1 : body.find('\0') + 1;
    return std::unexpected(BodyRefusal{400, std::string("Failed to parse the request body as JSON: ") +
                                                (mark ? "byte-order mark" : "NUL byte") + position(body, at)});
  }
  std::size_t taken = 0;
  LoginReader reader(body, taken);
  const CountingIterator first{body.data(), &taken};
  const CountingIterator last{body.data() + body.size(), &taken};
  // The JSON reader proper, without the binary formats that sax_parse would
  // also instantiate for the wiping string type.
  auto adapter = nlohmann::detail::input_adapter(first, last);
  nlohmann::detail::parser<SecretJson, decltype(adapter)> parser(std::move(adapter), nullptr, true, false);
  const bool parsed = parser.sax_parse(&reader, true);
  if (reader.refusal()) return std::unexpected(std::move(*reader.refusal()));
  if (!parsed || !reader.password()) {
    return std::unexpected(BodyRefusal{400, "Failed to parse the request body as JSON: unreadable body"});
  }
  return std::move(*reader.password());
}

}  // namespace corvala
