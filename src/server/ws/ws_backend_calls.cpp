#include "server/ws/ws_backend_calls.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/strict_json.h"
#include "server/ws/ws_session.h"

namespace corvala {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr int JSON_DEPTH_LIMIT = 128;

}  // namespace

asio::awaitable<DesktopReply> call_backend(std::shared_ptr<DesktopBackend> backend,
                                           asio::any_io_executor blocking, const json& request) {
  // The task is a named local: g++ 12 destroys a temporary closure inside a
  // co_await expression twice.
  auto task = [backend = std::move(backend), text = compact_json(request)]() -> asio::awaitable<DesktopReply> {
    co_return backend->handle_request(text);
  };
  try {
    co_return co_await asio::co_spawn(blocking, std::move(task), asio::use_awaitable);
  } catch (...) {
    co_return std::unexpected(std::string(BACKEND_FAULT_TEXT));
  }
}

std::expected<json, std::string> read_backend_json(const std::vector<std::uint8_t>& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (hides_bytes_from_json_reader(text)) return std::unexpected(std::string(BACKEND_REPLY_INVALID_TEXT));
  bool too_deep = false;
  // `depth` counts the containers around the one being opened.
  json::parser_callback_t depth_guard = [&too_deep](int depth, json::parse_event_t event, json&) {
    bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth + 1 >= JSON_DEPTH_LIMIT) too_deep = true;
    return true;
  };
  json value = json::parse(bytes.begin(), bytes.end(), depth_guard, false);
  if (value.is_discarded() || too_deep) return std::unexpected(std::string(BACKEND_REPLY_INVALID_TEXT));
  if (value.is_object()) {
    auto error = value.find("error");
    if (error != value.end() && error->is_string()) return std::unexpected(error->get<std::string>());
  }
  return value;
}

asio::awaitable<std::expected<json, std::string>> call_backend_json(
    std::shared_ptr<DesktopBackend> backend, asio::any_io_executor blocking, const json& request) {
  DesktopReply reply = co_await call_backend(std::move(backend), std::move(blocking), request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_backend_json(*reply);
}

asio::awaitable<bool> send_json(WsSender& sender, const json& value) {
  co_return co_await sender.send_text(compact_json(value));
}

std::optional<double> elapsed_ms(std::optional<MonotonicInstant> earlier, MonotonicInstant later) {
  if (!earlier) return std::nullopt;
  auto span = later > *earlier ? later - *earlier : MonotonicInstant::duration::zero();
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - whole);
  double seconds = static_cast<double>(static_cast<std::uint64_t>(whole.count()));
  return (seconds + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

}  // namespace corvala
