#pragma once

// A small blocking HTTP/1.1 client for tests: raw request bytes in, one parsed
// response out, over a real loopback socket.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvala::testing {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A request as text: method, target, then headers. Host defaults to
// 127.0.0.1:port unless a "host" header is given (an empty value leaves it out).
std::string request_text(std::string_view method, std::string_view target, std::uint16_t port,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string_view body = {});

class TestConnection {
 public:
  explicit TestConnection(std::uint16_t port, const char* local_address = nullptr);
  void send(std::string_view bytes);
  // One response; none when the server closed the connection instead.
  std::optional<Response> read_response(bool head_request = false);
  // True when the server has closed the connection (reads end of stream).
  bool closed_by_server();

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
};

// One request on a fresh connection.
std::optional<Response> exchange(std::uint16_t port, std::string_view request, bool head_request = false);

}  // namespace corvala::testing
