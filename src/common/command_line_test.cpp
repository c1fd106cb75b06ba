#include "common/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/secret_string.h"

namespace corvala {
namespace {

TEST(CommandLine, ArgValueTakesTheElementAfterTheFirstMatch) {
  struct Case {
    ArgumentList args;
    const char* name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"prog", "--port"}, "--port", std::nullopt},
      {{"prog", "--port", "--lan"}, "--port", "--lan"},
      {{"prog", "--password", "--lan"}, "--password", "--lan"},
      {{"prog", "--fps", "5", "--fps", "9"}, "--fps", "5"},
      {{"--fps", "7"}, "--fps", "7"},
      {{"prog", "--fps=5"}, "--fps", std::nullopt},
      {{"prog", "--FPS", "5"}, "--fps", std::nullopt},
      {{}, "--fps", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arg_value(c.args, c.name), c.expected) << c.name << " in " << c.args.size() << " args";
  }
}

TEST(CommandLine, HasFlagLooksAtEveryElement) {
  EXPECT_TRUE(has_flag({"prog", "--port", "--lan"}, "--lan"));
  EXPECT_TRUE(has_flag({"--lan"}, "--lan"));
  EXPECT_FALSE(has_flag({"prog", "--lan=1"}, "--lan"));
  EXPECT_FALSE(has_flag({"prog", "--LAN"}, "--lan"));
}

TEST(CommandLine, WipesOptionValuesInTheProcessArguments) {
  // The process's arguments as the system lays them out: one block of strings.
  char block[] = "prog\0--password\0secret-one\0--lan\0--password\0--port\0--password";
  const ArgumentList args = {"prog", "--password", "secret-one", "--lan", "--password", "--port", "--password"};
  std::vector<char*> argv;
  for (char* p = block; argv.size() < args.size(); p += std::strlen(p) + 1) argv.push_back(p);

  wipe_option_values_in_place(args, argv.data(), "--password");
  std::string expected;
  for (const std::string& arg : std::initializer_list<std::string>{"prog", "--password", std::string(10, '\0'), "--lan", "--password",
                                 std::string(6, '\0'), "--password"}) {
    expected += arg + '\0';
  }
  EXPECT_EQ(std::string(block, sizeof block), expected)
      << "every value after the name is zeroed (here also --port, a later value), nothing else";
  EXPECT_EQ(arg_value(args, "--password"), "secret-one") << "the copy is read afterwards";
}

TEST(CommandLine, TakesASecretOutOfTheEnvironment) {
  // putenv keeps this very block as the environment's entry, as the block the
  // process started with is kept.
  char entry[] = "CORVALA_TEST_SECRET=a-secret-value";
  ASSERT_EQ(::putenv(entry), 0);
  ASSERT_EQ(::setenv("CORVALA_TEST_OTHER", "other", 1), 0);
  const auto lookup = environment_taking_out("CORVALA_TEST_SECRET");
  EXPECT_EQ(std::getenv("CORVALA_TEST_SECRET"), nullptr);
  EXPECT_EQ(std::string(entry, sizeof entry), "CORVALA_TEST_SECRET=" + std::string(15, '\0'));
  EXPECT_EQ(lookup("CORVALA_TEST_SECRET"), "a-secret-value");
  EXPECT_EQ(lookup("CORVALA_TEST_SECRET"), std::nullopt) << "handed out once";
  EXPECT_EQ(lookup("CORVALA_TEST_OTHER"), "other");
  EXPECT_EQ(environment_taking_out("CORVALA_TEST_UNSET")("CORVALA_TEST_UNSET"), std::nullopt);
  ::unsetenv("CORVALA_TEST_OTHER");
}

TEST(CommandLine, WipesTheArgumentList) {
  ArgumentList args = {"prog", "--password", "a secret longer than any short string"};
  wipe_arguments(args);
  EXPECT_TRUE(args.empty());
}

TEST(CommandLine, UnsignedNumberRule) {
  struct Case {
    const char* text;
    unsigned bits;
    unsigned base;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"+80", 16, 10, 80},         {"0080", 16, 10, 80},        {"+0", 8, 10, 0},
      {"65535", 16, 10, 65535},    {"65536", 16, 10, {}},       {"255", 8, 10, 255},
      {"256", 8, 10, {}},          {"4294967295", 32, 10, 4294967295u},
      {"4294967296", 32, 10, {}},  {"99999999999999999999", 32, 10, {}},
      {"", 16, 10, {}},            {"+", 16, 10, {}},           {"-", 16, 10, {}},
      {"-0", 16, 10, {}},          {"-1", 16, 10, {}},          {" 80", 16, 10, {}},
      {"80 ", 16, 10, {}},         {"8O", 16, 10, {}},          {"1e3", 16, 10, {}},
      {"++1", 16, 10, {}},         {"ff", 8, 16, 255},          {"A0", 8, 16, 160},
      {"1ff", 8, 16, {}},          {"fg", 8, 16, {}},           {"ff", 8, 10, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_unsigned(c.text, c.bits, c.base), c.expected)
        << "'" << c.text << "' bits " << c.bits << " base " << c.base;
  }
}

TEST(SecretString, MovingAndWipingLeaveNoCopyBehind) {
  // A short text lives inside the string object; a long one on the heap. Both
  // must be gone from the source after a move.
  for (const std::string& text : {std::string("short-secret"), std::string(100, 'k')}) {
    std::string source = text;
    const char* inline_bytes = source.data();
    const bool is_inline = source.capacity() < 16;
    SecretString secret(std::move(source));
    EXPECT_EQ(secret.view(), text);
    EXPECT_TRUE(source.empty());
    if (is_inline) {
      EXPECT_EQ(std::string(inline_bytes, text.size()), std::string(text.size(), '\0'));
    }
    SecretString moved(std::move(secret));
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(moved.view(), text);
    moved.wipe();
    EXPECT_TRUE(moved.empty());
  }
}

TEST(SecretString, WipeStringZeroesTheWholeCapacityOfAShortText) {
  std::string text = "abc";
  const char* bytes = text.data();
  const std::size_t capacity = text.capacity();
  wipe_string(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(std::string(bytes, capacity), std::string(capacity, '\0'));
}

}  // namespace
}  // namespace corvala
