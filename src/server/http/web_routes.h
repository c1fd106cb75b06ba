#pragma once

// The browser client's seven routes.

#include <string>
#include <string_view>

#include "server/http/http_types.h"

namespace corvala {

// Put in place of the first "<head>" of the index page on every request.
inline constexpr std::string_view NO_JPEG_FALLBACK_SCRIPT =
    "<head>\n  <script>window.__CORVALA_NO_JPEG_FALLBACK__=true;</script>";
// The inline script's own text, as the content security policy hashes it.
inline constexpr std::string_view NO_JPEG_FALLBACK_SCRIPT_TEXT = "window.__CORVALA_NO_JPEG_FALLBACK__=true;";

// The compiled-in index page with the flag script inserted.
std::string index_page_body();

HttpResponse serve_index_page();
HttpResponse serve_app_js();
HttpResponse serve_style_css();
HttpResponse serve_media_metrics_js();
HttpResponse serve_rtc_metrics_js();
HttpResponse serve_diagnostic_log_js();
HttpResponse serve_diagnostic_log_css();

}  // namespace corvala
