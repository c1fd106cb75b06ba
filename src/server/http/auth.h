#pragma once

// Password login, rate limits, sessions and the host identity.

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "server/http/http_types.h"
#include "server/http/server_state.h"
#include "server/http/session_headers.h"

namespace corvala {

inline constexpr std::chrono::seconds LOGIN_WINDOW{60};
inline constexpr std::size_t LOGIN_LIMIT_TOTAL = 30;
inline constexpr std::size_t LOGIN_LIMIT_PER_IP = 5;
inline constexpr std::size_t MAX_SESSIONS = 16;
inline constexpr std::chrono::seconds SESSION_LIFETIME{28800};
// The answer to a request that needs a live login and has none.
inline constexpr std::string_view LOGIN_FIRST_TEXT = "请先登录";
// Hashed in front of the instance id and the token of a sessionId (28 bytes).
inline constexpr std::string_view IDENTITY_LABEL = "corvala host session label 1";

using Sha256Digest = std::array<unsigned char, 32>;

// 64 lowercase hex digits from 32 random bytes, or "系统随机数不可用".
std::expected<std::string, std::string> random_hex_token();

// SHA-256 over the salt's ASCII bytes immediately followed by the password bytes.
Sha256Digest salted_digest(std::string_view salt, std::string_view password);

// Compares the candidate's digest with the stored one over all 32 bytes.
bool verify_password(const AuthState& auth, std::string_view candidate);

// The same-origin check on the request's first Host and Origin headers.
bool is_same_origin(const HttpFields& headers);

// Sweeps expired sessions and adds a new one, or refuses when 16 remain.
std::expected<std::string, std::string> create_session(AuthState& auth, MonotonicInstant now);

// The session cookie reader over every Cookie header of the request.
std::optional<std::string> read_session_cookie(const HttpFields& headers);

bool is_session_live(const AuthState& auth, std::string_view token, MonotonicInstant now);
// Locks auth itself; true at once in the development mode.
bool is_session_valid(ServerState& state, std::string_view token);
// The request's live session token (DEV_IDENTITY_TEXT in the development mode).
std::optional<std::string> authenticate_request(ServerState& state, const HttpFields& headers);

// {"build","hostInstance","sessionId"} for this instance and session token.
nlohmann::json host_identity(std::string_view instance_id, std::string_view token);

// How one login attempt ends inside the auth lock.
struct LoginDecision {
  enum class Kind { RateLimited, WrongPassword, SessionRefused, Success };
  Kind kind = Kind::WrongPassword;
  std::string text;  // the session error text, or the new token
};

// Forgets old attempts, applies the limits, records the attempt, checks the
// password and on success replaces `old_token` by a new session.
LoginDecision decide_login(AuthState& auth, const boost::asio::ip::address& peer, std::string_view password,
                           const std::optional<std::string>& old_token, MonotonicInstant now);

boost::asio::awaitable<HttpReply> handle_login(RequestContext& context);
boost::asio::awaitable<HttpReply> handle_logout(RequestContext& context);
boost::asio::awaitable<HttpReply> handle_session(RequestContext& context);

}  // namespace corvala
