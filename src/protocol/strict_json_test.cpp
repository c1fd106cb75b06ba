#include "protocol/strict_json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvala {
namespace {

using namespace std::string_literals;
using nlohmann::json;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJsonTest, AcceptsPlainJsonWithSurroundingWhiteSpace) {
  const std::vector<std::string> cases = {
      "{}", " \t\r\n{\"a\":[1,{\"a\":2}]} \n", "[]", "null", "\"\\u00e9\"", nested(127),
      R"({"a":{"b":1},"b":{"b":2}})",  // the same name in different objects
  };
  for (const auto& text : cases) EXPECT_TRUE(read_strict_json(text).has_value()) << text;
}

TEST(StrictJsonTest, RefusesDuplicatesDepthAndWhatFollowsTheValue) {
  const std::vector<std::string> cases = {
      "", " ", R"({"a":1,"a":1})", R"({"a":1,"\u0061":2})", R"({"x":{"a":null,"a":null}})",
      R"([{"a":1,"b":2,"a":3}])", nested(128), "{\"a\":" + nested(127) + "}",
      "{} {}", "{}x", "{},", "{}\x00"s, "{}\x00{}"s, "\x00{}"s, "{} // c", "/* c */ {}",
      "1e400", "-1e400", "[1,]", "{\"a\":\"\xC3\x28\"}", "{\"a\":\"\\ud800\"}", "\xEF\xBB\xBF{}",
      "\f{}", "NaN", "Infinity", "01", "1.", "+1",
  };
  for (const auto& text : cases) EXPECT_FALSE(read_strict_json(text).has_value()) << text;
}

TEST(StrictJsonTest, UnsignedOnlyFromPlainIntegersWithinRange) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"255", 255},
      {"256", std::nullopt},
      {"18446744073709551615", std::nullopt},  // beyond the max of this case
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"1E0", std::nullopt},
      {"-0.0", std::nullopt},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = read_strict_json(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(strict_unsigned(*value, 255), c.expected) << c.text;
  }
  const auto widest = read_strict_json("18446744073709551615");
  EXPECT_EQ(strict_unsigned(*widest, UINT64_MAX), UINT64_MAX);
  const auto beyond = read_strict_json("18446744073709551616");
  ASSERT_TRUE(beyond.has_value());
  EXPECT_EQ(strict_unsigned(*beyond, UINT64_MAX), std::nullopt);
}

TEST(StrictJsonTest, ObjectReaderRefusesUnknownMissingNullAndWrongKinds) {
  const auto value = read_strict_json(R"({"n":7,"d":-2.5,"b":true,"s":"x","z":null})");
  ASSERT_TRUE(value.has_value());
  EXPECT_FALSE(StrictObject::open(*value, {"n", "d", "b", "s"}).has_value());  // "z" unknown
  EXPECT_FALSE(StrictObject::open(json::array(), {}).has_value());

  auto good = StrictObject::open(*value, {"n", "d", "b", "s", "z", "absent"});
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->unsigned_member("n", 7), 7u);
  EXPECT_EQ(good->double_member("d"), -2.5);
  EXPECT_EQ(good->double_member("n"), 7.0);
  EXPECT_TRUE(good->bool_member("b"));
  EXPECT_EQ(good->string_member("s"), "x");
  EXPECT_EQ(good->optional_unsigned_member("z", 9), std::nullopt);
  EXPECT_EQ(good->optional_unsigned_member("absent", 9), std::nullopt);
  EXPECT_EQ(good->optional_member("z"), nullptr);
  EXPECT_TRUE(good->ok());

  using Read = void (*)(StrictObject&);
  const std::vector<std::pair<const char*, Read>> refusals = {
      {"unsigned above max", [](StrictObject& o) { o.unsigned_member("n", 6); }},
      {"unsigned from a float", [](StrictObject& o) { o.unsigned_member("d", 9); }},
      {"required null", [](StrictObject& o) { o.unsigned_member("z", 9); }},
      {"required absent", [](StrictObject& o) { o.bool_member("absent"); }},
      {"double from a string", [](StrictObject& o) { o.double_member("s"); }},
      {"bool from a number", [](StrictObject& o) { o.bool_member("n"); }},
      {"string from a bool", [](StrictObject& o) { o.string_member("b"); }},
      {"optional of the wrong kind", [](StrictObject& o) { o.optional_unsigned_member("s", 9); }},
  };
  for (const auto& [name, read] : refusals) {
    auto object = StrictObject::open(*value, {"n", "d", "b", "s", "z", "absent"});
    read(*object);
    EXPECT_FALSE(object->ok()) << name;
  }
}

}  // namespace
}  // namespace corvala
