#include "desktop/input_injection.h"

#include <gtest/gtest.h>

#include "platform/fake_input_injector.h"

namespace corvala {
namespace {

// The request as the desktop reads it.
InputRequest input_request(std::string_view text) {
  auto request = read_desktop_request(text);
  EXPECT_TRUE(request.has_value()) << text;
  const auto* input = request ? std::get_if<InputRequest>(&*request) : nullptr;
  EXPECT_NE(input, nullptr) << text;
  return input ? *input : InputRequest{};
}

InputRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  return InputRecord::mouse_record({dx, dy, data, flags});
}
InputRecord key(std::uint16_t scan, std::uint32_t flags) {
  return InputRecord::keyboard_record({scan, flags});
}

TEST(KeyCodeToScan, TableEntriesAndGaps) {
  const struct {
    const char* code;
    std::optional<std::uint16_t> scan;
    bool extended;
  } cases[] = {
      {"KeyQ", 0x10, false},      {"KeyA", 0x1E, false},     {"KeyM", 0x32, false},
      {"Digit0", 0x0B, false},    {"F10", 0x44, false},      {"F11", 0x57, false},
      {"Quote", 0x28, false},     {"Space", 0x39, false},    {"ControlLeft", 0x1D, false},
      {"ControlRight", 0x1D, true}, {"AltRight", 0x38, true}, {"MetaRight", 0x5C, true},
      {"Delete", 0x53, true},     {"ArrowRight", 0x4D, true},
      {"keyq", std::nullopt, false}, {"Insert", std::nullopt, false},
      {"CapsLock", std::nullopt, false}, {"Numpad1", std::nullopt, false},
      {"F13", std::nullopt, false}, {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto scan = key_code_to_scan(c.code);
    ASSERT_EQ(scan.has_value(), c.scan.has_value()) << c.code;
    if (!scan) continue;
    EXPECT_EQ(scan->code, *c.scan) << c.code;
    EXPECT_EQ(scan->extended, c.extended) << c.code;
  }
}

TEST(AbsoluteCoordinate, RoundsHalfAwayAndClampsToInt32) {
  const struct {
    double position;
    std::int32_t expected;
  } cases[] = {{0.5, 32768}, {1.0, 65535}, {0.0, 0}, {-0.5, -32768}, {1e12, INT32_MAX},
               {-1e12, INT32_MIN}};
  for (const auto& c : cases) EXPECT_EQ(absolute_coordinate(c.position), c.expected) << c.position;
}

class Injection : public ::testing::Test {
 protected:
  FakeInputInjector injector;
  HeldInput held;
};

TEST_F(Injection, RequestsBecomeRecords) {
  const std::uint32_t MA = MOUSE_FLAG_MOVE | MOUSE_FLAG_ABSOLUTE;
  const struct {
    const char* request;
    std::vector<InputRecord> records;
  } cases[] = {
      {R"({"type":"pointer","x":0.5,"y":1})", {mouse(32768, 65535, 0, 0x8001)}},
      {R"({"type":"pointer"})", {mouse(0, 0, 0, 0x8001)}},
      {R"({"type":"button","x":0,"y":0.5,"button":1,"down":true})",
       {mouse(0, 32768, 0, MA), mouse(0, 32768, 0, 0x8021)}},
      {R"({"type":"button","x":0,"y":0,"button":2,"down":false})",
       {mouse(0, 0, 0, MA), mouse(0, 0, 0, MA | MOUSE_FLAG_RIGHT_UP)}},
      {R"({"type":"button","button":2.0,"down":true})",
       {mouse(0, 0, 0, MA), mouse(0, 0, 0, MA | MOUSE_FLAG_LEFT_DOWN)}},
      {R"({"type":"button","button":-1,"down":"yes"})",
       {mouse(0, 0, 0, MA), mouse(0, 0, 0, MA | MOUSE_FLAG_LEFT_UP)}},
      {R"({"type":"button","button":257,"down":true})",
       {mouse(0, 0, 0, MA), mouse(0, 0, 0, MA | MOUSE_FLAG_MIDDLE_DOWN)}},
      {R"({"type":"scroll","dy":120})", {mouse(0, 0, -120, MOUSE_FLAG_WHEEL)}},
      {R"({"type":"scroll","dx":-120})", {mouse(0, 0, -120, MOUSE_FLAG_HWHEEL)}},
      {R"({"type":"scroll","dy":0.4,"dx":2.5})",
       {mouse(0, 0, 0, MOUSE_FLAG_WHEEL), mouse(0, 0, 3, MOUSE_FLAG_HWHEEL)}},
      {R"({"type":"key","code":"AltRight","down":true})", {key(0x38, 0x9)}},
      {R"({"type":"key","code":"AltRight","down":false})", {key(0x38, 0xB)}},
      {R"({"type":"key","code":"KeyA","down":1})", {key(0x1E, 0xA)}},
      {R"({"type":"text","text":"a😀"})",
       {key('a', 0x4), key('a', 0x6), key(0xD83D, 0x4), key(0xD83D, 0x6), key(0xDE00, 0x4),
        key(0xDE00, 0x6)}},
  };
  for (const auto& c : cases) {
    injector.clear();
    const InputResult result = inject_input(input_request(c.request), held, injector);
    ASSERT_TRUE(result.has_value()) << c.request;
    ASSERT_EQ(injector.batches().size(), 1u) << c.request;  // one call, not a batch per record
    EXPECT_EQ(injector.injected(), c.records) << c.request;
  }
}

TEST_F(Injection, RefusalsSendNothing) {
  const struct {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"type":"button","button":3,"down":true})", "不支持此鼠标按钮"},
      {R"({"type":"key","down":true})", "按键请求缺少 code"},
      {R"({"type":"key","code":5,"down":true})", "按键请求缺少 code"},
      {R"({"type":"key","code":"Insert","down":true})", "不支持此按键"},
      {R"({"type":"text","text":null})", "文本请求缺少 text"},
      // No key types these: the whole text is refused, not typed up to them.
      {R"({"type":"text","text":"a\u0001b"})", "文本不能含制表符、换行符和退格符以外的控制字符"},
      {R"({"type":"text","text":"ab\u000c"})", "文本不能含制表符、换行符和退格符以外的控制字符"},
      {R"({"type":"text","text":"a\u001b"})", "文本不能含制表符、换行符和退格符以外的控制字符"},
      {R"({"type":"text","text":"\u007f"})", "文本不能含制表符、换行符和退格符以外的控制字符"},
      {R"({"type":"text","text":"你\u0085好"})", "文本不能含制表符、换行符和退格符以外的控制字符"},
      {R"({"type":"text","text":"\u009f"})", "文本不能含制表符、换行符和退格符以外的控制字符"},
  };
  for (const auto& c : cases) {
    const InputResult result = inject_input(input_request(c.request), held, injector);
    ASSERT_FALSE(result.has_value()) << c.request;
    EXPECT_EQ(result.error(), c.error);
    const InputResult checked = check_input(input_request(c.request));
    ASSERT_FALSE(checked.has_value()) << c.request;
    EXPECT_EQ(checked.error(), c.error);
  }
  for (const char* fine : {R"({"type":"button","button":2})", R"({"type":"key","code":"KeyA"})",
                           R"({"type":"text","text":""})", R"({"type":"text","text":"a\tb\r\nc\b\u00a0\u2028😀"})",
                           R"({"type":"pointer"})", R"({"type":"scroll"})"}) {
    EXPECT_TRUE(check_input(input_request(fine))) << fine;
  }
  EXPECT_EQ(injector.call_count(), 0u);
  EXPECT_TRUE(held.keys.empty());
  EXPECT_TRUE(held.buttons.empty());
}

TEST_F(Injection, NothingToSendMakesNoCall) {
  EXPECT_TRUE(inject_scroll(ScrollRequest{0, 0}, injector));
  EXPECT_TRUE(inject_text(TextRequest{""}, injector));
  EXPECT_TRUE(inject_key(KeyRequest{"KeyA", true, true}, held, injector));
  EXPECT_EQ(injector.call_count(), 0u);
  EXPECT_TRUE(held.keys.empty());
}

TEST_F(Injection, HeldSetsFollowPressesAndAreReleasedTogether) {
  ASSERT_TRUE(inject_key(KeyRequest{"KeyA", true}, held, injector));
  ASSERT_TRUE(inject_key(KeyRequest{"ArrowUp", true}, held, injector));
  ASSERT_TRUE(inject_button(ButtonRequest{0, 0, 0, true}, held, injector));
  ASSERT_TRUE(inject_button(ButtonRequest{0, 0, 1, true}, held, injector));
  ASSERT_TRUE(inject_button(ButtonRequest{0, 0, 1, false}, held, injector));
  // A key-up is sent even for a key never pressed, and leaves the set alone.
  ASSERT_TRUE(inject_key(KeyRequest{"KeyB", false}, held, injector));
  EXPECT_EQ(held.keys, (std::set<std::string>{"ArrowUp", "KeyA"}));
  EXPECT_EQ(held.buttons, (std::set<std::uint8_t>{0}));

  injector.clear();
  release_all_input(held, injector);
  EXPECT_EQ(injector.injected(),
            (std::vector<InputRecord>{key(0x48, 0xB), key(0x1E, 0xA), mouse(0, 0, 0, MOUSE_FLAG_LEFT_UP)}));
  EXPECT_TRUE(held.keys.empty());
  EXPECT_TRUE(held.buttons.empty());
}

TEST_F(Injection, BatchesOfAtMost64AndTheShortBatchError) {
  std::vector<InputRecord> records(65, mouse(1, 2, 0, 0x8001));
  ASSERT_TRUE(send_inputs(records, injector));
  ASSERT_EQ(injector.batches().size(), 2u);
  EXPECT_EQ(injector.batches()[0].size(), 64u);
  EXPECT_EQ(injector.batches()[1].size(), 1u);

  FakeInputInjector refusing;
  refusing.accept_only(0, 3);
  std::vector<InputRecord> five(130, mouse(1, 2, 0, 0x8001));
  auto result = send_inputs(five, refusing);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "系统拒绝了输入注入（3/64）");
  EXPECT_EQ(refusing.call_count(), 1u);  // the rest is not sent
}

TEST_F(Injection, AnnouncesAWholeTextBeforeItsFirstBatch) {
  // A text of 40 characters goes out in two batches; the injector hears of all
  // of it first, so that it can set up every character before any is typed.
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz.,;!";
  ASSERT_TRUE(inject_text(TextRequest{text}, injector));
  ASSERT_EQ(injector.batches().size(), 2u);
  const auto announced = injector.announcements();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].calls_before, 0u);
  EXPECT_EQ(announced[0].records, injector.injected());

  injector.clear();
  ASSERT_TRUE(inject_text(TextRequest{""}, injector));
  EXPECT_TRUE(injector.announcements().empty()) << "nothing to announce";
}

// Whatever may be down stays held, so that release_all_input lets it go.
TEST_F(Injection, FailedSendKeepsWhatMayBeDownHeld) {
  injector.accept_only(0, 0);
  auto result = inject_key(KeyRequest{"ShiftLeft", true}, held, injector);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "系统拒绝了输入注入（0/1）");
  EXPECT_EQ(held.keys, (std::set<std::string>{"ShiftLeft"}));

  ASSERT_TRUE(inject_button(ButtonRequest{0, 0, 2, true}, held, injector));
  injector.accept_only(2, 0);
  injector.accept_only(3, 1);
  EXPECT_FALSE(inject_key(KeyRequest{"ShiftLeft", false}, held, injector));
  EXPECT_FALSE(inject_button(ButtonRequest{0, 0, 2, false}, held, injector));
  EXPECT_EQ(held.keys, (std::set<std::string>{"ShiftLeft"}));
  EXPECT_EQ(held.buttons, (std::set<std::uint8_t>{2}));
}

}  // namespace
}  // namespace corvala
