#include "common/utf8.h"

#include <gtest/gtest.h>

namespace corvala {
namespace {

using enum Utf8Form;

struct SequenceCase {
  const char* name;
  std::string_view bytes;
  Utf8Form form;
  char32_t code_point;
  std::size_t length;
};

// Each case is one sequence (or the broken start of one).
const SequenceCase SEQUENCES[] = {
    {"ASCII", "A", WellFormed, U'A', 1},
    {"NUL", std::string_view("\0", 1), WellFormed, 0, 1},
    {"two bytes", "é", WellFormed, U'é', 2},
    {"three bytes", "字", WellFormed, U'字', 3},
    {"four bytes", "😀", WellFormed, U'😀', 4},
    {"first of two bytes", "\xC2\x80", WellFormed, 0x80, 2},
    {"first of three bytes", "\xE0\xA0\x80", WellFormed, 0x800, 3},
    {"last before the surrogates", "\xED\x9F\xBF", WellFormed, 0xD7FF, 3},
    {"first after the surrogates", "\xEE\x80\x80", WellFormed, 0xE000, 3},
    {"last of three bytes", "\xEF\xBF\xBF", WellFormed, 0xFFFF, 3},
    {"first of four bytes", "\xF0\x90\x80\x80", WellFormed, 0x10000, 4},
    {"last code point", "\xF4\x8F\xBF\xBF", WellFormed, 0x10FFFF, 4},
    {"overlong slash in two", "\xC0\xAF", Overlong, U'/', 2},
    {"overlong in two, highest", "\xC1\xBF", Overlong, 0x7F, 2},
    {"overlong slash in three", "\xE0\x80\xAF", Overlong, U'/', 3},
    {"overlong in three, highest", "\xE0\x9F\xBF", Overlong, 0x7FF, 3},
    {"overlong in four, highest", "\xF0\x8F\xBF\xBF", Overlong, 0xFFFF, 4},
    {"high surrogate", "\xED\xA0\x80", Surrogate, 0xD800, 3},
    {"low surrogate", "\xED\xBF\xBF", Surrogate, 0xDFFF, 3},
    {"overlong surrogate", "\xF0\x8D\xA0\x80", Surrogate, 0xD800, 4},
    {"just above U+10FFFF", "\xF4\x90\x80\x80", BeyondUnicode, 0x110000, 4},
    {"highest four-byte pattern", "\xF7\xBF\xBF\xBF", BeyondUnicode, 0x1FFFFF, 4},
    {"stray continuation", "\x80", Broken, 0, 1},
    {"last continuation", "\xBF", Broken, 0, 1},
    {"five-byte lead", "\xF8\x88\x80\x80\x80", Broken, 0, 1},
    {"FE", "\xFE", Broken, 0, 1},
    {"FF", "\xFF", Broken, 0, 1},
    {"two cut to one", "\xC3", Broken, 0, 1},
    {"three cut to two", "\xE4\xBD", Broken, 0, 1},
    {"four cut to three", "\xF0\x9F\x98", Broken, 0, 1},
    {"ASCII instead of a continuation", "\xC3" "A", Broken, 0, 1},
    {"lead instead of the last continuation", "\xE4\xBD\xE4", Broken, 0, 1},
};

TEST(Utf8, ReadsEachSequenceAndNamesItsFault) {
  for (const auto& c : SEQUENCES) {
    const Utf8Sequence read = read_utf8_sequence(c.bytes);
    EXPECT_EQ(read.form, c.form) << c.name;
    EXPECT_EQ(read.code_point, c.code_point) << c.name;
    EXPECT_EQ(read.length, c.length) << c.name;
    const bool whole = c.form == WellFormed && c.length == c.bytes.size();
    EXPECT_EQ(utf8_sequence_length(c.bytes), c.form == WellFormed ? c.length : 0) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), whole) << c.name;
    // A sequence that follows valid text is judged the same.
    EXPECT_EQ(is_valid_utf8("ok " + std::string(c.bytes)), whole) << c.name;
    if (c.form == WellFormed) {
      std::string encoded;
      append_utf8(encoded, c.code_point);
      EXPECT_EQ(encoded, c.bytes) << c.name;
      std::u16string units;
      append_utf16(units, c.code_point);
      EXPECT_EQ(units.size(), c.code_point >= 0x10000 ? 2u : 1u) << c.name;
      EXPECT_EQ(utf8_from_utf16(units), std::string(c.bytes)) << c.name;
    }
  }
  EXPECT_EQ(utf8_sequence_length(""), 0u);
}

TEST(Utf8, ValidatesWholeTexts) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("访问密码 😀"));
  for (const char* bad : {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                          "\xE4\xBD", "a\xFF"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

TEST(Utf8, LossyDecodingReplacesEachBadByte) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::string_view bytes;
    std::string text;
  } cases[] = {
      {"ok é 字", "ok é 字"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xED\xA0\x80", R + R + R},            // surrogate
      {"\xC0\xAF", R + R},                    // overlong
      {"\xE5\xAD", R + R},                    // cut short
      {"\xF4\x90\x80\x80", R + R + R + R},    // above U+10FFFF
      {"\xE5\xAD" "字", R + R + "字"},         // a cut sequence does not swallow the next one
      {"😀\x80😀", "😀" + R + "😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(Utf8, Utf16ToUtf8RefusesUnpairedSurrogates) {
  EXPECT_EQ(utf8_from_utf16(u""), "");
  EXPECT_EQ(utf8_from_utf16(u"Intel HEVC 编码器 😀"), "Intel HEVC 编码器 😀");
  const std::u16string high(1, char16_t(0xD83D)), low(1, char16_t(0xDE00));
  for (const std::u16string& bad : {high, low, low + high, u"a" + high + u"b", high + high + low}) {
    EXPECT_EQ(utf8_from_utf16(bad), std::nullopt) << bad.size();
  }
  EXPECT_EQ(utf8_from_utf16(high + low), "😀");
}

TEST(Utf8, CountsAndCutsAtCharacterBoundaries) {
  const std::string_view mixed = "aé字😀b";  // 1 + 2 + 3 + 4 + 1 bytes
  EXPECT_EQ(utf8_character_count(mixed), 5u);
  EXPECT_EQ(utf8_character_count(""), 0u);
  const struct {
    std::size_t limit, bytes;
  } prefixes[] = {{0, 0}, {1, 1}, {2, 3}, {4, 10}, {5, 11}, {99, 11}};
  for (const auto& p : prefixes) EXPECT_EQ(utf8_prefix_length(mixed, p.limit), p.bytes) << p.limit;

  const std::string_view chinese = "访问密码";  // 3 bytes each
  const struct {
    std::size_t max, bytes;
  } cuts[] = {{15, 12}, {12, 12}, {7, 6}, {6, 6}, {5, 3}, {2, 0}, {0, 0}};
  for (const auto& c : cuts) EXPECT_EQ(utf8_cut_length(chinese, c.max), c.bytes) << c.max;
}

}  // namespace
}  // namespace corvala
