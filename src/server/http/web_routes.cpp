#include "server/http/web_routes.h"

#include <boost/beast/http/field.hpp>

#include "server/http/web_assets.h"

namespace corvala {
namespace http = boost::beast::http;
namespace {

constexpr std::string_view HTML = "text/html; charset=utf-8";
constexpr std::string_view JAVASCRIPT = "text/javascript; charset=utf-8";
constexpr std::string_view CSS = "text/css; charset=utf-8";

HttpResponse text_response(std::string_view content_type, std::string body) {
  HttpResponse response(http::status::ok, 11);
  response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  return response;
}

}  // namespace

std::string index_page_body() {
  std::string page(web::index_html());
  const auto head = page.find("<head>");
  if (head != std::string::npos) page.replace(head, 6, NO_JPEG_FALLBACK_SCRIPT);
  return page;
}

HttpResponse serve_index_page() { return text_response(HTML, index_page_body()); }
HttpResponse serve_app_js() { return text_response(JAVASCRIPT, std::string(web::app_js())); }
HttpResponse serve_style_css() { return text_response(CSS, std::string(web::style_css())); }
HttpResponse serve_media_metrics_js() { return text_response(JAVASCRIPT, std::string(web::media_metrics_js())); }
HttpResponse serve_rtc_metrics_js() { return text_response(JAVASCRIPT, std::string(web::rtc_metrics_js())); }
HttpResponse serve_diagnostic_log_js() {
  return text_response(JAVASCRIPT, std::string(web::diagnostic_log_js()));
}
HttpResponse serve_diagnostic_log_css() { return text_response(CSS, std::string(web::diagnostic_log_css())); }

}  // namespace corvala
