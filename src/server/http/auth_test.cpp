#include "server/http/auth.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <set>

namespace corvala {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::make_address;
using std::chrono::seconds;
using Kind = LoginDecision::Kind;

const MonotonicInstant T0{std::chrono::hours(1000)};
const std::string HEX64(64, 'a');

std::string hex(const Sha256Digest& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (auto byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

AuthState auth_with_password(std::string_view password) {
  AuthState auth;
  auth.salt = *random_hex_token();
  auth.password_digest = salted_digest(auth.salt, password);
  return auth;
}

TEST(Auth, SaltedDigestIsSha256OfSaltThenPassword) {
  // SHA-256("abc") from FIPS 180-2.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(hex(salted_digest("ab", "c")), abc);
  EXPECT_EQ(hex(salted_digest("", "abc")), abc);
  EXPECT_NE(salted_digest("salt", "password"), salted_digest("password", "salt"));
}

TEST(Auth, RandomTokensAre64LowercaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto token = random_hex_token();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Auth, VerifyPassword) {
  const auto auth = auth_with_password("correct horse battery");
  EXPECT_TRUE(verify_password(auth, "correct horse battery"));
  EXPECT_FALSE(verify_password(auth, "correct horse batterY"));
  EXPECT_FALSE(verify_password(auth, ""));
}

TEST(Auth, SameOriginTable) {
  struct Case {
    const char* host;
    const char* origin;
    bool same;
  };
  const Case cases[] = {
      {"127.0.0.1:8787", "http://127.0.0.1:8787", true},
      {"localhost:8787", "http://LOCALHOST:8787", false},
      {"127.0.0.1:8787", "http://127.0.0.1:8787/", false},
      {"127.0.0.1:8787", "https://127.0.0.1:8787", false},
      {"127.0.0.1:8787", "null", false},
      {"127.0.0.1:8787", nullptr, false},
      {nullptr, "http://127.0.0.1:8787", false},
      {"h\x80:1", "http://h\x80:1", false},
  };
  for (const auto& c : cases) {
    HttpFields headers;
    if (c.host) headers.insert(http::field::host, c.host);
    if (c.origin) headers.insert(http::field::origin, c.origin);
    EXPECT_EQ(is_same_origin(headers), c.same) << (c.host ? c.host : "-") << " / " << (c.origin ? c.origin : "-");
  }
}

TEST(Auth, SessionCookieReader) {
  struct Case {
    std::vector<std::string> cookie_headers;
    std::optional<std::string> token;
  };
  const std::string upper(64, 'A');
  const Case cases[] = {
      {{"theme=dark; pebbleton_session=" + HEX64}, HEX64},
      {{"pebbleton_session=" + HEX64 + ";"}, HEX64},
      {{"\tpebbleton_session=" + HEX64 + " \t; other=1"}, HEX64},
      {{"other=1", "pebbleton_session=" + HEX64}, HEX64},
      {{"pebbleton_session=" + upper}, upper},
      {{"theme=dark"}, std::nullopt},
      {{}, std::nullopt},
      {{"pebbleton_session=" + HEX64.substr(1)}, std::nullopt},
      {{"pebbleton_session=" + HEX64 + "a"}, std::nullopt},
      {{"pebbleton_session=" + HEX64.substr(1) + "g"}, std::nullopt},
      {{"pebbleton_session =" + HEX64}, std::nullopt},
      {{"pebbleton_session=" + HEX64 + "; pebbleton_session=" + HEX64}, std::nullopt},
      {{"pebbleton_session=" + HEX64, "pebbleton_session=" + HEX64}, std::nullopt},
      {{"pebbleton_session=" + HEX64, "x=\x80"}, std::nullopt},
      {{"x=\x80", "pebbleton_session=" + HEX64}, std::nullopt},
      {{"PEBBLETON_SESSION=" + HEX64}, std::nullopt},
  };
  for (const auto& c : cases) {
    HttpFields headers;
    for (const auto& value : c.cookie_headers) headers.insert(http::field::cookie, value);
    EXPECT_EQ(read_session_cookie(headers), c.token)
        << (c.cookie_headers.empty() ? std::string("(none)") : c.cookie_headers.front());
  }
}

TEST(Auth, SessionsLiveEightHoursAndAreCappedAtSixteen) {
  AuthState auth;
  const auto first = create_session(auth, T0);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(is_session_live(auth, *first, T0 + SESSION_LIFETIME - seconds(1)));
  EXPECT_FALSE(is_session_live(auth, *first, T0 + SESSION_LIFETIME));
  for (int i = 1; i < 16; ++i) ASSERT_TRUE(create_session(auth, T0 + seconds(i)).has_value());
  const auto refused = create_session(auth, T0 + seconds(20));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "登录会话过多，请退出旧会话或重启共享");
  EXPECT_EQ(auth.sessions.size(), 16u);
  // Once the first has expired, the sweep removes it and makes room.
  const auto later = create_session(auth, T0 + SESSION_LIFETIME);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(auth.sessions.count(*first), 0u);
  EXPECT_EQ(auth.sessions.size(), 16u);
}

TEST(Auth, HostIdentityIsStablePerInstanceAndToken) {
  const auto a = host_identity(HEX64, "token-one");
  EXPECT_EQ(a.dump(), host_identity(HEX64, "token-one").dump());
  EXPECT_NE(a["sessionId"], host_identity(HEX64, "token-two")["sessionId"]);
  EXPECT_NE(a["sessionId"], host_identity(std::string(64, 'b'), "token-one")["sessionId"]);
  EXPECT_EQ(a["build"], std::string(BUILD_LABEL));
  EXPECT_EQ(a["hostInstance"], HEX64);
  EXPECT_EQ(a["sessionId"].get<std::string>().size(), 64u);
  EXPECT_EQ(a.dump().find("{\"build\":"), 0u) << "members in ascending key order";
  EXPECT_EQ(IDENTITY_LABEL.size(), 28u);
  EXPECT_EQ(DEV_IDENTITY_TEXT.size(), 26u);
  EXPECT_EQ(BUILD_LABEL.size(), 92u);
}

class LoginLimits : public ::testing::Test {
 protected:
  LoginDecision attempt(const char* peer, std::string_view password, MonotonicInstant at,
                        std::optional<std::string> old_token = std::nullopt) {
    return decide_login(auth, make_address(peer), password, old_token, at);
  }
  AuthState auth = auth_with_password("the right password");
};

TEST_F(LoginLimits, FivePerAddressThenBlockedUntilTheOldestIsAMinuteOld) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("10.0.0.1", "wrong", T0 + seconds(i)).kind, Kind::WrongPassword);
  EXPECT_EQ(attempt("10.0.0.1", "the right password", T0 + seconds(10)).kind, Kind::RateLimited);
  // Refused attempts are not recorded, so they do not move readmission.
  EXPECT_EQ(attempt("10.0.0.1", "wrong", T0 + seconds(59)).kind, Kind::RateLimited);
  EXPECT_EQ(attempt("10.0.0.2", "wrong", T0 + seconds(59)).kind, Kind::WrongPassword) << "other addresses go on";
  EXPECT_EQ(attempt("10.0.0.1", "the right password", T0 + seconds(60)).kind, Kind::Success);
  EXPECT_EQ(attempt("10.0.0.1", "wrong", T0 + seconds(60)).kind, Kind::RateLimited) << "the success counted";
}

TEST_F(LoginLimits, SuccessfulLoginsCountToo) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("10.0.0.1", "the right password", T0).kind, Kind::Success);
  EXPECT_EQ(attempt("10.0.0.1", "the right password", T0).kind, Kind::RateLimited);
}

TEST_F(LoginLimits, ThirtyInAllBlockEveryAddress) {
  for (int i = 0; i < 30; ++i) {
    const auto peer = "10.0.1." + std::to_string(i);
    EXPECT_EQ(attempt(peer.c_str(), "wrong", T0 + seconds(i)).kind, Kind::WrongPassword);
  }
  EXPECT_EQ(attempt("10.0.2.1", "the right password", T0 + seconds(59)).kind, Kind::RateLimited);
  EXPECT_EQ(attempt("10.0.2.1", "the right password", T0 + seconds(60)).kind, Kind::Success);
  EXPECT_LE(auth.attempts_by_ip.size(), 30u);
}

TEST_F(LoginLimits, ALoginWithItsOwnCookieReplacesItsSession) {
  const auto first = attempt("10.0.0.1", "the right password", T0);
  ASSERT_EQ(first.kind, Kind::Success);
  const auto second = attempt("10.0.0.1", "the right password", T0, first.text);
  ASSERT_EQ(second.kind, Kind::Success);
  EXPECT_EQ(auth.sessions.size(), 1u);
  EXPECT_EQ(auth.sessions.count(second.text), 1u);
}

TEST_F(LoginLimits, SixteenLiveSessionsRefuseTheNextLoginButCountIt) {
  for (int i = 0; i < 16; ++i) {
    const auto peer = "10.0.3." + std::to_string(i);
    ASSERT_EQ(attempt(peer.c_str(), "the right password", T0).kind, Kind::Success);
  }
  const auto refused = attempt("10.0.4.1", "the right password", T0);
  EXPECT_EQ(refused.kind, Kind::SessionRefused);
  EXPECT_EQ(refused.text, "登录会话过多，请退出旧会话或重启共享");
  EXPECT_EQ(auth.login_attempts.size(), 17u);
}

}  // namespace
}  // namespace corvala
