#include "server/http/login_body.h"

#include "common/freed_block_watch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace corvala {
namespace {

TEST(LoginBody, ContentTypes) {
  struct Case {
    std::optional<std::string_view> value;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/merge-patch+json", true},
      {"application/+json", false},
      {"application/jsonx", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"application/json\x80", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_json_content_type(c.value), c.json) << (c.value ? *c.value : "(absent)");
  }
}

TEST(LoginBody, DecodesExactlyOnePasswordString) {
  const auto decoded = decode_login(R"( {"password":"密码 with \"quotes\""} )");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->view(), "密码 with \"quotes\"");
  EXPECT_EQ(decode_login(R"({"password":""})")->view(), "");
}

// The password passes through the JSON reader's own buffers (the raw token, the
// decoded string) while they grow, and through its refusal of a string it cannot
// read or of a bare string: none may give a block back unwiped.
TEST(LoginBody, NoBufferIsFreedHoldingThePassword) {
  const std::pair<std::string, std::string> bodies[] = {
      {R"({"password":")", R"("})"},      // read
      {R"({"password":")", ""},           // no closing quote
      {R"({"password":")", "\x01\"}"},    // a control character
      {R"({"password":")", R"(\q"})"},    // a bad escape
      {R"({"password":")", "\xFF\"}"},    // not UTF-8
      {R"(")", R"(")"},                   // a bare string
  };
  for (const std::string& password : {std::string("Sh0rt-Secret!"), std::string(200, 'L') + "ong-Secret"}) {
    for (const auto& [before, after] : bodies) {
      const std::string body = before + password + after;
      SCOPED_TRACE(::testing::PrintToString(body.substr(0, 16) + "..." + after));
      testing::FreedBlockWatch watch(password);
      {
        auto decoded = decode_login(body);
        EXPECT_EQ(decoded.has_value(), after == R"("})");
        if (decoded) {
          EXPECT_EQ(decoded->view(), password);
        } else {
          EXPECT_EQ(decoded.error().text.find(password), std::string::npos) << decoded.error().text;
        }
      }
      EXPECT_EQ(watch.stop(), 0);
    }
  }
}

TEST(LoginBody, ARefusalDoesNotRepeatTheBytesOfThePassword) {
  const auto decoded = decode_login("{\"password\":\"hunter2-secret\x01\"}");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().status, 400u);
  EXPECT_NE(decoded.error().text.find("line 1, column 28"), std::string::npos) << decoded.error().text;
  EXPECT_EQ(decoded.error().text.find("hunter2"), std::string::npos) << decoded.error().text;
}

TEST(LoginBody, Refusals) {
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    const char* body;
    unsigned status;
    std::string text_start;
    const char* detail;  // a part the description must contain
  };
  const Case cases[] = {
      {"", 400, parse, "unexpected end of input"},
      {"{\"password\":", 400, parse, "end of input"},
      {"{\"password\":\"x\"} x", 400, parse, "expected end of input"},
      {"{\"password\":\"x\"}{}", 400, parse, "expected end of input"},
      {"{password:\"x\"}", 400, parse, "syntax error"},
      {"{\"password\":\"\xff\"}", 400, parse, "UTF-8"},
      {"{}", 422, shape, "missing field `password` at line 1 column 2"},
      {"{\"pass\":\"x\"}", 422, shape, "unknown field `pass`, expected `password`"},
      {"{\"password\":\"x\",\"password\":\"y\"}", 422, shape, "duplicate field `password`"},
      {"{\"password\":\"x\",\"extra\":1}", 422, shape, "unknown field `extra`"},
      {"{\"password\":5}", 422, shape, "invalid type: integer `5`, expected a string"},
      {"{\"password\":null}", 422, shape, "invalid type: null, expected a string"},
      {"{\"password\":[\"x\"]}", 422, shape, "invalid type: sequence, expected a string"},
      {"[\"the password\"]", 422, shape, "invalid type: sequence, expected struct Login"},
      {"\"the password\"", 422, shape, "expected struct Login"},
      {"\n\n{\"x\":1}", 422, shape, "at line 3"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_login(c.body);
    ASSERT_FALSE(decoded.has_value()) << c.body;
    EXPECT_EQ(decoded.error().status, c.status) << c.body;
    EXPECT_TRUE(decoded.error().text.starts_with(c.text_start)) << c.body << " -> " << decoded.error().text;
    EXPECT_NE(decoded.error().text.find(c.detail), std::string::npos) << c.body << " -> " << decoded.error().text;
  }
}

TEST(LoginBody, BytesTheJsonReaderWouldSkipAreNotJson) {
  // The JSON reader takes a NUL for the end of input and skips a leading
  // byte-order mark: without a check of their own, these bodies logged in.
  using namespace std::string_literals;
  const struct {
    std::string body;
    const char* detail;
  } cases[] = {
      {"{\"password\":\"x\"}\0"s, "NUL byte at line 1 column 17"},
      {"{\"password\":\"x\"}\n \0{\"password\":\"y\"}"s, "NUL byte at line 2 column 2"},
      {"\xEF\xBB\xBF{\"password\":\"x\"}"s, "byte-order mark at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_login(c.body);
    EXPECT_FALSE(decoded.has_value()) << c.detail;
    if (decoded) continue;
    EXPECT_EQ(decoded.error().status, 400u);
    EXPECT_TRUE(decoded.error().text.starts_with("Failed to parse the request body as JSON: ")) << decoded.error().text;
    EXPECT_NE(decoded.error().text.find(c.detail), std::string::npos) << decoded.error().text;
  }
}

}  // namespace
}  // namespace corvala
