#pragma once

// The session's four primitives: desktop requests on the blocking pool, raw or
// JSON replies, JSON sends within the send limit, and millisecond spans.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/desktop_backend.h"
#include "platform/clock.h"
#include "protocol/compact_json.h"

namespace corvala {

class WsSender;

// A desktop call that ended abnormally, and a reply that is no JSON value.
inline constexpr std::string_view BACKEND_FAULT_TEXT = "桌面后台异常";
inline constexpr std::string_view BACKEND_REPLY_INVALID_TEXT = "桌面后台响应无效";

// One request on the blocking pool; the reply bytes or the error text
// (BACKEND_FAULT_TEXT when handle_request ended abnormally).
boost::asio::awaitable<DesktopReply> call_backend(std::shared_ptr<DesktopBackend> backend,
                                                  boost::asio::any_io_executor blocking,
                                                  const nlohmann::json& request);

// As call_backend, the reply read as exactly one JSON value; an object whose
// "error" member is a string turns into that error text.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> call_backend_json(
    std::shared_ptr<DesktopBackend> backend, boost::asio::any_io_executor blocking,
    const nlohmann::json& request);

// Reads a reply as exactly one JSON value (white space around it allowed,
// nesting below 128 levels); "error" members as above.
std::expected<nlohmann::json, std::string> read_backend_json(const std::vector<std::uint8_t>& bytes);

boost::asio::awaitable<bool> send_json(WsSender& sender, const nlohmann::json& value);

// Milliseconds from `earlier` to `later` (zero when later lies before); none without `earlier`.
std::optional<double> elapsed_ms(std::optional<MonotonicInstant> earlier, MonotonicInstant later);

}  // namespace corvala
