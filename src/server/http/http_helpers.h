#pragma once

// Reading request headers and building the answers that every handler gives.

#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/header_text.h"
#include "server/http/http_types.h"

namespace corvala {

// The value of the first header of that name, or none.
std::optional<std::string_view> first_header(const HttpFields& fields, boost::beast::http::field name);

// `status` with content-type "text/plain; charset=utf-8" and `text` as the body.
HttpResponse plain_text(unsigned status, std::string text);

// `status` with content-type "application/json" and the compact JSON body.
HttpResponse json_response(unsigned status, const nlohmann::json& body);

// An error answer: `status`, content-type application/json, body {"error":text}.
HttpResponse json_error(unsigned status, std::string_view text);

}  // namespace corvala
