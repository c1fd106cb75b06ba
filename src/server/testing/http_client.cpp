#include "server/testing/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace corvala::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string request_text(std::string_view method, std::string_view target, std::uint16_t port,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    if (name == "host") {
      has_host = true;
      if (value.empty()) continue;
    }
    text += name + ": " + value + "\r\n";
  }
  if (!has_host) text += "host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!body.empty()) text += "content-length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

TestConnection::TestConnection(std::uint16_t port, const char* local_address) : socket_(context_) {
  socket_.open(asio::ip::tcp::v4());
  if (local_address != nullptr) socket_.bind({asio::ip::make_address(local_address), 0});
  socket_.connect({asio::ip::make_address("127.0.0.1"), port});
}

void TestConnection::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

std::optional<Response> TestConnection::read_response(bool head_request) {
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  parser.skip(head_request);
  boost::system::error_code error;
  http::read(socket_, buffer, parser, error);
  if (error) return std::nullopt;
  return parser.release();
}

bool TestConnection::closed_by_server() {
  char byte = 0;
  boost::system::error_code error;
  const auto read = socket_.read_some(asio::buffer(&byte, 1), error);
  return read == 0 && (error == asio::error::eof || error == asio::error::connection_reset);
}

std::optional<Response> exchange(std::uint16_t port, std::string_view request, bool head_request) {
  TestConnection connection(port);
  connection.send(request);
  return connection.read_response(head_request);
}

}  // namespace corvala::testing
