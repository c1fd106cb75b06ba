// Reading desktop replies and measuring spans.

#include <gtest/gtest.h>

#include "server/ws/ws_backend_calls.h"

namespace corvala {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(ReadBackendJson, ErrorMembersAndInvalidReplies) {
  struct Case {
    std::string reply;
    std::expected<json, std::string> result;
  };
  const std::vector<Case> cases = {
      {R"({"error":"坏了","ok":false})", std::unexpected(std::string("坏了"))},
      {R"({"error":null})", json::parse(R"({"error":null})")},
      {R"({"error":3})", json::parse(R"({"error":3})")},
      {R"({"error":{"text":"x"}})", json::parse(R"({"error":{"text":"x"}})")},
      {R"(["error","x"])", json::parse(R"(["error","x"])")},
      {R"("error")", json("error")},
      {"7", json(7)},
      {" \t{\"ok\":true}\r\n ", json::parse(R"({"ok":true})")},
      {"", std::unexpected(std::string("桌面后台响应无效"))},
      {R"({"ok":true}x)", std::unexpected(std::string("桌面后台响应无效"))},
      {R"({"ok":true}{})", std::unexpected(std::string("桌面后台响应无效"))},
      // The reader would stop at a NUL and skip a byte-order mark; neither is white space.
      {std::string(R"({"ok":true})") + '\0' + "x", std::unexpected(std::string("桌面后台响应无效"))},
      {"\xEF\xBB\xBF{}", std::unexpected(std::string("桌面后台响应无效"))},
      {std::string(127, '[') + std::string(127, ']'), json::parse(std::string(127, '[') + std::string(127, ']'))},
      {std::string(128, '[') + std::string(128, ']'), std::unexpected(std::string("桌面后台响应无效"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 40));
    EXPECT_EQ(read_backend_json(bytes(c.reply)), c.result);
  }
}

TEST(ElapsedMs, Spans) {
  MonotonicInstant t{std::chrono::hours(5)};
  EXPECT_EQ(elapsed_ms(std::nullopt, t), std::nullopt);
  EXPECT_EQ(elapsed_ms(t, t), 0.0);
  EXPECT_EQ(elapsed_ms(t + 1s, t), 0.0);
  EXPECT_EQ(elapsed_ms(t, t + 1500ms), 1500.0);
  EXPECT_EQ(elapsed_ms(t, t + 3s + 250us), 3000.25);
}

TEST(CompactJson, AscendingKeysAndReplacedInvalidText) {
  EXPECT_EQ(compact_json({{"type", "error"}, {"message", "已断开"}}), R"({"message":"已断开","type":"error"})");
  EXPECT_EQ(compact_json(json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace corvala
