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
  co_return HttpReply{json_error(408, REQUEST_TIMEOUT_TEXT), {}};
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
