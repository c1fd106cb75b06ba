#pragma once

#include <string_view>

// The browser client's seven files as compiled into the program, byte for byte
// (library corvala_web, generated from web/ at build time).
namespace corvala::web {

std::string_view index_html();
std::string_view app_js();
std::string_view style_css();
std::string_view media_metrics_js();
std::string_view rtc_metrics_js();
std::string_view diagnostic_log_js();
std::string_view diagnostic_log_css();

}  // namespace corvala::web
