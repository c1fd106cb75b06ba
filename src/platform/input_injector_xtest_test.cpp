#include <gtest/gtest.h>
// After the test framework: Xlib's macros (None, Bool) clash with its names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/input_injector.h"
#include "platform/screen_capture.h"
#include "tests/support/eventually.h"
#include "tests/support/test_child.h"
#include "tests/support/typing.h"
#include "tests/support/xvfb_fixture.h"

namespace corvala {
namespace {

using testing::ServerGrab;
using testing::TestEvent;
using testing::TestWindow;
using testing::XvfbOptions;
using testing::XvfbServer;

InputRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  return InputRecord::mouse_record({dx, dy, data, flags});
}

InputRecord key(std::uint16_t scan, std::uint32_t flags) { return InputRecord::keyboard_record({scan, flags}); }

std::vector<InputRecord> text_records(const std::u16string& text) {
  std::vector<InputRecord> records;
  for (char16_t unit : text) {
    records.push_back(key(unit, KEY_FLAG_UNICODE));
    records.push_back(key(unit, KEY_FLAG_UNICODE | KEY_FLAG_UP));
  }
  return records;
}

// The records of `text`, sent as the desktop sends them.
std::size_t type_in_batches(InputInjector& injector, const std::u16string& text) {
  return testing::type_in_batches(injector, text_records(text));
}

// 54 characters, 40 of them distinct: more than Xvfb's keymap leaves free, so
// keycodes are given new characters in the middle of the text.
const std::u16string LONG_TEXT = u"Pack my box with five dozen liquor jugs! 你好世界，快速的棕色狐狸。";
const std::u32string LONG_TEXT_32 = U"Pack my box with five dozen liquor jugs! 你好世界，快速的棕色狐狸。";

// 47 characters, 17 of them distinct: every one gets a keycode of its own.
const std::u16string FEW_DISTINCT = u"我们今天去公园散步，天气很好。我们今天去公园散步，天气很好。我们今天去公园散步，天气很好。ok";
const std::u32string FEW_DISTINCT_32 = U"我们今天去公园散步，天气很好。我们今天去公园散步，天气很好。我们今天去公园散步，天气很好。ok";

// What the window's client read from its key presses, in order.
std::string looked_up_text(const TestWindow& window) {
  std::string text;
  for (const auto& e : window.events()) {
    if (e.kind == TestEvent::KeyDown) text += e.text;
  }
  return text;
}

// A connection of the test's own, as another program on the display would have.
struct OtherClient {
  Display* display = XOpenDisplay(nullptr);
  ~OtherClient() {
    if (display) XCloseDisplay(display);
  }

  struct Keymap {
    int min_keycode = 0, max_keycode = 0, per_keycode = 0;
    std::vector<KeySym> syms;
  };
  Keymap keymap() const {
    Keymap map;
    XDisplayKeycodes(display, &map.min_keycode, &map.max_keycode);
    const int count = map.max_keycode - map.min_keycode + 1;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(map.min_keycode), count, &map.per_keycode);
    map.syms.assign(syms, syms + static_cast<std::ptrdiff_t>(count) * map.per_keycode);
    XFree(syms);
    return map;
  }
  // Loads a whole keyboard mapping, as a layout switch does.
  void load(const Keymap& map) const {
    XChangeKeyboardMapping(display, map.min_keycode, map.per_keycode, const_cast<KeySym*>(map.syms.data()),
                           map.max_keycode - map.min_keycode + 1);
    XSync(display, False);
  }
  // Whether the core keyboard holds the keycode down, whichever device pressed it.
  bool key_down(unsigned keycode) const {
    char keys[32];
    XQueryKeymap(display, keys);
    return ((static_cast<unsigned char>(keys[keycode / 8]) >> (keycode % 8)) & 1U) != 0;
  }
  bool caps_lock() const {
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    return (state.locked_mods & LockMask) != 0;
  }
  void set_caps_lock(bool on) const {
    XkbLockModifiers(display, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
    XSync(display, False);
  }
};

std::vector<TestEvent> of_kind(const TestWindow& window, std::initializer_list<TestEvent::Kind> kinds) {
  std::vector<TestEvent> out;
  for (const auto& e : window.events()) {
    for (auto k : kinds) {
      if (e.kind == k) out.push_back(e);
    }
  }
  return out;
}

class XTestInjection : public ::testing::Test {
 protected:
  XvfbServer server_{XvfbOptions{1920, 1080}};
  TestWindow window_;
  std::shared_ptr<InputInjector> injector_ = create_xtest_input_injector();

  void send(const std::vector<InputRecord>& records) {
    ASSERT_EQ(injector_->send_input(records), records.size());
  }
  // Sends a marker click (button 3 at the origin) and waits for it, so that
  // everything sent before it has been delivered. The server keeps the order
  // of one connection only: the marker goes through the injector whose input
  // is waited for.
  void sync(InputInjector& through) {
    const InputRecord marker = mouse(0, 0, 0, MOUSE_FLAG_MOVE | MOUSE_FLAG_ABSOLUTE | MOUSE_FLAG_RIGHT_DOWN | MOUSE_FLAG_RIGHT_UP);
    ASSERT_EQ(through.send_input({&marker, 1}), 1u);
    ASSERT_TRUE(window_.wait_for([](const TestEvent& e) { return e.kind == TestEvent::ButtonUp && e.button == 3; }));
  }
  void sync() { sync(*injector_); }
};

TEST_F(XTestInjection, MovesThePointerToThePixelItWasAimedAt) {
  // The browser sends pixel p of a w-pixel-wide picture as p / w, and the
  // desktop turns that into round(p / w * 65535).
  auto absolute = [](int pixel, int extent) {
    return static_cast<std::int32_t>(std::lround(pixel / static_cast<double>(extent) * 65535.0));
  };
  const std::pair<int, int> pixels[] = {{0, 0}, {1, 1}, {959, 539}, {960, 540}, {1800, 1000}, {1918, 1078}, {1919, 1079}};
  for (const auto& [x, y] : pixels) {
    window_.clear_events();
    send({mouse(absolute(x, 1920), absolute(y, 1080), 0, MOUSE_FLAG_MOVE | MOUSE_FLAG_ABSOLUTE)});
    auto motion = window_.wait_for([&](const TestEvent& e) { return e.kind == TestEvent::Motion; });
    ASSERT_TRUE(motion.has_value()) << x << "," << y;
    EXPECT_EQ(std::pair(motion->x, motion->y), std::pair(x, y));
  }
  // The far edge (1 in the browser) is the last pixel.
  window_.clear_events();
  send({mouse(65535, 65535, 0, MOUSE_FLAG_MOVE | MOUSE_FLAG_ABSOLUTE)});
  EXPECT_TRUE(window_.wait_for([](const TestEvent& e) { return e.kind == TestEvent::Motion && e.x == 1919 && e.y == 1079; }));
}

TEST_F(XTestInjection, PressesAndReleasesButtons) {
  send({mouse(32768, 32768, 0, MOUSE_FLAG_MOVE | MOUSE_FLAG_ABSOLUTE | MOUSE_FLAG_LEFT_DOWN),
        mouse(0, 0, 0, MOUSE_FLAG_LEFT_UP), mouse(0, 0, 0, MOUSE_FLAG_MIDDLE_DOWN), mouse(0, 0, 0, MOUSE_FLAG_MIDDLE_UP),
        mouse(0, 0, 0, MOUSE_FLAG_RIGHT_DOWN)});
  ASSERT_TRUE(window_.wait_for([](const TestEvent& e) { return e.kind == TestEvent::ButtonDown && e.button == 3; }));
  const auto buttons = of_kind(window_, {TestEvent::ButtonDown, TestEvent::ButtonUp});
  ASSERT_EQ(buttons.size(), 5u);
  const std::pair<TestEvent::Kind, unsigned> expected[] = {{TestEvent::ButtonDown, 1}, {TestEvent::ButtonUp, 1},
                                                           {TestEvent::ButtonDown, 2}, {TestEvent::ButtonUp, 2},
                                                           {TestEvent::ButtonDown, 3}};
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    EXPECT_EQ(buttons[i].kind, expected[i].first) << i;
    EXPECT_EQ(buttons[i].button, expected[i].second) << i;
  }
  EXPECT_EQ(buttons[0].x, 960);  // the press happens after the move of the same record
  send({mouse(0, 0, 0, MOUSE_FLAG_RIGHT_UP)});
}

TEST_F(XTestInjection, TurnsWheelDeltasIntoClicksAndKeepsTheRemainder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::int32_t>> records;  // flag, delta
    std::vector<unsigned> buttons;                               // pressed, in order
  };
  const Case cases[] = {
      {"one up", {{MOUSE_FLAG_WHEEL, 120}}, {4}},
      {"one down", {{MOUSE_FLAG_WHEEL, -120}}, {5}},
      {"two halves make one", {{MOUSE_FLAG_WHEEL, 60}, {MOUSE_FLAG_WHEEL, 60}}, {4}},
      {"two at once", {{MOUSE_FLAG_WHEEL, 240}}, {4, 4}},
      {"less than a click", {{MOUSE_FLAG_WHEEL, 119}}, {}},
      {"right", {{MOUSE_FLAG_HWHEEL, 120}}, {7}},
      {"left", {{MOUSE_FLAG_HWHEEL, -120}}, {6}},
      {"axes keep their own remainder", {{MOUSE_FLAG_WHEEL, 60}, {MOUSE_FLAG_HWHEEL, 60}}, {}},
  };
  for (const auto& c : cases) {
    window_.clear_events();
    auto fresh = create_xtest_input_injector();  // no remainder from earlier cases
    for (const auto& [flag, delta] : c.records) {
      const InputRecord record = mouse(0, 0, delta, flag);
      ASSERT_EQ(fresh->send_input({&record, 1}), 1u);
    }
    sync(*fresh);
    std::vector<unsigned> pressed;
    for (const auto& e : of_kind(window_, {TestEvent::ButtonDown})) {
      if (e.button != 3) pressed.push_back(e.button);
    }
    EXPECT_EQ(pressed, c.buttons) << c.name;
  }
}

TEST_F(XTestInjection, TypesKeysByScanCode) {
  struct Case {
    const char* name;
    std::uint16_t scan;
    bool extended;
    unsigned keycode;  // evdev + 8
    unsigned long keysym;
  };
  const Case cases[] = {
      {"KeyA", 0x1E, false, 38, 'a'},           {"Digit1", 0x02, false, 10, '1'},
      {"Escape", 0x01, false, 9, 0xFF1B},       {"ArrowUp", 0x48, true, 111, 0xFF52},
      {"Delete", 0x53, true, 119, 0xFFFF},      {"ControlRight", 0x1D, true, 105, 0xFFE4},
      {"MetaLeft", 0x5B, true, 133, 0xFFEB},
  };
  for (const auto& c : cases) {
    window_.clear_events();
    const std::uint32_t extended = c.extended ? KEY_FLAG_EXTENDED : 0;
    send({key(c.scan, KEY_FLAG_SCANCODE | extended), key(c.scan, KEY_FLAG_SCANCODE | KEY_FLAG_UP | extended)});
    auto up = window_.wait_for([&](const TestEvent& e) { return e.kind == TestEvent::KeyUp && e.keycode == c.keycode; });
    ASSERT_TRUE(up.has_value()) << c.name;
    const auto keys = of_kind(window_, {TestEvent::KeyDown, TestEvent::KeyUp});
    ASSERT_EQ(keys.size(), 2u) << c.name;
    EXPECT_EQ(keys[0].kind, TestEvent::KeyDown) << c.name;
    EXPECT_EQ(keys[0].keycode, c.keycode) << c.name;
    EXPECT_EQ(keys[0].keysym, c.keysym) << c.name;
  }
}

TEST_F(XTestInjection, TypesUnicodeTextIncludingSurrogatePairs) {
  const std::u16string text = u"aZ é中😀x";
  send(text_records(text));
  EXPECT_TRUE(window_.wait_for_text(U"aZ é中😀x")) << "typed: " << window_.typed_text().size() << " characters";
  // One key press per character, none for the lone surrogate units.
  EXPECT_EQ(of_kind(window_, {TestEvent::KeyDown}).size(), 7u);
}

TEST_F(XTestInjection, TypesMoreDistinctCharactersThanThereAreSpareKeycodes) {
  // Xvfb's keymap leaves fewer than 36 keycodes free, so keycodes are given new characters on the way.
  send(text_records(u"abcdefghijklmnopqrstuvwxyz0123456789"));
  EXPECT_TRUE(window_.wait_for_text(U"abcdefghijklmnopqrstuvwxyz0123456789"));
}

TEST_F(XTestInjection, TypesLongTextsInBatchesAgainAndAgainAndLeavesTheKeymapAsItFoundIt) {
  OtherClient other;
  ASSERT_NE(other.display, nullptr);
  const auto before = other.keymap();
  for (int round = 0; round < 3; ++round) {
    window_.clear_events();
    ASSERT_EQ(type_in_batches(*injector_, LONG_TEXT), text_records(LONG_TEXT).size()) << "round " << round;
    EXPECT_TRUE(window_.wait_for_text(LONG_TEXT_32)) << "round " << round;
    EXPECT_EQ(window_.typed_text(), LONG_TEXT_32) << "round " << round;
  }
  injector_.reset();
  const auto after = other.keymap();
  EXPECT_EQ(after.per_keycode, before.per_keycode);
  EXPECT_TRUE(after.syms == before.syms) << "every keycode the injector changed is given back";

  // Another host on the same display finds every spare keycode free again.
  auto second = create_xtest_input_injector();
  window_.clear_events();
  ASSERT_EQ(type_in_batches(*second, LONG_TEXT + u"a"), text_records(LONG_TEXT + u"a").size());
  EXPECT_TRUE(window_.wait_for_text(LONG_TEXT_32 + U"a"));
}

TEST_F(XTestInjection, GivesAKeycodeANewCharacterOnlyOnceABusyClientHasReadTheMappingItWasTypedWith) {
  OtherClient other;
  ASSERT_NE(other.display, nullptr);
  const auto before = other.keymap();
  TestWindow editor(std::nullopt, testing::KeyReading::LikeOrdinaryClient);  // takes the focus
  editor.hold();
  auto typing = std::async(std::launch::async, [&] { return type_in_batches(*injector_, LONG_TEXT); });
  // The first keycodes are given before the first key; the editor then stays
  // busy for longer than keys take to arrive, and reads them only afterwards.
  testing::eventually([&] { return other.keymap().syms != before.syms; });
  ASSERT_TRUE(other.keymap().syms != before.syms) << "no keycode was given a character";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  editor.release();
  EXPECT_EQ(typing.get(), text_records(LONG_TEXT).size());
  EXPECT_TRUE(editor.wait_for_text(LONG_TEXT_32));
  EXPECT_EQ(editor.typed_text(), LONG_TEXT_32);
}

// A client that has been reading the keys falls behind while texts with more
// distinct characters than spare keycodes arrive: first it is busy for longer
// than a second, then it is starved of time throughout a text, so that it is
// still working through the notices and keys of the text when its keycodes
// are needed again.
TEST_F(XTestInjection, TypesWholeIntoAClientThatFallsBehind) {
  TestWindow editor(std::nullopt, testing::KeyReading::LikeOrdinaryClient);  // takes the focus
  ASSERT_EQ(type_in_batches(*injector_, LONG_TEXT), text_records(LONG_TEXT).size());
  ASSERT_TRUE(editor.wait_for_text(LONG_TEXT_32));

  editor.clear_events();
  editor.hold();
  auto typing = std::async(std::launch::async, [&] { return type_in_batches(*injector_, LONG_TEXT); });
  EXPECT_EQ(typing.wait_for(std::chrono::milliseconds(2500)), std::future_status::timeout)
      << "the text went on while the editor could not have read the mapping";
  editor.release();
  EXPECT_EQ(typing.get(), text_records(LONG_TEXT).size());
  EXPECT_TRUE(editor.wait_for_text(LONG_TEXT_32));
  EXPECT_EQ(editor.typed_text(), LONG_TEXT_32) << "busy for seconds";

  editor.clear_events();
  editor.slow_down(std::chrono::milliseconds(15));
  EXPECT_EQ(type_in_batches(*injector_, LONG_TEXT), text_records(LONG_TEXT).size());
  EXPECT_TRUE(editor.wait_for_text(LONG_TEXT_32, std::chrono::seconds(30)));
  EXPECT_EQ(editor.typed_text(), LONG_TEXT_32) << "starved of time";
}

TEST_F(XTestInjection, ReleasesAndGivesTheKeymapBackWhileAnotherClientHoldsTheServer) {
  OtherClient other;
  ASSERT_NE(other.display, nullptr);
  const auto before = other.keymap();
  send(text_records(u"\u00e9\u4e2d"));
  send({key(0x1E, KEY_FLAG_SCANCODE), mouse(0, 0, 0, MOUSE_FLAG_LEFT_DOWN)});
  sync();

  // Text that comes meanwhile is refused after a while; then what the desktop
  // does on its way out: release what is held, then let the injector go. None
  // of it may wait for the grab to end.
  ServerGrab grab;
  auto done = std::async(std::launch::async, [&] {
    const auto text = text_records(u"x");
    injector_->prepare(text);
    const auto typed = injector_->send_input(text);
    const std::vector<InputRecord> release = {key(0x1E, KEY_FLAG_SCANCODE | KEY_FLAG_UP),
                                              mouse(0, 0, 0, MOUSE_FLAG_LEFT_UP)};
    injector_->prepare(release);
    const auto released = injector_->send_input(release);
    injector_.reset();
    return std::pair(typed, released);
  });
  const bool ended_under_grab = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  grab.release();
  EXPECT_TRUE(ended_under_grab) << "waited for the other client's grab";
  EXPECT_EQ(done.get(), std::pair(0u, 2u));

  // Once the server is free again, what was sent arrives.
  EXPECT_TRUE(window_.wait_for([](const TestEvent& e) { return e.kind == TestEvent::KeyUp && e.keycode == 38; }));
  EXPECT_TRUE(window_.wait_for([](const TestEvent& e) { return e.kind == TestEvent::ButtonUp && e.button == 1; }));
  testing::eventually([&] { return other.keymap().syms == before.syms; }, std::chrono::seconds(10),
                      std::chrono::milliseconds(10));
  EXPECT_TRUE(other.keymap().syms == before.syms) << "the keycodes given back";
}

TEST(XTestInjectionInOrdinaryClient, FirstTextArrivesWholeInAClientThatTranslatesItself) {
  const std::u16string& text = FEW_DISTINCT;
  const std::u32string& typed = FEW_DISTINCT_32;
  for (int run = 0; run < 5; ++run) {
    XvfbServer server{XvfbOptions{640, 480}};
    TestWindow window(std::nullopt, testing::KeyReading::LikeOrdinaryClient);
    auto injector = create_xtest_input_injector();
    ASSERT_EQ(type_in_batches(*injector, text), text_records(text).size());
    // The last character, then a marker click: everything typed has been read.
    ASSERT_TRUE(window.wait_for([](const TestEvent& e) { return e.kind == TestEvent::KeyUp; }));
    const InputRecord marker = mouse(0, 0, 0, MOUSE_FLAG_RIGHT_DOWN | MOUSE_FLAG_RIGHT_UP);
    ASSERT_EQ(injector->send_input({&marker, 1}), 1u);
    ASSERT_TRUE(window.wait_for([](const TestEvent& e) { return e.kind == TestEvent::ButtonUp && e.button == 3; }));
    EXPECT_EQ(window.typed_text(), typed) << "run " << run;
  }
}

TEST_F(XTestInjection, TypesTextAfterTheKeyboardLayoutIsReloaded) {
  OtherClient other;
  ASSERT_NE(other.display, nullptr);
  const auto layout = other.keymap();
  send(text_records(u"ab"));
  ASSERT_TRUE(window_.wait_for_text(U"ab"));

  other.load(layout);  // the keycodes the injector gave "a" and "b" have no key again
  send(text_records(u"ab"));
  EXPECT_TRUE(window_.wait_for_text(U"abab"));

  // A layout that gives the injector's keycodes other keys: they are not taken over.
  auto taken = other.keymap();
  for (auto& sym : taken.syms) {
    if (sym == 'a' || sym == 'b') sym = 'q';
  }
  other.load(taken);
  send(text_records(u"ba"));
  EXPECT_TRUE(window_.wait_for_text(U"abab" U"ba"));
  sync();
  EXPECT_EQ(looked_up_text(window_), "ababba");
  other.load(layout);
}

TEST_F(XTestInjection, ReportsACharacterItCannotTypeAsAFailure) {
  struct Case {
    const char* name;
    std::u16string text;
    std::uint32_t injected;  // records injected before the failing one
  };
  const Case cases[] = {
      {"a control character without a key", u"a" u"\x01" u"b", 2},
      {"a low surrogate alone", u"a" u"\xDC00" u"b", 2},
      {"a high surrogate followed by a letter", u"\xD83D" u"ab", 2},
  };
  OtherClient other;
  ASSERT_NE(other.display, nullptr);
  const auto layout = other.keymap();
  for (const auto& c : cases) {
    const auto records = text_records(c.text);
    EXPECT_EQ(injector_->send_input(records), c.injected) << c.name;
  }

  // No keycode left to give a character: a layout gives every keycode that had
  // none a key, the ones the injector has used included.
  auto full = layout;
  for (std::size_t at = 0; at < full.syms.size(); at += static_cast<std::size_t>(full.per_keycode)) {
    if (full.syms[at] == NoSymbol) full.syms[at] = 0xFF1B;  // Escape
  }
  other.load(full);
  const auto records = text_records(u"\u00e9");
  EXPECT_EQ(injector_->send_input(records), 0u) << "no keycode for a new character";
  other.load(layout);
  send(text_records(u"\u00e9"));
  EXPECT_TRUE(window_.wait_for_text(U"\u00e9"));
}

TEST_F(XTestInjection, TypesTextAsSentWhateverTheCapsLockState) {
  OtherClient other;
  ASSERT_NE(other.display, nullptr);
  other.set_caps_lock(true);
  ASSERT_TRUE(other.caps_lock());
  send(text_records(u"secret Secret"));
  send({key(0x1E, KEY_FLAG_SCANCODE), key(0x1E, KEY_FLAG_SCANCODE | KEY_FLAG_UP)});  // KeyA: the lock applies
  sync();
  EXPECT_EQ(looked_up_text(window_), "secret SecretA");
  EXPECT_TRUE(other.caps_lock()) << "the user's Caps Lock is put back";

  window_.clear_events();
  other.set_caps_lock(false);
  send(text_records(u"Mixed"));
  sync();
  EXPECT_EQ(looked_up_text(window_), "Mixed");
  EXPECT_FALSE(other.caps_lock());
}

TEST_F(XTestInjection, StopsAtTheFirstRecordItCannotInject) {
  const std::vector<InputRecord> batch = {key(0x1E, KEY_FLAG_SCANCODE), key(0x7F, KEY_FLAG_SCANCODE | KEY_FLAG_EXTENDED),
                                          key(0x1E, KEY_FLAG_SCANCODE | KEY_FLAG_UP)};
  EXPECT_EQ(injector_->send_input(batch), 1u);
  send({key(0x1E, KEY_FLAG_SCANCODE | KEY_FLAG_UP)});
}

// Runs `work` on a thread of its own and waits up to `limit` for it: false
// when it has not returned by then (it is left running, stuck).
bool returns_within(std::chrono::seconds limit, std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([done, work = std::move(work)] {
    work();
    done->set_value();
  }).detach();
  return ended.wait_for(limit) == std::future_status::ready;
}

// The process id of the Xvfb this process started last (the tests start one
// at a time).
pid_t xvfb_pid() {
  pid_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    pid_t pid = 0, parent = 0;
    std::string name;
    char state = 0;
    if (!(stat >> pid >> name >> state >> parent)) continue;
    if (parent == ::getpid() && name == "(Xvfb)") found = std::max(found, pid);
  }
  return found;
}

using testing::start_test_child;
using testing::wait_for_child;

TEST_F(XTestInjection, StopsATextAtOnceFromAnotherThreadAndTypesAgainAfterResume) {
  OtherClient other;
  ASSERT_NE(other.display, nullptr);
  const auto before = other.keymap();
  TestWindow editor(std::nullopt, testing::KeyReading::LikeOrdinaryClient);  // takes the focus
  ASSERT_EQ(type_in_batches(*injector_, u"ab"), 4u);  // the editor is seen fetching
  ASSERT_TRUE(editor.wait_for_text(U"ab"));
  send({key(0x1E, KEY_FLAG_SCANCODE)});  // a key held while the text types
  ASSERT_TRUE(editor.wait_for([](const TestEvent& e) { return e.kind == TestEvent::KeyDown && e.keycode == 38; }));

  // The editor reads nothing while the text types, so each round of new
  // characters waits seconds for it: the text would take far longer than the
  // wait below.
  editor.clear_events();
  editor.hold();
  const std::u16string text = LONG_TEXT + LONG_TEXT + LONG_TEXT;
  auto typing = std::async(std::launch::async, [&] { return type_in_batches(*injector_, text); });
  testing::eventually([&] { return other.keymap().syms != before.syms; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into a wait for the editor
  injector_->interrupt();
  ASSERT_EQ(typing.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "the text went on after the stop";
  const std::size_t typed = typing.get();
  EXPECT_LT(typed, text_records(text).size());

  // Releases need no wait: they go out while stopped, and text does not.
  EXPECT_EQ(injector_->send_input(std::vector{key(0x1E, KEY_FLAG_SCANCODE | KEY_FLAG_UP)}), 1u);
  EXPECT_EQ(injector_->send_input(text_records(u"中")), 0u);
  editor.release();
  EXPECT_TRUE(editor.wait_for([](const TestEvent& e) { return e.kind == TestEvent::KeyUp && e.keycode == 38; }));
  const auto stopped_at = editor.typed_text().size();
  EXPECT_EQ(stopped_at * 2, typed) << "no character typed after the stop";

  injector_->resume();
  editor.clear_events();
  ASSERT_EQ(type_in_batches(*injector_, LONG_TEXT), text_records(LONG_TEXT).size());
  EXPECT_TRUE(editor.wait_for_text(LONG_TEXT_32));
  injector_.reset();
  EXPECT_TRUE(other.keymap().syms == before.syms) << "the keymap given back";
}

// A grabbed server reads nothing, so input sent meanwhile fills the socket and
// the write after it waits for the grab. A stop (interrupt(), then the
// releases the desktop sends) ends that wait, and once resumed the injector
// serves again.
TEST_F(XTestInjection, AStopEndsAWriteThatAGrabHoldsUp) {
  sync();  // the injector's connection is open
  std::optional<ServerGrab> grab(std::in_place);
  auto writing = std::make_shared<std::promise<void>>();
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([injector = injector_, writing, done] {
    // More than any socket holds: 64 records of 100 wheel clicks each.
    const std::vector<InputRecord> flood(64, mouse(0, 0, -100 * WHEEL_CLICK, MOUSE_FLAG_WHEEL));
    writing->set_value();
    injector->send_input(flood);
    const InputRecord release = key(0x2A, KEY_FLAG_SCANCODE | KEY_FLAG_UP);
    injector->send_input({&release, 1});
    done->set_value();
  }).detach();
  writing->get_future().wait();
  injector_->interrupt();
  const bool ended_under_grab = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  grab.reset();
  ASSERT_TRUE(ended_under_grab) << "a write waited for the other client's grab";
  // The connection the stop broke is opened again (an opening begun under
  // the grab is taken once it is done, not waited for).
  injector_->resume();
  window_.clear_events();
  const InputRecord marker = mouse(0, 0, 0, MOUSE_FLAG_MOVE | MOUSE_FLAG_ABSOLUTE | MOUSE_FLAG_RIGHT_DOWN | MOUSE_FLAG_RIGHT_UP);
  EXPECT_TRUE(testing::eventually([&] { return injector_->send_input({&marker, 1}) == 1; }));
  EXPECT_TRUE(window_.wait_for([](const TestEvent& e) { return e.kind == TestEvent::ButtonUp && e.button == 3; }));
}

TEST_F(XTestInjection, MovesThePointerWithoutWaitingForAnotherClientsGrabAndFollowsTheScreenSize) {
  sync();  // the injector's connection is open
  {
    ServerGrab grab;
    auto moved = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(returns_within(std::chrono::seconds(5), [moved, injector = injector_] {
      const InputRecord move = mouse(32768, 32768, 0, MOUSE_FLAG_MOVE | MOUSE_FLAG_ABSOLUTE);
      *moved = injector->send_input({&move, 1}) == 1;
    })) << "a pointer move waited for the grab";
    grab.release();
    EXPECT_TRUE(window_.wait_for([](const TestEvent& e) { return e.kind == TestEvent::Motion && e.x == 960; }));
    EXPECT_TRUE(*moved);
  }
  // The injector learns the new size from the server's notice, which may come
  // after a move already on its way.
  server_.resize(1280, 720);
  std::optional<TestEvent> motion;
  int x = 0;
  testing::eventually(
      [&] {
        send({mouse(65535 * x, 65535, 0, MOUSE_FLAG_MOVE | MOUSE_FLAG_ABSOLUTE)});
        x = 1 - x;
        motion = window_.wait_for(
            [](const TestEvent& e) { return e.kind == TestEvent::Motion && e.x == 1279 && e.y == 719; },
            std::chrono::milliseconds(200));
        return motion.has_value();
      },
      std::chrono::seconds(20), std::chrono::milliseconds(0));
  EXPECT_TRUE(motion.has_value()) << "the far corner of the smaller screen";
}

// No client of the test's own is on the display when it dies: Xlib ends the
// process on a lost connection that has no handler of its own.
TEST(XTestInjectionWhenTheServerDies, LetsTheConnectionGoWithoutWaiting) {
  XvfbServer server{XvfbOptions{640, 480}};
  auto injector = create_xtest_input_injector();
  const InputRecord held = key(0x1E, KEY_FLAG_SCANCODE);
  ASSERT_EQ(injector->send_input({&held, 1}), 1u);

  // The server dies while a text types, its keycodes changed (with the focus
  // on the root window each round takes a settling pause).
  const std::u16string text = LONG_TEXT + LONG_TEXT;
  auto typing = std::async(std::launch::async, [injector, &text] { return type_in_batches(*injector, text); });
  const pid_t pid = xvfb_pid();
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // where in the text does not matter
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(typing.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the text after the server's death";
  EXPECT_LT(typing.get(), text_records(text).size());
  EXPECT_TRUE(returns_within(std::chrono::seconds(20), [injector] {
    const InputRecord release = key(0x1E, KEY_FLAG_SCANCODE | KEY_FLAG_UP);
    injector->send_input({&release, 1});
    injector->send_input(text_records(u"\u4e2d"));  // a reconnect that finds no server
  })) << "input after the server's death";
  EXPECT_TRUE(returns_within(std::chrono::seconds(20), [injector = std::move(injector)]() mutable { injector.reset(); }))
      << "letting the injector go";
}

// Run in a process of its own whose user may start no more threads (see below).
// Without a thread to follow the client's fetches, every keycode given a new
// character in the middle of the text waits for the settling pause.
TEST(XTestInjectionUnderThreadLimit, ChildPart) {
  if (std::getenv("CORVALA_INJECTOR_LIMIT_CHILD") == nullptr) {
    GTEST_SKIP() << "run by XTestInjectionUnderThreadLimit.TypesWholeWithoutFollowingFetches";
  }
  ASSERT_TRUE(testing::thread_limit_bites()) << "the thread limit does not bite";
  auto injector = create_xtest_input_injector();
  EXPECT_EQ(type_in_batches(*injector, LONG_TEXT), text_records(LONG_TEXT).size());
  const InputRecord marker = mouse(0, 0, 0, MOUSE_FLAG_RIGHT_DOWN | MOUSE_FLAG_RIGHT_UP);
  EXPECT_EQ(injector->send_input({&marker, 1}), 1u);
  char ended = 0;
  (void)!::read(3, &ended, 1);  // until the test has seen the text
}

TEST(XTestInjectionUnderThreadLimit, TypesWholeWithoutFollowingFetches) {
  XvfbServer server{XvfbOptions{640, 480}};
  TestWindow window(std::nullopt, testing::KeyReading::LikeOrdinaryClient);
  // The child keeps its keycodes until the window has read the text.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = start_test_child("XTestInjectionUnderThreadLimit.ChildPart", "CORVALA_INJECTOR_LIMIT_CHILD", true,
                                       hold[0]);
  ::close(hold[0]);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(window.wait_for([](const TestEvent& e) { return e.kind == TestEvent::ButtonUp && e.button == 3; }));
  ::close(hold[1]);
  const int status = wait_for_child(child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(window.typed_text(), LONG_TEXT_32);
}

// Run in a process of its own that is killed (see below).
TEST(XTestInjectionKilled, ChildPart) {
  if (std::getenv("CORVALA_INJECTOR_KILLED_CHILD") == nullptr) {
    GTEST_SKIP() << "run by XTestInjection.TakesBackTheKeycodesAndKeysOfAnInjectorThatWasKilled";
  }
  auto killed = create_xtest_input_injector();
  const InputRecord shift = key(0x2A, KEY_FLAG_SCANCODE);  // still held when it is killed
  EXPECT_EQ(killed->send_input({&shift, 1}), 1u);
  EXPECT_EQ(type_in_batches(*killed, LONG_TEXT), text_records(LONG_TEXT).size());
  ::raise(SIGKILL);
}

TEST_F(XTestInjection, TakesBackTheKeycodesAndKeysOfAnInjectorThatWasKilled) {
  OtherClient other;
  ASSERT_NE(other.display, nullptr);
  const auto before = other.keymap();
  // Another host holds Shift, remaps every spare keycode and is killed before
  // it gives any of them back.
  const pid_t child = start_test_child("XTestInjectionKilled.ChildPart", "CORVALA_INJECTOR_KILLED_CHILD", false);
  ASSERT_GT(child, 0);
  const int status = wait_for_child(child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(other.keymap().syms != before.syms) << "the killed host left its keycodes";
  constexpr unsigned SHIFT_LEFT = 50;
  ASSERT_TRUE(other.key_down(SHIFT_LEFT)) << "the killed host left Shift held";

  window_.clear_events();
  ASSERT_EQ(type_in_batches(*injector_, LONG_TEXT), text_records(LONG_TEXT).size());
  EXPECT_TRUE(window_.wait_for_text(LONG_TEXT_32));
  EXPECT_EQ(window_.typed_text(), LONG_TEXT_32);
  EXPECT_FALSE(other.key_down(SHIFT_LEFT)) << "the killed host's Shift let go";
  window_.clear_events();
  send({key(0x1E, KEY_FLAG_SCANCODE), key(0x1E, KEY_FLAG_SCANCODE | KEY_FLAG_UP)});  // KeyA
  sync();
  EXPECT_EQ(looked_up_text(window_), "a");

  // The keycodes of a host that lives are not taken: with every spare keycode
  // in use, a third host has none for a new character.
  auto third = create_xtest_input_injector();
  EXPECT_EQ(third->send_input(text_records(u"\u00e9")), 0u);
  third.reset();
  injector_.reset();
  EXPECT_TRUE(other.keymap().syms == before.syms) << "the killed host's keycodes given back too";
}

TEST(XTestInjectionWithoutDisplay, InjectsNothing) {
  const char* previous = std::getenv("DISPLAY");
  const std::string saved = previous ? previous : "";
  ::setenv("DISPLAY", ":239", 1);
  auto injector = create_xtest_input_injector();
  const InputRecord move = InputRecord::mouse_record({0, 0, 0, MOUSE_FLAG_MOVE | MOUSE_FLAG_ABSOLUTE});
  EXPECT_EQ(injector->send_input({&move, 1}), 0u);
  if (previous) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

// The first connection is opened by the first batch. Under another client's
// grab it is given up after a while, and what the desktop does on its way out
// waits for nothing; once the server serves again, the opening is taken up.
TEST(XTestInjectionOpeningUnderAGrab, GivesUpWithoutWaitingForTheGrabAndOpensOnceItEnds) {
  XvfbServer server{XvfbOptions{640, 480}};
  TestWindow window;
  const InputRecord move = mouse(32768, 32768, 0, MOUSE_FLAG_MOVE | MOUSE_FLAG_ABSOLUTE);
  const InputRecord release = key(0x1E, KEY_FLAG_SCANCODE | KEY_FLAG_UP);
  auto kept = create_xtest_input_injector();
  auto stopped = create_xtest_input_injector();
  std::optional<ServerGrab> grab(std::in_place);
  auto done = std::async(std::launch::async, [&] {
    const auto moved = kept->send_input({&move, 1});
    stopped->send_input({&move, 1});
    stopped->interrupt();
    const auto released = stopped->send_input({&release, 1});
    stopped.reset();
    return std::pair(moved, released);
  });
  const bool ended_under_grab = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  grab.reset();
  EXPECT_TRUE(ended_under_grab) << "opening the connection waited for the other client's grab";
  EXPECT_EQ(done.get(), std::pair(0u, 0u));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<TestEvent> motion;
  while (!motion && std::chrono::steady_clock::now() < deadline) {
    if (kept->send_input({&move, 1}) == 1) {
      motion = window.wait_for([](const TestEvent& e) { return e.kind == TestEvent::Motion && e.x == 320; },
                               std::chrono::milliseconds(200));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the opening is still under way
    }
  }
  EXPECT_TRUE(motion.has_value()) << "no input once the grab had ended";
}

// A display on the loopback that relays each connection to the test's Xvfb
// until the connection's setup is answered, and then closes it: a server that
// accepts and goes while the client is still opening the display.
class DisplayThatGoesAfterTheSetup {
 public:
  explicit DisplayThatGoesAfterTheSetup(const std::string& relayed) : relayed_("/tmp/.X11-unix/X" + relayed.substr(1)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Xvfb here listens on no TCP port: display numbers well above its own.
    for (int number = 200; number < 400 && name_.empty(); ++number) {
      address.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        name_ = "127.0.0.1:" + std::to_string(number);
      }
    }
    if (name_.empty() || ::listen(listener_, 8) != 0) throw std::runtime_error("no display number to listen on");
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~DisplayThatGoesAfterTheSetup() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
    ::close(listener_);
  }
  const std::string& name() const { return name_; }
  int setups_answered() const { return answered_.load(); }

 private:
  void serve() {
    for (;;) {
      pollfd ready[2] = {{listener_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
      if (ready[1].revents != 0) return;
      if (ready[0].revents == 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, relayed_.c_str(), sizeof address.sun_path - 1);
      if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          relay_setup(client, server)) {
        ++answered_;
      }
      if (server >= 0) ::close(server);
      ::close(client);
    }
  }

  // Passes the client's bytes on and the server's until its setup reply is through.
  bool relay_setup(int client, int server) {
    std::vector<unsigned char> reply;
    std::size_t reply_size = 8;  // the fixed part; its last word counts the rest in 4-byte units
    while (reply.size() < reply_size) {
      pollfd ready[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(ready, 3, -1) < 0 && errno != EINTR) return false;
      if (ready[2].revents != 0) return false;
      unsigned char chunk[4096];
      if (ready[0].revents != 0) {
        const ssize_t n = ::read(client, chunk, sizeof chunk);
        if (n <= 0 || ::write(server, chunk, static_cast<std::size_t>(n)) != n) return false;
      }
      if (ready[1].revents != 0) {
        const ssize_t n = ::read(server, chunk, std::min(sizeof chunk, reply_size - reply.size()));
        if (n <= 0) return false;
        reply.insert(reply.end(), chunk, chunk + n);
        if (reply.size() == 8) reply_size += 4 * std::size_t{static_cast<unsigned>(reply[6] | reply[7] << 8)};
      }
    }
    return ::write(client, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) && reply[0] == 1;
  }

  std::string relayed_, name_;
  int listener_ = -1, stop_fd_ = -1;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// Run in a process of its own: Xlib ends a process whose server goes while it
// opens the display, unless the connection sees to it.
TEST(XTestInjectionServerGoneWhileOpening, ChildPart) {
  if (std::getenv("CORVALA_OPENING_CHILD") == nullptr) {
    GTEST_SKIP() << "run by XTestInjectionServerGoneWhileOpening.FailsAndGoesOn";
  }
  auto injector = create_xtest_input_injector();
  const InputRecord move = mouse(0, 0, 0, MOUSE_FLAG_MOVE | MOUSE_FLAG_ABSOLUTE);
  EXPECT_EQ(injector->send_input({&move, 1}), 0u);
  EXPECT_EQ(injector->send_input({&move, 1}), 0u) << "opening again";
  auto monitor = create_x11_screen_capture()->primary_monitor();
  ASSERT_FALSE(monitor.has_value());
  EXPECT_EQ(monitor.error().description, "cannot open the X display");
}

TEST(XTestInjectionServerGoneWhileOpening, FailsAndGoesOn) {
  XvfbServer server{XvfbOptions{640, 480}};
  DisplayThatGoesAfterTheSetup going(server.display_name());
  ::setenv("DISPLAY", going.name().c_str(), 1);
  const pid_t child = start_test_child("XTestInjectionServerGoneWhileOpening.ChildPart", "CORVALA_OPENING_CHILD", false);
  ::setenv("DISPLAY", server.display_name().c_str(), 1);
  ASSERT_GT(child, 0);
  const int status = wait_for_child(child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child was ended (Xlib exits with 1) or its checks failed";
  EXPECT_GE(going.setups_answered(), 3) << "the connections did not get as far as their setup";
}

}  // namespace
}  // namespace corvala
