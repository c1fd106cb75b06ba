#pragma once

// What a route handler receives and answers.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/secret_string.h"

namespace corvala {

struct ServerState;
class ServerRuntime;

using HttpFields = boost::beast::http::fields;
// The request body may hold a password: every buffer it grows through is wiped.
using RequestBodyType = boost::beast::http::basic_string_body<char, std::char_traits<char>, WipingAllocator<char>>;
using HttpRequest = boost::beast::http::request<RequestBodyType>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Takes a connection over after a WebSocket upgrade was accepted: the socket,
// the upgrade request, the 101 answer as it left the request guard (its
// headers are to be set on the handshake answer the WebSocket layer writes),
// and the bytes already read past the request (frames sent without waiting
// for the 101).
using WsTakeOver = std::function<void(boost::asio::ip::tcp::socket socket, HttpRequest request,
                                      HttpResponse answer, std::string buffered)>;

// A handler's answer; `take_over` is set only by an accepted WebSocket upgrade.
struct HttpReply {
  HttpResponse response;
  WsTakeOver take_over;
};

// The body of the request being handled, read only when a handler asks for it.
class RequestBody {
 public:
  enum class Status { Complete, TooLarge, TimedOut, Failed };
  struct Outcome {
    Status status = Status::Complete;
    std::string error;  // the reader's description when Failed
  };
  virtual ~RequestBody() = default;
  // Reads the whole body into the request, refusing more than `limit` bytes;
  // gives up at the request's deadline.
  virtual boost::asio::awaitable<Outcome> read(std::size_t limit) = 0;
};

// Everything a handler is given.
struct RequestContext {
  std::shared_ptr<ServerState> state;
  boost::asio::ip::tcp::endpoint peer;  // the connection's peer address
  HttpRequest& request;                 // head; the body once read
  RequestBody& body;
  ServerRuntime& runtime;  // worker executor and blocking pool
};

}  // namespace corvala
