#include "server/http/login_body.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <expected>
#include <optional>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "protocol/strict_json.h"
#include "server/http/header_text.h"

// The JSON reader keeps every byte it takes in a raw-token buffer of its input's
// character type (a std::vector of it, with the standard allocator), for its
// error messages. The body is read as BodyByte so that this buffer too wipes
// each block it gives back, the password's among them.
namespace corvala::login_body {
enum class BodyByte : unsigned char {};
}  // namespace corvala::login_body

template <>
struct std::char_traits<corvala::login_body::BodyByte> {
  using char_type = corvala::login_body::BodyByte;
  using int_type = int;
  using off_type = std::streamoff;
  using pos_type = std::streampos;
  using state_type = std::mbstate_t;

  static constexpr void assign(char_type& to, const char_type& from) noexcept { to = from; }
  static constexpr bool eq(char_type a, char_type b) noexcept { return a == b; }
  static constexpr bool lt(char_type a, char_type b) noexcept { return a < b; }
  static int compare(const char_type* a, const char_type* b, std::size_t n) noexcept {
    return n == 0 ? 0 : std::memcmp(a, b, n);
  }
  static std::size_t length(const char_type* text) noexcept {
    std::size_t n = 0;
    while (text[n] != char_type{}) ++n;
    return n;
  }
  static const char_type* find(const char_type* text, std::size_t n, const char_type& c) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
      if (text[i] == c) return text + i;
    }
    return nullptr;
  }
  static char_type* move(char_type* to, const char_type* from, std::size_t n) noexcept {
    if (n != 0) std::memmove(to, from, n);
    return to;
  }
  static char_type* copy(char_type* to, const char_type* from, std::size_t n) noexcept {
    if (n != 0) std::memcpy(to, from, n);
    return to;
  }
  static char_type* assign(char_type* to, std::size_t n, char_type c) noexcept {
    if (n != 0) std::memset(to, static_cast<unsigned char>(c), n);
    return to;
  }
  static constexpr char_type to_char_type(int_type c) noexcept { return static_cast<char_type>(c); }
  static constexpr int_type to_int_type(char_type c) noexcept { return static_cast<unsigned char>(c); }
  static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
  static constexpr int_type eof() noexcept { return -1; }
  static constexpr int_type not_eof(int_type c) noexcept { return c == eof() ? 0 : c; }
};

template <>
class std::allocator<corvala::login_body::BodyByte> {
 public:
  using value_type = corvala::login_body::BodyByte;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  constexpr allocator() noexcept = default;
  constexpr allocator(const allocator&) noexcept = default;
  template <class Other>
  constexpr allocator(const std::allocator<Other>&) noexcept {}

  value_type* allocate(std::size_t n) { return static_cast<value_type*>(::operator new(n)); }
  void deallocate(value_type* block, std::size_t n) noexcept {
    corvala::secure_wipe(block, n);
    ::operator delete(block);  // unsized: clang enables sized deallocation only on request
  }
  friend constexpr bool operator==(const allocator&, const allocator&) noexcept { return true; }
};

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

// Where the JSON reader stops in a string it cannot read, and why.
struct StringFault {
  std::size_t at;  // the byte it stopped at; the body's size for its end
  std::string description;
};

// The first byte of `body` at or after `at` that is not a hexadecimal digit,
// within four bytes; none when all four are.
std::optional<std::size_t> non_hex_within_four(std::string_view body, std::size_t at) {
  for (std::size_t i = at; i < at + 4; ++i) {
    if (i >= body.size() || !std::isxdigit(static_cast<unsigned char>(body[i]))) return i;
  }
  return std::nullopt;
}

unsigned hex_value(std::string_view digits) {
  unsigned value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  return value;
}

// The escape that starts at body[at] (a backslash): the fault, or where the
// string goes on after it.
std::expected<std::size_t, StringFault> read_escape(std::string_view body, std::size_t at) {
  const auto next = at + 1;
  // The end of the body counts as a forbidden character here.
  const StringFault forbidden{std::min(next, body.size()), "invalid string: forbidden character after backslash"};
  if (next >= body.size()) return std::unexpected(forbidden);
  if (std::string_view("\"\\/bfnrt").find(body[next]) != std::string_view::npos) return next + 1;
  if (body[next] != 'u') return std::unexpected(forbidden);
  static constexpr std::string_view FOUR_HEX = "invalid string: '\\u' must be followed by 4 hex digits";
  if (const auto bad = non_hex_within_four(body, next + 1)) {
    return std::unexpected(StringFault{*bad, std::string(FOUR_HEX)});
  }
  const unsigned unit = hex_value(body.substr(next + 1, 4));
  const auto after = next + 5;
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    return std::unexpected(
        StringFault{after - 1, "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"});
  }
  if (unit < 0xD800 || unit > 0xDBFF) return after;
  static constexpr std::string_view LOW_MISSING =
      "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
  for (std::size_t i = after; i < after + 2; ++i) {
    if (i >= body.size() || body[i] != "\\u"[i - after]) {
      return std::unexpected(StringFault{std::min(i, body.size()), std::string(LOW_MISSING)});
    }
  }
  if (const auto bad = non_hex_within_four(body, after + 2)) {
    return std::unexpected(StringFault{*bad, std::string(FOUR_HEX)});
  }
  const unsigned low = hex_value(body.substr(after + 2, 4));
  if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(StringFault{after + 5, std::string(LOW_MISSING)});
  return after + 6;
}

// The UTF-8 sequence that starts at body[at] (a byte over 0x7F): the fault, or
// where the string goes on after it.
std::expected<std::size_t, StringFault> read_utf8(std::string_view body, std::size_t at) {
  // The lead bytes, the length of their sequences and the range of the byte
  // after them (RFC 3629); the bytes after that are 0x80..0xBF.
  struct Lead {
    unsigned char first, last;
    std::size_t length;
    unsigned char low, high;
  };
  static constexpr Lead LEADS[] = {
      {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
      {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
      {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
  };
  const auto byte_at = [&](std::size_t index) { return static_cast<unsigned char>(body[index]); };
  const auto lead = std::find_if(std::begin(LEADS), std::end(LEADS),
                                 [&](const Lead& l) { return byte_at(at) >= l.first && byte_at(at) <= l.last; });
  const StringFault ill_formed{at, "invalid string: ill-formed UTF-8 byte"};
  if (lead == std::end(LEADS)) return std::unexpected(ill_formed);
  for (std::size_t i = 1; i < lead->length; ++i) {
    const auto index = at + i;
    if (index >= body.size()) return std::unexpected(StringFault{body.size(), ill_formed.description});
    const auto byte = byte_at(index);
    if (byte < (i == 1 ? lead->low : 0x80) || byte > (i == 1 ? lead->high : 0xBF)) {
      return std::unexpected(StringFault{index, ill_formed.description});
    }
  }
  return at + lead->length;
}

// Why the JSON reader would refuse the string that opens at body[quote], or
// none when it reads it whole. Its own refusal would repeat the bytes read.
std::optional<StringFault> string_fault(std::string_view body, std::size_t quote) {
  for (std::size_t at = quote + 1; at < body.size();) {
    const auto byte = static_cast<unsigned char>(body[at]);
    if (byte == '"') return std::nullopt;
    std::expected<std::size_t, StringFault> next = at + 1;
    if (byte == '\\') {
      next = read_escape(body, at);
    } else if (byte < 0x20) {
      char text[64];
      std::snprintf(text, sizeof text, "invalid string: control character U+%04X must be escaped", byte);
      next = std::unexpected(StringFault{at, text});
    } else if (byte > 0x7F) {
      next = read_utf8(body, at);
    }
    if (!next) return next.error();
    at = *next;
  }
  return StringFault{body.size(), "invalid string: missing closing quote"};
}

// "at line L, column C" of the JSON reader for the byte at `at` (the end of the
// body for its size).
std::string reader_position(std::string_view body, std::size_t at) {
  const auto before = body.substr(0, std::min(at + 1, body.size()));
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto last_newline = before.rfind('\n');
  const auto column = last_newline == std::string_view::npos ? at + 1 : at - last_newline;
  return "at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Every buffer the JSON reader grows while it reads the password is wiped when
// it is given back.
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using SecretJson = nlohmann::basic_json<std::map, std::vector, SecretText>;

using login_body::BodyByte;

// What the reader has taken of the body. Before the reader reads a string its
// opening quote is looked at: a string it would refuse is cut off after that
// quote, so that its refusal holds none of the string's bytes (they may be a
// password) and the fault is told from `fault` instead.
struct BodyScan {
  std::string_view body;
  std::size_t taken = 0;
  std::size_t end = body.size();  // where the reader's input ends
  bool in_string = false;
  bool escaped = false;
  std::optional<StringFault> fault;

  void took(char byte) {
    ++taken;
    if (!in_string) {
      if (byte != '"') return;
      in_string = true;
      fault = string_fault(body, taken - 1);
      if (fault) end = taken;
    } else if (escaped) {
      escaped = false;
    } else if (byte == '\\') {
      escaped = true;
    } else if (byte == '"') {
      in_string = false;
    }
  }
};

// Hands the body to the reader as BodyBytes, up to where the scan ends it.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = BodyByte;
  using difference_type = std::ptrdiff_t;
  using pointer = const BodyByte*;
  using reference = BodyByte;

  BodyScan* scan = nullptr;
  bool at_end = false;  // the end of the reader's input, wherever the scan puts it

  std::size_t offset() const { return at_end ? scan->end : scan->taken; }
  BodyByte operator*() const { return static_cast<BodyByte>(scan->body[scan->taken]); }
  CountingIterator& operator++() {
    scan->took(scan->body[scan->taken]);
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const CountingIterator& other) const { return offset() == other.offset(); }
};

class LoginReader : public nlohmann::json_sax<SecretJson> {
 public:
  explicit LoginReader(const BodyScan& scan) : scan_(scan) {}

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
    return value("string");  // its text may be the password: not repeated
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
  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& error) override {
    std::string message = error.what();
    if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    // The bytes read so far may be part of a password: the description and the
    // position are said, the bytes are not repeated.
    const std::string echo = "; last read: '" + last_token + "'";
    if (const auto at = message.find(echo); at != std::string::npos) message.erase(at, echo.size());
    if (scan_.fault && message.find(CUT_OFF) != std::string::npos) message = string_refusal(message);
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
                                    position(scan_.body, scan_.taken)};
    return false;
  }

  // What the reader says of a string cut off after its quote.
  static constexpr std::string_view CUT_OFF = "invalid string: missing closing quote";

  // The reader's refusal of a cut-off string, with the fault and the place the
  // whole string would have given.
  std::string string_refusal(const std::string& message) const {
    auto rest = message.substr(message.find(": syntax error"));
    rest.replace(rest.find(CUT_OFF), CUT_OFF.size(), scan_.fault->description);
    return "parse error " + reader_position(scan_.body, scan_.fault->at) + rest;
  }

  const BodyScan& scan_;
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
  BodyScan scan{body};
  LoginReader reader(scan);
  const CountingIterator first{&scan, false};
  const CountingIterator last{&scan, true};
  // The JSON reader proper, without the binary formats that sax_parse would
  // also instantiate for the wiping string type.
  auto adapter = nlohmann::detail::input_adapter(first, last);
  using Parser = nlohmann::detail::parser<SecretJson, decltype(adapter)>;
  // A short decoded string lives inside the reader itself: its storage is wiped
  // once the reader is gone.
  struct WipedParser {
    explicit WipedParser(decltype(adapter)&& input) : parser(new (storage) Parser(std::move(input), nullptr, true, false)) {}
    ~WipedParser() {
      std::destroy_at(parser);
      secure_wipe(storage, sizeof storage);
    }
    alignas(Parser) unsigned char storage[sizeof(Parser)];
    Parser* parser;
  } wiped(std::move(adapter));
  const bool parsed = wiped.parser->sax_parse(&reader, true);
  if (reader.refusal()) return std::unexpected(std::move(*reader.refusal()));
  if (!parsed || !reader.password()) {
    return std::unexpected(BodyRefusal{400, "Failed to parse the request body as JSON: unreadable body"});
  }
  return std::move(*reader.password());
}

}  // namespace corvala
