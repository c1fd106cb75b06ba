#include "server/http/request_guard.h"

#include <openssl/evp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <string>
#include <variant>

#include "server/http/server_state.h"
#include "server/http/web_routes.h"

namespace corvala {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

std::string sha256_base64(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_Digest(text.data(), text.size(), digest, &digest_length, EVP_sha256(), nullptr);
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_length));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

}  // namespace

const std::string& content_security_policy() {
  // The index page carries one inline script; its hash lets exactly that script
  // run while every other inline script stays forbidden.
  static const std::string policy =
      "default-src 'none'; script-src 'self' 'sha256-" + sha256_base64(NO_JPEG_FALLBACK_SCRIPT_TEXT) +
      "'; style-src 'self'; img-src 'self' blob:; media-src 'self' blob:; connect-src 'self'; "
      "font-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
  return policy;
}

const std::array<std::pair<std::string_view, std::string_view>, 6>& security_headers() {
  static const std::array<std::pair<std::string_view, std::string_view>, 6> headers = {{
      {"cache-control", "no-store"},
      {"x-content-type-options", "nosniff"},
      {"x-frame-options", "DENY"},
      {"referrer-policy", "no-referrer"},
      {"permissions-policy", "camera=(), microphone=(), geolocation=()"},
      {"content-security-policy", content_security_policy()},
  }};
  return headers;
}

void stamp_security_headers(HttpResponse& response) {
  for (const auto& [name, value] : security_headers()) response.set(name, value);
}

bool is_lan_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xC0) == 64);
  }
  const auto v6 = address.to_v6();
  const auto b = v6.to_bytes();
  return v6.is_loopback() || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One or more digits whose value fits `max`; leading zeros allowed.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// a.b.c.d with octets of one to three digits, no leading zero but a lone 0.
std::optional<asio::ip::address_v4> strict_ipv4(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  for (int i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    const bool last = i == 3;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto octet = text.substr(0, last ? text.size() : dot);
    if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return std::nullopt;
    const auto value = decimal(octet, 255);
    if (!value) return std::nullopt;
    bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(*value);
    if (!last) text.remove_prefix(dot + 1);
  }
  return asio::ip::address_v4(bytes);
}

bool address_allowed(const asio::ip::address& address, bool lan) {
  const bool loopback = address.is_v4() ? address.to_v4().to_bytes()[0] == 127 : address.to_v6().is_loopback();
  return loopback || (lan && is_lan_address(address));
}

// "[address%zone]:port" with the zone optional and numeric.
bool ipv6_host_ok(std::string_view value, std::uint16_t port, bool lan) {
  const auto close = value.find(']');
  if (close == std::string_view::npos || value.substr(close + 1, 1) != ":") return false;
  const auto given_port = decimal(value.substr(close + 2), 65535);
  if (!given_port || *given_port != port) return false;
  auto inside = value.substr(1, close - 1);
  if (const auto percent = inside.find('%'); percent != std::string_view::npos) {
    if (!decimal(inside.substr(percent + 1), 0xFFFFFFFFu)) return false;
    inside = inside.substr(0, percent);
  }
  if (inside.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
  boost::system::error_code error;
  const auto address = asio::ip::make_address_v6(std::string(inside), error);
  if (error) return false;
  // The dotted tail of a mixed form follows the strict octet rule as well.
  if (const auto dot = inside.find('.'); dot != std::string_view::npos) {
    if (!strict_ipv4(inside.substr(inside.rfind(':') + 1))) return false;
  }
  return address_allowed(asio::ip::address(address), lan);
}

}  // namespace

bool host_ok(std::optional<std::string_view> host, std::uint16_t port, bool lan) {
  if (!host || !is_header_text(*host)) return false;
  const std::string_view value = *host;
  const std::string localhost = "localhost:" + std::to_string(port);
  if (ascii_lower(value) == localhost) return true;
  if (value.starts_with('[')) return ipv6_host_ok(value, port, lan);
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  const auto address = strict_ipv4(value.substr(0, colon));
  const auto given_port = decimal(value.substr(colon + 1), 65535);
  if (!address || !given_port || *given_port != port) return false;
  return address_allowed(asio::ip::address(*address), lan);
}

bool peer_ok(const asio::ip::address& peer, bool lan) { return address_allowed(peer, lan); }

namespace {

// The guard's refusals, or none when the request may go on.
std::optional<HttpResponse> refusal(const RequestContext& context) {
  const auto& state = *context.state;
  const bool allowed = host_ok(first_header(context.request, http::field::host), state.port, state.lan) &&
                       peer_ok(context.peer.address(), state.lan);
  if (!allowed) return json_error(403, "仅允许使用 App 中显示的本机或内网地址");
  if (first_header(context.request, http::field::sec_fetch_site) == "cross-site") return json_error(403, "拒绝跨站请求");
  return std::nullopt;
}

asio::awaitable<HttpReply> run_with_deadline(RequestContext& context, const RouteHandler& next) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(context.state->request_timeout);
  auto outcome = co_await (next(context) || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return HttpReply{json_error(408, "请求超时"), {}};
}

}  // namespace

asio::awaitable<HttpReply> security_middleware(RequestContext& context, const RouteHandler& next) {
  HttpReply reply;
  if (auto permit = context.state->request_slots.try_acquire()) {
    if (auto refused = refusal(context)) {
      reply.response = std::move(*refused);
    } else {
      reply = co_await run_with_deadline(context, next);
    }
  } else {
    reply.response = json_error(503, "请求过多");
  }
  stamp_security_headers(reply.response);
  co_return reply;
}

}  // namespace corvala
