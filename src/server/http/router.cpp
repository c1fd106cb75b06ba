#include "server/http/router.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <array>
#include <string>

#include "common/command_line.h"
#include "server/http/auth.h"
#include "server/http/http_helpers.h"
#include "server/http/request_guard.h"
#include "server/http/server_state.h"
#include "server/http/web_routes.h"

namespace corvala {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string_view request_path(std::string_view target) { return target.substr(0, target.find('?')); }

HttpResponse not_found() { return json_error(404, "未找到"); }

std::optional<HttpResponse> check_websocket_upgrade(const HttpRequest& request) {
  if (request.method() != http::verb::get) return plain_text(405, "Request method must be `GET`");
  const auto connection = first_header(request, http::field::connection);
  if (!connection || !is_valid_utf8(*connection) || ascii_lower(*connection).find("upgrade") == std::string::npos) {
    return plain_text(400, "Connection header did not include 'upgrade'");
  }
  const auto upgrade = first_header(request, http::field::upgrade);
  if (!upgrade || ascii_lower(*upgrade) != "websocket") {
    return plain_text(400, "`Upgrade` header did not include 'websocket'");
  }
  if (!first_header(request, http::field::sec_websocket_key)) {
    return plain_text(400, "`Sec-WebSocket-Key` header missing");
  }
  if (first_header(request, http::field::sec_websocket_version) != "13") {
    return plain_text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  // Only an HTTP/1.1 connection can be handed over to a WebSocket.
  if (request.version() != 11) {
    return plain_text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

namespace {

asio::awaitable<HttpReply> static_route(HttpResponse (*serve)()) { co_return HttpReply{serve(), {}}; }

// GET "/ws": the HTTP layer's upgrade checks, then the WebSocket handler.
asio::awaitable<HttpReply> websocket_route(RequestContext& context) {
  if (auto refusal = check_websocket_upgrade(context.request)) co_return HttpReply{std::move(*refusal), {}};
  const UpgradeHandler upgrade = context.state->upgrade_handler;
  if (!upgrade) co_return HttpReply{not_found(), {}};
  co_return co_await upgrade(context);
}

struct Route {
  std::string_view path;
  bool post;  // POST route; otherwise GET (and HEAD)
  asio::awaitable<HttpReply> (*handler)(RequestContext&);
};

template <HttpResponse (*Serve)()>
asio::awaitable<HttpReply> serve_static(RequestContext&) {
  return static_route(Serve);
}

constexpr std::array<Route, 11> ROUTES = {{
    {"/", false, serve_static<serve_index_page>},
    {"/app.js", false, serve_static<serve_app_js>},
    {"/style.css", false, serve_static<serve_style_css>},
    {"/media-metrics.js", false, serve_static<serve_media_metrics_js>},
    {"/rtc-metrics.js", false, serve_static<serve_rtc_metrics_js>},
    {"/diagnostic-log.js", false, serve_static<serve_diagnostic_log_js>},
    {"/diagnostic-log.css", false, serve_static<serve_diagnostic_log_css>},
    {"/api/login", true, handle_login},
    {"/api/logout", true, handle_logout},
    {"/api/session", false, handle_session},
    {"/ws", false, websocket_route},
}};

HttpResponse method_not_allowed(bool post) {
  HttpResponse response(http::status::method_not_allowed, 11);
  response.set(http::field::allow, post ? "POST" : "GET,HEAD");
  return response;
}

}  // namespace

asio::awaitable<HttpReply> route_request(RequestContext& context) {
  const auto target = context.request.target();
  const auto path = request_path(std::string_view(target.data(), target.size()));
  for (const auto& route : ROUTES) {
    if (route.path != path) continue;
    const auto method = context.request.method();
    const bool allowed = route.post ? method == http::verb::post
                                    : (method == http::verb::get || method == http::verb::head);
    if (!allowed) co_return HttpReply{method_not_allowed(route.post), {}};
    co_return co_await route.handler(context);
  }
  co_return HttpReply{not_found(), {}};
}

asio::awaitable<HttpReply> handle_http_request(RequestContext& context) {
  static const RouteHandler routes = [](RequestContext& c) { return route_request(c); };
  return security_middleware(context, routes);
}

}  // namespace corvala
