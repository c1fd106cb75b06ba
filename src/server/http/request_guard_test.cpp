#include "server/http/request_guard.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

namespace corvala {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::make_address;

TEST(RequestGuard, HostHeaderTable) {
  struct Case {
    const char* host;
    bool lan;
    bool ok;
  };
  const Case cases[] = {
      {"localhost:8787", false, true},
      {"LOCALHOST:8787", false, true},
      {"127.0.0.1:8787", false, true},
      {"127.0.0.1:08787", false, true},
      {"127.255.3.4:8787", false, true},
      {"[::1]:8787", false, true},
      {"[::1%3]:8787", false, true},
      {"[0:0:0:0:0:0:0:1]:8787", false, true},
      {"localhost", false, false},
      {"localhost:08787", false, false},
      {"localhost.:8787", false, false},
      {"127.0.0.1", false, false},
      {"127.000.0.1:8787", false, false},
      {"127.0.0.01:8787", false, false},
      {"127.0.0.256:8787", false, false},
      {"127.0.0:8787", false, false},
      {"127.0.0.1:8788", false, false},
      {"127.0.0.1:65536", false, false},
      {"127.0.0.1:", false, false},
      {"127.0.0.1:+8787", false, false},
      {" 127.0.0.1:8787", false, false},
      {"[::1%]:8787", false, false},
      {"[::1%eth0]:8787", false, false},
      {"[::1%4294967296]:8787", false, false},
      {"[::1]", false, false},
      {"::1:8787", false, false},
      {"[::ffff:127.0.0.1]:8787", false, false},
      {"[::ffff:127.0.0.1]:8787", true, false},
      {"example.com:8787", false, false},
      {"192.168.1.20:8787", false, false},
      {"192.168.1.20:8787", true, true},
      {"10.1.2.3:8787", true, true},
      {"8.8.8.8:8787", true, false},
      {"[fe80::1%12]:8787", false, false},
      {"[fe80::1%12]:8787", true, true},
      {"[fd00::5]:8787", true, true},
      {"[2001:db8::1]:8787", true, false},
      {"[fe80::192.168.0.1]:8787", true, true},
      {"[fe80::192.168.00.1]:8787", true, false},
      {"localhost:8787\x80", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_ok(std::string_view(c.host), 8787, c.lan), c.ok) << c.host << " lan=" << c.lan;
  }
  EXPECT_FALSE(host_ok(std::nullopt, 8787, true));
  EXPECT_FALSE(host_ok("localhost", 80, false)) << "no port means refused even on 80";
  EXPECT_TRUE(host_ok("localhost:0", 0, false));
}

TEST(RequestGuard, PeerAndLanAddresses) {
  struct Case {
    const char* address;
    bool lan_range;
    bool peer_without_lan;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},     {"127.0.0.5", true, true},       {"10.1.2.3", true, false},
      {"172.16.0.1", true, false},   {"172.31.255.255", true, false}, {"172.32.0.1", false, false},
      {"172.15.0.1", false, false},  {"192.168.0.1", true, false},    {"192.169.0.1", false, false},
      {"169.254.1.1", true, false},  {"100.64.0.1", true, false},     {"100.127.255.255", true, false},
      {"100.128.0.1", false, false}, {"8.8.8.8", false, false},       {"0.0.0.0", false, false},
      {"::1", true, true},           {"fc00::1", true, false},        {"fdff::1", true, false},
      {"fe80::1", true, false},      {"febf::1", true, false},        {"fec0::1", false, false},
      {"2001:db8::1", false, false}, {"::ffff:127.0.0.1", false, false}, {"::", false, false},
  };
  for (const auto& c : cases) {
    const auto address = make_address(c.address);
    EXPECT_EQ(is_lan_address(address), c.lan_range) << c.address;
    EXPECT_EQ(peer_ok(address, false), c.peer_without_lan) << c.address;
    EXPECT_EQ(peer_ok(address, true), c.lan_range) << c.address;
  }
}

TEST(RequestGuard, JsonErrorBody) {
  const auto response = json_error(404, "未找到");
  EXPECT_EQ(response.result_int(), 404u);
  EXPECT_EQ(response[http::field::content_type], "application/json");
  EXPECT_EQ(response.body(), "{\"error\":\"未找到\"}");
  EXPECT_EQ(json_error(400, "a\"b\\c\n").body(), R"({"error":"a\"b\\c\n"})");
}

TEST(RequestGuard, HeadersReplaceEarlierValues) {
  HttpResponse response;
  response.insert(http::field::cache_control, "max-age=60");
  response.insert(http::field::cache_control, "public");
  stamp_security_headers(response);
  const auto [first, last] = response.equal_range(http::field::cache_control);
  ASSERT_NE(first, last);
  EXPECT_EQ(first->value(), "no-store");
  EXPECT_EQ(std::next(first), last);
  EXPECT_EQ(response["x-frame-options"], "DENY");
}

TEST(RequestGuard, PolicyAdmitsOnlyTheFlagScriptByHash) {
  // Hash of "window.__CORVALA_NO_JPEG_FALLBACK__=true;", worked out with openssl.
  EXPECT_EQ(content_security_policy(),
            "default-src 'none'; script-src 'self' 'sha256-i7GSa6a9eOYQBmwM9npjpkWP0B3k3reuM7E7Y+weNmw='; "
            "style-src 'self'; img-src 'self' blob:; media-src 'self' blob:; connect-src 'self'; font-src 'self'; "
            "base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  EXPECT_EQ(content_security_policy().find("unsafe-inline"), std::string::npos);
}

}  // namespace
}  // namespace corvala
