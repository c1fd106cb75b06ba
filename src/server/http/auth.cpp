#include "server/http/auth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/evp.h>

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "common/secret_string.h"
#include "server/http/http_helpers.h"
#include "server/http/login_body.h"
#include "server/http/request_guard.h"

namespace corvala {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(HEX_DIGITS[bytes[i] >> 4]);
    text.push_back(HEX_DIGITS[bytes[i] & 0x0F]);
  }
  return text;
}

void forget_old_attempts(AuthState& auth, MonotonicInstant now) {
  const auto expired = [&](std::deque<MonotonicInstant>& queue) {
    while (!queue.empty() && now - queue.front() >= LOGIN_WINDOW) queue.pop_front();
  };
  expired(auth.login_attempts);
  for (auto it = auth.attempts_by_ip.begin(); it != auth.attempts_by_ip.end();) {
    expired(it->second);
    it = it->second.empty() ? auth.attempts_by_ip.erase(it) : std::next(it);
  }
}

// SHA-256 over the parts, joined with nothing between them.
Sha256Digest sha256_of(std::initializer_list<std::string_view> parts) {
  Sha256Digest digest{};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  for (const auto part : parts) ok = ok && EVP_DigestUpdate(context, part.data(), part.size()) == 1;
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
  EVP_MD_CTX_free(context);  // cleanses its state
  if (!ok) throw std::runtime_error("SHA-256 unavailable");
  return digest;
}

}  // namespace

std::expected<std::string, std::string> random_hex_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    OPENSSL_cleanse(bytes, sizeof bytes);
    return std::unexpected(std::string("系统随机数不可用"));
  }
  std::string token = to_hex(bytes, sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return token;
}

Sha256Digest salted_digest(std::string_view salt, std::string_view password) {
  return sha256_of({salt, password});
}

bool verify_password(const AuthState& auth, std::string_view candidate) {
  Sha256Digest computed = salted_digest(auth.salt, candidate);
  const bool same = CRYPTO_memcmp(computed.data(), auth.password_digest.data(), computed.size()) == 0;
  OPENSSL_cleanse(computed.data(), computed.size());
  return same;
}

bool is_same_origin(const HttpFields& headers) {
  return is_same_origin(first_header(headers, http::field::host), first_header(headers, http::field::origin));
}

std::expected<std::string, std::string> create_session(AuthState& auth, MonotonicInstant now) {
  std::erase_if(auth.sessions, [&](const auto& entry) { return entry.second <= now; });
  if (auth.sessions.size() >= MAX_SESSIONS) {
    return std::unexpected(std::string("登录会话过多，请退出旧会话或重启共享"));
  }
  auto token = random_hex_token();
  if (!token) return token;
  auth.sessions[*token] = now + SESSION_LIFETIME;
  return token;
}

std::optional<std::string> read_session_cookie(const HttpFields& headers) {
  std::vector<std::string_view> values;
  const auto [first, last] = headers.equal_range(http::field::cookie);
  for (auto field = first; field != last; ++field) values.emplace_back(field->value().data(), field->value().size());
  return read_session_cookie(values);
}

bool is_session_live(const AuthState& auth, std::string_view token, MonotonicInstant now) {
  const auto found = auth.sessions.find(std::string(token));
  return found != auth.sessions.end() && found->second > now;
}

bool is_session_valid(ServerState& state, std::string_view token) {
  if (state.dev_no_auth) return true;
  std::lock_guard lock(state.auth_mutex);
  return is_session_live(state.auth, token, state.now());
}

std::optional<std::string> authenticate_request(ServerState& state, const HttpFields& headers) {
  if (state.dev_no_auth) return std::string(DEV_IDENTITY_TEXT);
  auto token = read_session_cookie(headers);
  if (!token) return std::nullopt;
  std::lock_guard lock(state.auth_mutex);
  if (!is_session_live(state.auth, *token, state.now())) return std::nullopt;
  return token;
}

nlohmann::json host_identity(std::string_view instance_id, std::string_view token) {
  const auto digest = sha256_of({IDENTITY_LABEL, instance_id, token});
  return nlohmann::json{{"build", std::string(BUILD_LABEL)},
                        {"hostInstance", std::string(instance_id)},
                        {"sessionId", to_hex(digest.data(), digest.size())}};
}

LoginDecision decide_login(AuthState& auth, const asio::ip::address& peer, std::string_view password,
                           const std::optional<std::string>& old_token, MonotonicInstant now) {
  forget_old_attempts(auth, now);
  if (auth.login_attempts.size() >= LOGIN_LIMIT_TOTAL) return {LoginDecision::Kind::RateLimited, {}};
  auto& mine = auth.attempts_by_ip[peer];
  if (mine.size() >= LOGIN_LIMIT_PER_IP) return {LoginDecision::Kind::RateLimited, {}};
  mine.push_back(now);
  auth.login_attempts.push_back(now);
  if (!verify_password(auth, password)) return {LoginDecision::Kind::WrongPassword, {}};
  if (old_token) auth.sessions.erase(*old_token);
  auto token = create_session(auth, now);
  if (!token) return {LoginDecision::Kind::SessionRefused, std::move(token.error())};
  return {LoginDecision::Kind::Success, std::move(*token)};
}

namespace {

// The body reader's part of the login: the password, or its plain-text refusal.
asio::awaitable<std::expected<SecretString, HttpResponse>> read_login(RequestContext& context) {
  if (!is_json_content_type(first_header(context.request, http::field::content_type))) {
    co_return std::unexpected(plain_text(415, std::string(CONTENT_TYPE_REFUSAL)));
  }
  const auto outcome = co_await context.body.read(REQUEST_BODY_LIMIT);
  if (outcome.status == RequestBody::Status::TooLarge) {
    co_return std::unexpected(plain_text(413, std::string(BODY_TOO_LARGE_REFUSAL)));
  }
  if (outcome.status == RequestBody::Status::TimedOut) co_return std::unexpected(json_error(408, REQUEST_TIMEOUT_TEXT));
  if (outcome.status == RequestBody::Status::Failed) {
    auto refusal = body_read_refusal(outcome.error);
    co_return std::unexpected(plain_text(refusal.status, std::move(refusal.text)));
  }
  auto& body = context.request.body();
  auto decoded = decode_login(std::string_view(body.data(), body.size()));
  wipe_string(context.request.body());
  if (!decoded) co_return std::unexpected(plain_text(decoded.error().status, std::move(decoded.error().text)));
  co_return std::move(*decoded);
}

HttpResponse login_answer(LoginDecision decision) {
  switch (decision.kind) {
    case LoginDecision::Kind::RateLimited: {
      auto response = json_error(429, "尝试过于频繁，请 60 秒后重试");
      response.set(http::field::retry_after, "60");
      return response;
    }
    case LoginDecision::Kind::WrongPassword:
      return json_error(401, "访问密码不正确");
    case LoginDecision::Kind::SessionRefused:
      return json_error(429, decision.text);
    case LoginDecision::Kind::Success:
      break;
  }
  // One formatted text: g++ 12 misreads a chain of string additions as an
  // out-of-bounds copy (-Warray-bounds).
  const std::string cookie =
      fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800", SESSION_COOKIE, decision.text);
  if (!is_header_text(cookie)) return json_error(500, "无法创建会话");
  auto response = json_response(200, {{"ok", true}});
  response.set(http::field::set_cookie, cookie);
  return response;
}

}  // namespace

asio::awaitable<HttpReply> handle_login(RequestContext& context) {
  auto password = co_await read_login(context);
  if (!password) co_return HttpReply{std::move(password.error()), {}};
  if (!is_same_origin(context.request)) co_return HttpReply{json_error(403, "来源不匹配，请从当前地址登录"), {}};
  auto& state = *context.state;
  if (state.dev_no_auth) co_return HttpReply{json_response(200, {{"authRequired", false}, {"ok", true}}), {}};
  LoginDecision decision;
  {
    std::lock_guard lock(state.auth_mutex);
    decision = decide_login(state.auth, context.peer.address(), password->view(),
                            read_session_cookie(context.request), state.now());
  }
  password->wipe();
  co_return HttpReply{login_answer(std::move(decision)), {}};
}

asio::awaitable<HttpReply> handle_logout(RequestContext& context) {
  if (!is_same_origin(context.request)) co_return HttpReply{json_error(403, "来源不匹配"), {}};
  if (const auto token = read_session_cookie(context.request)) {
    std::lock_guard lock(context.state->auth_mutex);
    context.state->auth.sessions.erase(*token);
  }
  auto response = json_response(200, {{"ok", true}});
  response.set(http::field::set_cookie, "pebbleton_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  co_return HttpReply{std::move(response), {}};
}

asio::awaitable<HttpReply> handle_session(RequestContext& context) {
  auto& state = *context.state;
  const auto token = authenticate_request(state, context.request);
  if (!token) co_return HttpReply{json_error(401, LOGIN_FIRST_TEXT), {}};
  auto body = host_identity(state.instance_id, *token);
  body["ok"] = true;
  body["busy"] = state.browser_connected.load();
  co_return HttpReply{json_response(200, body), {}};
}

}  // namespace corvala
