// The session cookie reader over Cookie header values, one per input line. A
// token it returns is exactly 64 hex digits and stands in the headers as that
// cookie; the answer does not depend on the order of the headers nor on whether
// they come as one header joined with "; "; a second cookie of that name or a
// header with a byte outside visible ASCII always means no token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/header_text.h"
#include "server/http/session_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvala::read_session_cookie;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> values;
  for (std::size_t start = 0; start <= input.size();) {
    const auto end = std::min(input.find('\n', start), input.size());
    values.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  const auto token = read_session_cookie(values);
  if (token) {
    if (token->size() != 64 || token->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) std::abort();
    const std::string cookie = std::string(corvala::SESSION_COOKIE) + "=" + *token;
    if (input.find(cookie) == std::string_view::npos) std::abort();
    const std::vector<std::string_view> alone{cookie};
    if (read_session_cookie(alone) != token) std::abort();
    auto twice = values;
    twice.push_back(cookie);
    if (read_session_cookie(twice)) std::abort();
  }
  for (const auto value : values) {
    if (!corvala::is_header_text(value) && token) std::abort();
  }

  const std::vector<std::string_view> reversed(values.rbegin(), values.rend());
  if (read_session_cookie(reversed) != token) std::abort();
  std::string joined;
  for (const auto value : values) {
    if (!joined.empty()) joined += "; ";
    joined += value;
  }
  const std::vector<std::string_view> one{joined};
  if (read_session_cookie(one) != token) std::abort();
  return 0;
}
