#include "protocol/client_message.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvala {
namespace {

using namespace std::string_literals;

constexpr const char* INVALID = "控制消息无效";
constexpr const char* COORDINATE = "坐标必须在 0 到 1 之间";
constexpr const char* BUTTON = "不支持此鼠标按钮";
constexpr const char* SCROLL = "滚动超出范围";
constexpr const char* KEY = "不支持此按键";
constexpr const char* TEXT_LIMIT = "文本最多 2000 字 / 6000 UTF-8 字节，且不能含空字符";

// The text the session would end with: the parse refusal, the check text, or "".
std::string outcome(std::string_view text) {
  const auto message = parse_client_message(text);
  if (!message) return message.error();
  const auto checked = check_client_message(*message);
  return checked ? "" : checked.error();
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string text_message(const std::string& json_string_body) {
  return R"({"type":"text","text":")" + json_string_body + R"("})";
}

struct ParseCase {
  std::string text;
  ClientMessage expected;
};

TEST(ClientMessageTest, ReadsEveryAlternative) {
  const std::vector<ParseCase> cases = {
      {R"({"type":"frame"})", client::Frame{}},
      {R"({"type":"stream","format":"jpeg"})", client::Stream{StreamFormat::Jpeg}},
      {R"({"format":"hevc-fmp4","type":"stream"})", client::Stream{StreamFormat::HevcFmp4}},
      {R"({"type":"video_ready","generation":0})", client::VideoReady{0}},
      {R"({"type":"video_ready","generation":4294967295})", client::VideoReady{4294967295u}},
      {R"({"type":"ping"})", client::Ping{}},
      {R"({"type":"ping","clientTime":null})", client::Ping{}},
      {R"({"type":"ping","clientTime":18446744073709551615})", client::Ping{18446744073709551615ull}},
      {R"({"type":"control","enabled":true})", client::Control{true, {}, {}}},
      {R"({"type":"control","enabled":false,"requestId":7,"generation":null})", client::Control{false, 7, {}}},
      {R"({"type":"control","enabled":true,"requestId":4294967295,"generation":3})",
       client::Control{true, 4294967295u, 3}},
      {R"({"type":"release"})", client::Release{}},
      {R"({"x":0.5,"y":0.25,"type":"pointer"})", client::Pointer{0.5, 0.25}},
      {R"({"type":"pointer","x":1,"y":0})", client::Pointer{1.0, 0.0}},
      {R"({"type":"button","x":0.1,"y":0.2,"button":2,"down":true,"clicks":3})",
       client::Button{0.1, 0.2, 2, true, 3}},
      {R"({"type":"scroll","dx":-120,"dy":1.5e1})", client::Scroll{-120.0, 15.0}},
      {R"({"type":"key","code":"KeyA","down":true,"repeat":false})", client::Key{"KeyA", true, false}},
      {R"({"type":"text","text":"a\u00e9\n\"\\中"})", client::Text{"a\xC3\xA9\n\"\\中"}},
      {" \t\r\n{\"type\":\"frame\"} \t\r\n", client::Frame{}},
      {R"({"type":"fr\u0061me"})", client::Frame{}},
  };
  for (const auto& c : cases) {
    const auto message = parse_client_message(c.text);
    ASSERT_TRUE(message.has_value()) << c.text;
    EXPECT_EQ(*message, c.expected) << c.text;
  }
}

TEST(ClientMessageTest, RefusesWhatIsNotOneWellFormedMessage) {
  const std::vector<std::string> cases = {
      // syntax, shape, trailing bytes
      "", "   ", "{", R"("frame")", "null", "true", "12", R"(["frame"])",
      R"({"type":"frame"}{"type":"frame"})", R"({"type":"frame"},)", R"({"type":"frame"} x)",
      R"({"type":"frame",})", R"({'type':'frame'})", R"({"type":"frame"} /* c */)",
      "{\"type\":\"frame\"}\x00"s,
      // the type member
      "{}", R"({"type":"Frame"})", R"({"type":"FRAME"})", R"({"type":"frame","type":"frame"})",
      R"({"type":1})", R"({"type":null})", R"({"type":["frame"]})", R"({"type":"unknown"})",
      // members
      R"({"type":"frame","x":1})", R"({"type":"release","extra":null})",
      R"({"type":"pointer","x":0.5})", R"({"type":"pointer","x":0.5,"y":null})",
      R"({"type":"pointer","x":0.5,"y":0.5,"x":0.5})", R"({"type":"pointer","x":"0.5","y":0.5})",
      R"({"type":"pointer","x":1e400,"y":0})", R"({"type":"pointer","x":-1e400,"y":0})",
      R"({"type":"pointer","x":[0.5],"y":0.5})", R"({"type":"pointer","x":{},"y":0.5})",
      R"({"type":"pointer","x":0.5,"y":0.5,"z":0})",
      // integers: fraction, exponent, sign, minus zero, range
      R"({"type":"button","x":0,"y":0,"button":256,"down":true,"clicks":1})",
      R"({"type":"button","x":0,"y":0,"button":-1,"down":true,"clicks":1})",
      R"({"type":"button","x":0,"y":0,"button":1.0,"down":true,"clicks":1})",
      R"({"type":"button","x":0,"y":0,"button":1e0,"down":true,"clicks":1})",
      R"({"type":"button","x":0,"y":0,"button":-0,"down":true,"clicks":1})",
      R"({"type":"button","x":0,"y":0,"button":0,"down":true})",
      R"({"type":"button","x":0,"y":0,"button":0,"down":1,"clicks":1})",
      R"({"type":"video_ready","generation":4294967296})", R"({"type":"video_ready"})",
      R"({"type":"video_ready","generation":null})",
      R"({"type":"ping","clientTime":1.5})", R"({"type":"ping","clientTime":-1})",
      R"({"type":"ping","clientTime":"1"})", R"({"type":"ping","clientTime":18446744073709551616})",
      R"({"type":"control","enabled":1})", R"({"type":"control","enabled":"true"})",
      R"({"type":"control"})", R"({"type":"control","enabled":true,"requestId":4294967296})",
      // stream format
      R"({"type":"stream","format":"JPEG"})", R"({"type":"stream","format":"hevc"})",
      R"({"type":"stream","format":1})", R"({"type":"stream","format":{"jpeg":null}})",
      R"({"type":"stream"})",
      // texts
      R"({"type":"key","code":1,"down":true,"repeat":false})", R"({"type":"text"})",
      R"({"type":"text","text":null})", R"({"type":"text","text":"\ud800"})",
      "{\"type\":\"text\",\"text\":\"\xC3\x28\"}",
      // nesting
      R"({"type":"frame","x":)" + repeat("[", 126) + repeat("]", 126) + "}",
  };
  for (const auto& text : cases) EXPECT_EQ(outcome(text), INVALID) << text;
}

struct CheckCase {
  std::string text;
  std::string expected;  // "" passes
};

TEST(ClientMessageTest, ChecksValuesInOrder) {
  const std::string k2000 = repeat("中", 2000);  // 6000 bytes
  const std::vector<CheckCase> cases = {
      {R"({"type":"ping","clientTime":9007199254740991})", ""},
      {R"({"type":"ping","clientTime":9007199254740992})", "客户端时间戳无效"},
      {R"({"type":"ping","clientTime":18446744073709551615})", "客户端时间戳无效"},
      {R"({"type":"control","enabled":true,"requestId":0})", "控制请求编号无效"},
      {R"({"type":"control","enabled":true,"requestId":0,"generation":0})", "控制请求编号无效"},
      {R"({"type":"control","enabled":true,"generation":0})", "控制视频代次无效"},
      {R"({"type":"control","enabled":true,"requestId":1,"generation":1})", ""},
      {R"({"type":"video_ready","generation":0})", ""},
      {R"({"type":"pointer","x":0,"y":1})", ""},
      {R"({"type":"pointer","x":-0.0,"y":1.0})", ""},
      {R"({"type":"pointer","x":1.0000001,"y":0})", COORDINATE},
      {R"({"type":"pointer","x":0,"y":-0.5})", COORDINATE},
      {R"({"type":"pointer","x":1e308,"y":0})", COORDINATE},
      {R"({"type":"button","x":1,"y":1,"button":0,"down":false,"clicks":1})", ""},
      {R"({"type":"button","x":0.5,"y":0.5,"button":3,"down":true,"clicks":1})", BUTTON},
      {R"({"type":"button","x":0.5,"y":0.5,"button":255,"down":true,"clicks":1})", BUTTON},
      {R"({"type":"button","x":0.5,"y":0.5,"button":1,"down":true,"clicks":0})", BUTTON},
      {R"({"type":"button","x":0.5,"y":0.5,"button":1,"down":true,"clicks":4})", BUTTON},
      {R"({"type":"button","x":2,"y":0.5,"button":9,"down":true,"clicks":9})", COORDINATE},
      {R"({"type":"scroll","dx":-120,"dy":120})", ""},
      {R"({"type":"scroll","dx":-120.0,"dy":-0.0})", ""},
      {R"({"type":"scroll","dx":0,"dy":120.5})", SCROLL},
      {R"({"type":"scroll","dx":-120.0001,"dy":0})", SCROLL},
      {R"({"type":"key","code":"MetaRight","down":true,"repeat":false})", ""},
      {R"({"type":"key","code":"F12","down":true,"repeat":true})", ""},
      {R"({"type":"key","code":"F1","down":true,"repeat":true})", ""},
      {R"({"type":"key","code":"Digit0","down":true,"repeat":false})", ""},
      {R"({"type":"key","code":"KeyZ","down":false,"repeat":false})", ""},
      {R"({"type":"key","code":"Insert","down":true,"repeat":false})", KEY},
      {R"({"type":"key","code":"keyA","down":true,"repeat":false})", KEY},
      {R"({"type":"key","code":"Keya","down":true,"repeat":false})", KEY},
      {R"({"type":"key","code":"F13","down":true,"repeat":false})", KEY},
      {R"({"type":"key","code":"F0","down":true,"repeat":false})", KEY},
      {R"({"type":"key","code":"F01","down":true,"repeat":false})", KEY},
      {R"({"type":"key","code":"CapsLock","down":true,"repeat":false})", KEY},
      {R"({"type":"key","code":"Numpad1","down":true,"repeat":false})", KEY},
      {R"({"type":"key","code":"","down":true,"repeat":false})", KEY},
      {text_message(""), ""},
      {text_message(k2000), ""},
      {text_message(k2000 + "a"), TEXT_LIMIT},               // 6001 bytes
      {text_message(repeat("a", 2001)), TEXT_LIMIT},          // 2001 characters
      {text_message(repeat("\u00e9", 2001)), TEXT_LIMIT},    // 2001 characters, 4002 bytes
      {text_message(repeat("中", 1999) + "abcd"), TEXT_LIMIT},  // 6001 bytes
      {text_message(repeat("a", 2000)), ""},
      {text_message("\\u0000"), TEXT_LIMIT},
      {text_message("ab\\u0000cd"), TEXT_LIMIT},
      {text_message(repeat("\\uD83D\\uDE00", 1500)), ""},  // 1500 characters, 6000 bytes
      {R"({"type":"frame"})", ""},
      {R"({"type":"release"})", ""},
      {R"({"type":"stream","format":"hevc-fmp4"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(ClientMessageTest, SplitsInputFromMediaAndSessionRequests) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"type":"frame"})", false},
      {R"({"type":"stream","format":"jpeg"})", false},
      {R"({"type":"video_ready","generation":1})", false},
      {R"({"type":"ping"})", false},
      {R"({"type":"control","enabled":true})", false},
      {R"({"type":"release"})", false},
      {R"({"type":"pointer","x":0,"y":0})", true},
      {R"({"type":"button","x":0,"y":0,"button":0,"down":true,"clicks":1})", true},
      {R"({"type":"scroll","dx":0,"dy":0})", true},
      {R"({"type":"key","code":"Tab","down":true,"repeat":false})", true},
      {R"({"type":"text","text":"x"})", true},
  };
  for (const auto& [text, input] : cases) {
    const auto message = parse_client_message(text);
    ASSERT_TRUE(message.has_value()) << text;
    EXPECT_EQ(is_input(*message), input) << text;
  }
}

TEST(ClientMessageTest, ReencodesInputAsDesktopRequestInKeyOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"y":0,"x":1,"type":"pointer"})", R"({"type":"pointer","x":1.0,"y":0.0})"},
      {R"({"type":"button","x":0.25,"y":-0.0,"button":2,"down":true,"clicks":3})",
       R"({"button":2,"clicks":3,"down":true,"type":"button","x":0.25,"y":-0.0})"},
      {R"({"type":"scroll","dx":-120,"dy":0.5})", R"({"dx":-120.0,"dy":0.5,"type":"scroll"})"},
      {R"({"type":"key","code":"Enter","down":false,"repeat":true})",
       R"({"code":"Enter","down":false,"repeat":true,"type":"key"})"},
      {R"({"type":"text","text":"中\n\u0001"})", R"({"text":"中\n\u0001","type":"text"})"},
  };
  for (const auto& [text, expected] : cases) {
    auto message = parse_client_message(text);
    ASSERT_TRUE(message.has_value()) << text;
    const ClientMessage original = *message;
    const auto value = client_message_to_value(std::move(*message));
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(value->dump(), expected);
    // The desktop request reads back as the same message.
    EXPECT_EQ(parse_client_message(value->dump()), original);
  }
}

TEST(ClientMessageTest, ReencodingRefusesMediaAndSessionRequests) {
  for (ClientMessage message : {ClientMessage{client::Frame{}}, ClientMessage{client::Ping{5}},
                                ClientMessage{client::Control{true, 1, 1}}}) {
    const auto value = client_message_to_value(std::move(message));
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), "输入序列化失败");
  }
}

TEST(ClientMessageTest, NamesStreamFormats) {
  EXPECT_EQ(stream_format_name(StreamFormat::Jpeg), "jpeg");
  EXPECT_EQ(stream_format_name(StreamFormat::HevcFmp4), "hevc-fmp4");
}

}  // namespace
}  // namespace corvala
