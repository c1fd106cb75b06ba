#include "server/http/http_helpers.h"

#include "protocol/compact_json.h"

namespace corvala {

namespace http = boost::beast::http;

std::optional<std::string_view> first_header(const HttpFields& fields, http::field name) {
  const auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

HttpResponse plain_text(unsigned status, std::string text) {
  HttpResponse response(static_cast<http::status>(status), 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(text);
  return response;
}

HttpResponse json_response(unsigned status, const nlohmann::json& body) {
  HttpResponse response(static_cast<http::status>(status), 11);
  response.set(http::field::content_type, "application/json");
  response.body() = compact_json(body);
  return response;
}

HttpResponse json_error(unsigned status, std::string_view text) {
  return json_response(status, {{"error", std::string(text)}});
}

}  // namespace corvala
